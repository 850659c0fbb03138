/*
 * Presents a chain of part streams as one logical stream. Every part starts with a volume header
 * holding the magic, the maximum part size and the name of the next part. The first part's header
 * may sit at FHeaderOffset behind other bytes and is then followed by a container header. A
 * logical position maps to a part and an offset inside it through LocatePosition and
 * PartFileOffset. Write and SetSize grow the chain by adding part files, and SetSize can also
 * shrink it. Opening, deleting and renaming all walk the chain by its stored next names and check
 * each name and header before following it. In memory mode, parts survive Close, so a later open
 * reuses them.
 */
#include "engine/SFSHugeFile.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <strings.h>

#include "platform/Exception.h"
#include "platform/File.h"
#include "platform/Volume.h"

namespace qd {
namespace {

// Magic at the start of every volume header.
constexpr char kVolumeMagic[8] = {'K', 'Q', 'M', 'V', 'H', 'F', 'S', 'S'};
// Magic of the container header. A first-part volume header counts as found only when this magic
// follows it.
constexpr char kContainerMagic[8] = {'K', 'Q', 'S', 'F', 'S', 'S', 'G', 'N'};
constexpr int64_t kSearchBlock = 65535;
constexpr int64_t kSearchLimit = 2147483647;  // only the first 2 GiB of a file are searched
// Longest next-part name accepted or stored. SetNextName cuts longer names to this length.
constexpr size_t kMaxPartNameLength = 259;

std::string NextNameOf(const TPartHeader& header) {
    // The field may be filled to its end with no terminating zero, so strnlen bounds the copy by
    // the field size.
    return std::string(header.NextName, strnlen(header.NextName, sizeof header.NextName));
}

bool HasVolumeMagic(const TPartHeader& header) {
    return std::memcmp(header.Magic, kVolumeMagic, 8) == 0;
}

// A next-part name read from a file is outside input: it may only name a file
// beside the container, never a path elsewhere.
bool IsPlainPartName(const std::string& name) {
    // An empty name is rejected here, because elsewhere empty means the chain ends.
    return !name.empty() && name.size() <= kMaxPartNameLength &&
           name.find('/') == std::string::npos && name != "." && name != "..";
}

void SetNextName(TPartHeader& header, const std::string& name) {
    // Clearing the whole field first leaves no bytes of an older, longer name behind the new one.
    std::memset(header.NextName, 0, sizeof header.NextName);
    std::memcpy(header.NextName, name.data(), std::min(name.size(), kMaxPartNameLength));
}

// Replaces every occurrence of `from` in `text` by `to`, ignoring ASCII case.
std::string ReplaceIgnoringCase(const std::string& text, const std::string& from,
                                const std::string& to) {
    // An empty pattern returns the text unchanged; it would otherwise match at every index without
    // advancing. For example, with text "DATA.q1", from "data.q" and to "arch.q", the result is
    // "arch.q1".
    if (from.empty()) return text;
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (i + from.size() <= text.size() &&
            strncasecmp(text.c_str() + i, from.c_str(), from.size()) == 0) {
            out += to;
            i += from.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Offset of the first volume header in a file that is directly followed by a
// container header, or -1. Blocks overlap so a header crossing two blocks is
// found too. Works on any stream with Seek, Read and a size.
template <typename Stream>
int64_t SearchHeaderOffset(Stream& stream, int64_t size) {
    // need covers a whole volume header plus the 8 container-magic bytes after it. Each read takes
    // kSearchBlock + need bytes but only scans the first kSearchBlock offsets. Because the next
    // block starts kSearchBlock later, a header starting near a block's end is still matched in
    // full.
    const int64_t need = kVolumeHeaderSize + 8;
    std::vector<char> block(size_t(kSearchBlock + need));
    for (int64_t start = 0; start < size && start < kSearchLimit; start += kSearchBlock) {
        if (stream.Seek(start, soBeginning) != start) break;
        int64_t got = stream.Read(block.data(), int64_t(block.size()));
        if (got <= 0) break;
        // i + need <= got keeps both compared magics inside the bytes actually read. The test on
        // 'K' is a quick filter before memcmp.
        for (int64_t i = 0; i < kSearchBlock && i + need <= got; ++i) {
            if (block[i] == 'K' && std::memcmp(&block[i], kVolumeMagic, 8) == 0 &&
                std::memcmp(&block[i + kVolumeHeaderSize], kContainerMagic, 8) == 0)
                return start + i;
        }
    }
    return -1;
}

int64_t SearchHeaderOffset(TSFSAbstractFile& part) { return SearchHeaderOffset(part, part.GetSize()); }
int64_t SearchHeaderOffset(TPlatformFile& file) { return SearchHeaderOffset(file, file.Size()); }

// Reads or writes the volume header of a part file on disk through a handle of
// its own that takes no lock (the container's own parts may hold one).
bool ReadHeaderAt(const std::string& name, int64_t offset, TPartHeader& header) {
    // Opened read-only with no share lock. A failed open, seek or short read gives false.
    TPlatformFile f;
    if (!f.Open(name, true, TShareMode::None, false)) return false;
    return f.Seek(offset, soBeginning) == offset &&
           f.Read(&header, kVolumeHeaderSize) == kVolumeHeaderSize;
}

bool WriteHeaderAt(const std::string& name, int64_t offset, const TPartHeader& header) {
    TPlatformFile f;
    if (!f.Open(name, false, TShareMode::None, false)) return false;
    // True only when the seek, the full header write and the sync all succeed.
    return f.Seek(offset, soBeginning) == offset &&
           f.Write(&header, kVolumeHeaderSize) == kVolumeHeaderSize && f.Sync();
}

}  // namespace

// Gives the largest part file size the volume holding fileName allows. For UDF this is the current
// free space, capped at INT64_MAX. The result 0 for CDFS and Unknown means no limit is known,
// which the constructor replaces with kDefaultPartLimit.
int64_t GetVolumePartLimit(const std::string& fileName) {
    switch (GetVolumeKind(fileName)) {
        case TVolumeKind::FAT32:
            return 4294967295LL;
        case TVolumeKind::FAT16:
            return 2147483647LL;
        case TVolumeKind::CDFS:
            return 0;
        case TVolumeKind::UDF:
            return int64_t(std::min<uint64_t>(GetFreeBytes(fileName), INT64_MAX));
        case TVolumeKind::Large:
            return 9223372036854775806LL;
        case TVolumeKind::Unknown:
            return 0;
    }
    return 0;
}

TSFSHugeFile::TSFSHugeFile(const std::string& fileName, bool readOnly, bool exclusive,
                           bool inMemory, int64_t maxPartSize, TStorageEnv& env)
    : FFileName(fileName), FEnv(env), FExclusive(exclusive), FReadOnly(readOnly), FInMemory(inMemory) {
    FMaxPartSize = maxPartSize;
    // -1 means the part size is taken from the volume.
    if (maxPartSize == -1) {
        FMaxPartSize = GetVolumePartLimit(fileName);
        if (FMaxPartSize <= 0) FMaxPartSize = kDefaultPartLimit;
    }
    FPartDataSize = FMaxPartSize - kVolumeHeaderSize;
    // Every part must carry at least 100 data bytes after its header.
    if (FPartDataSize < 100) throw Exception("File part size is too small. Minimal part size is 380");
}

TSFSHugeFile::~TSFSHugeFile() {
    // Clearing FInMemory makes Close drop memory parts too, so they do not outlive the object.
    FInMemory = false;
    Close();
}

std::unique_ptr<TSFSAbstractFile> TSFSHugeFile::NewPart(const std::string& name) const {
    return FEnv.NewPart(name, FExclusive, FReadOnly, FInMemory);
}

bool TSFSHugeFile::Open(bool create, bool tolerant) { return InternalOpen(FFileName, create, tolerant); }

// Returns false when the container could not be made or opened. FIsOpen then stays false and the
// position is 0.
bool TSFSHugeFile::InternalOpen(const std::string& fileName, bool create, bool tolerant) {
    if (FIsOpen) throw Exception("TSFSHugeFile.InternalOpen - File is already open.");
    bool result;
    // A memory container reopened without create keeps its parts, and FSize too, since Close
    // leaves both in place for memory mode.
    if (FInMemory && !FParts.empty() && !create) {
        result = true;  // memory parts outlive Close
    } else {
        if (!FParts.empty()) throw Exception("TSFSHugeFile.InternalOpen - File was not closed.");
        if (create) {
            if (!FInMemory && FileExists(fileName)) {
                // Never replace a container that another open holds exclusively.
                TPlatformFile probe;
                // The probe handle closes when it leaves scope, before DeleteFiles removes the old
                // chain.
                if (!probe.Open(fileName, true, TShareMode::Exclusive, false)) return false;
            }
            DeleteFiles();
            result = AddPartFile();
            FSize = 0;
        } else {
            bool chainOk = OpenPartFiles(fileName);
            // tolerant accepts a broken chain as long as at least the first part opened, so the
            // readable prefix is usable.
            result = (chainOk || tolerant) && !FParts.empty();
            // A part never holds more than the maximum part size: bytes a
            // damaged or foreign writer left behind that are not counted, so
            // every position maps to a part that exists.
            FSize = -FHeaderOffset;
            // The size is the sum of each part's data bytes, less the first part's header offset.
            // For example, with kVolumeHeaderSize taken as 200, FMaxPartSize 1000, FHeaderOffset
            // 50 and parts of 1000 and 400 bytes, the size is 800 + 200 - 50 = 950.
            for (auto& part : FParts) FSize += std::min(part->GetSize(), FMaxPartSize) - kVolumeHeaderSize;
            // A first part shorter than its offset plus header would give a negative size.
            if (FSize < 0) FSize = 0;
        }
    }
    FPosition = 0;
    FIsOpen = result;
    return result;
}

void TSFSHugeFile::MakePartHeader(TPartHeader& header) const {
    std::memset(&header, 0, sizeof header);
    std::memcpy(header.Magic, kVolumeMagic, 8);
    header.MaxPartSize = FMaxPartSize;
}

// Makes the next part and links it into the chain. The first part takes the container's own name.
// A later part takes the name plus a number, starting at the current part count and skipping names
// that already exist on disk or, in memory, among the parts.
bool TSFSHugeFile::AddPartFile() {
    std::string name = FFileName;
    if (!FParts.empty()) {
        size_t k = FParts.size();
        auto taken = [&](const std::string& n) {
            if (FInMemory) {
                for (auto& p : FParts)
                    if (p->FileName() == n) return true;
                return false;
            }
            return FileExists(n);
        };
        while (taken(FFileName + std::to_string(k))) ++k;
        name = FFileName + std::to_string(k);
    }
    FParts.push_back(NewPart(name));
    TSFSAbstractFile& part = *FParts.back();
    if (!part.Open(true)) return false;

    TPartHeader header;
    MakePartHeader(header);
    // A new first part gets its header at FHeaderOffset; a later part is new and starts at 0.
    if (FParts.size() == 1) part.Seek(FHeaderOffset, soBeginning);
    if (part.Write(&header, kVolumeHeaderSize) != kVolumeHeaderSize) {
        // A part without its volume header would break the chain: drop it.
        FParts.pop_back();
        if (!FInMemory) DeleteFileName(name);
        return false;
    }

    // The same header, now carrying the new part's name, replaces the previous part's header. The
    // new part's own header keeps an empty next name, which marks it as the end of the chain.
    if (FParts.size() > 1) {
        TSFSAbstractFile& prev = *FParts[FParts.size() - 2];
        int64_t pos = prev.GetPosition();
        SetNextName(header, ExtractFileName(name));
        // When two parts exist, the previous one is the first part, whose header sits at
        // FHeaderOffset.
        prev.Seek(FParts.size() == 2 ? FHeaderOffset : 0, soBeginning);
        bool ok = prev.Write(&header, kVolumeHeaderSize) == kVolumeHeaderSize;
        prev.SetPosition(pos);
        if (!ok) return false;
    }
    return true;
}

void TSFSHugeFile::FindHeaderOffset(TSFSAbstractFile& part) {
    // Without a found header the offset is 0, meaning the part starts with its header.
    FHeaderOffset = std::max<int64_t>(0, SearchHeaderOffset(part));
    part.Seek(0, soBeginning);
}

// Follows the chain from fileName, opening each part in turn. Returns true only when a header with
// an empty next name is reached. On failure, the part that failed is removed and the earlier parts
// stay open, which is what a tolerant open uses. The seen set stops a chain that names an earlier
// part again.
bool TSFSHugeFile::OpenPartFiles(const std::string& fileName) {
    std::string dir = ExtractFilePath(fileName);
    std::string current = ExtractFileName(fileName);
    std::set<std::string> seen;
    for (;;) {
        seen.insert(current);
        std::string name = dir + current;
        bool opened = false;
        if (FInMemory) {
            auto part = std::make_unique<TSFSMemoryFile>(name, FExclusive, FReadOnly);
            // In memory mode the disk file is opened read-only only to copy its bytes into a fresh
            // memory part.
            TSFSDiskFile disk(name, FExclusive, true);
            if (disk.Open(false)) {
                part->Open(true);
                part->CopyFrom(disk, 0);
                part->SetPosition(0);
                opened = true;
            }
            FParts.push_back(std::move(part));
        } else {
            FParts.push_back(NewPart(name));
            opened = FParts.back()->Open(false);
        }
        TSFSAbstractFile& part = *FParts.back();
        if (!opened) {
            FParts.pop_back();
            return false;
        }
        bool first = FParts.size() == 1;
        if (first) {
            FindHeaderOffset(part);
            part.Seek(FHeaderOffset, soBeginning);
        }
        TPartHeader header;
        std::memset(&header, 0, sizeof header);
        int64_t got = part.Read(&header, kVolumeHeaderSize);
        // The first part's maximum size must leave at least 100 data bytes, the same rule the
        // constructor applies. Every later part must match the first part's maximum size.
        if (got != kVolumeHeaderSize || !HasVolumeMagic(header) ||
            (first && header.MaxPartSize < kVolumeHeaderSize + 100) ||
            (!first && header.MaxPartSize != FMaxPartSize)) {
            FParts.pop_back();
            return false;
        }
        if (first) {
            FMaxPartSize = header.MaxPartSize;
            FPartDataSize = FMaxPartSize - kVolumeHeaderSize;
        }
        std::string next = NextNameOf(header);
        if (next.empty()) return true;
        // Every part before the last must be full-sized, because LocatePosition assumes each
        // earlier part holds exactly FPartDataSize data bytes.
        if (part.GetSize() < FMaxPartSize) return false;
        // A name that leaves the folder, or a chain that loops, ends the chain.
        if (!IsPlainPartName(next) || seen.count(next)) return false;
        current = next;
    }
}

// Adding FHeaderOffset makes the first part hold FHeaderOffset fewer data bytes. With
// FPartDataSize 800 and FHeaderOffset 50, position 700 maps to part 0 offset 700, position 750 to
// part 1 offset 0, and position 760 to part 1 offset 10.
void TSFSHugeFile::LocatePosition(int64_t position, size_t& part, int64_t& offset) const {
    int64_t i = (position + FHeaderOffset) / FPartDataSize;
    part = size_t(i);
    offset = i == 0 ? position : position + FHeaderOffset - i * FPartDataSize;
}

int64_t TSFSHugeFile::PartFileOffset(size_t part, int64_t offset) const {
    // Turns a data offset into a byte offset in the part file. In the first part the data starts
    // after the header offset and the header.
    return part == 0 ? FHeaderOffset + kVolumeHeaderSize + offset : kVolumeHeaderSize + offset;
}

int64_t TSFSHugeFile::Seek(int64_t offset, TSeekOrigin origin) {
    // Other origins can still produce a position past the end. Parts are positioned only while the
    // position lies within the logical size and its part exists.
    if (origin == soBeginning && offset < 0)
        throw Exception("TSFSHugeFile.Seek - Offset < 0 from file beginning.");
    if (origin == soBeginning)
        FPosition = offset;
    else if (origin == soCurrent)
        FPosition += offset;
    else
        FPosition = FSize + offset;
    if (FPosition <= FSize && FPosition >= 0) {
        size_t i;
        int64_t o;
        LocatePosition(FPosition, i, o);
        if (i < FParts.size()) FParts[i]->Seek(PartFileOffset(i, o), soBeginning);
    }
    return FPosition;
}

int64_t TSFSHugeFile::Read(void* buffer, int64_t count) {
    // A position past the logical end throws rather than reading 0 bytes.
    if (FPosition > FSize) throw Exception("TSFSHugeFile.Read - Stream read error.");
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        size_t i;
        int64_t o;
        LocatePosition(FPosition, i, o);
        if (i >= FParts.size()) break;
        // room is what is left in this part's data. For part 0 with FPartDataSize 800,
        // FHeaderOffset 50 and offset 700, that is 50 bytes.
        int64_t room = FPartDataSize - o - (i == 0 ? FHeaderOffset : 0);
        int64_t n = std::min(room, count - done);
        TSFSAbstractFile& part = *FParts[i];
        part.Seek(PartFileOffset(i, o), soBeginning);
        int64_t got = std::max<int64_t>(0, part.Read(out + done, n));
        done += got;
        FPosition += got;
        // A short read from a part ends the whole read, and the bytes read so far are returned.
        if (got < n) break;
    }
    return done;
}

void TSFSHugeFile::ReadBuffer(void* buffer, int64_t count) {
    if (count != 0 && Read(buffer, count) != count)
        throw Exception("TSFSHugeFile.ReadBuffer - Stream read error");
}

int64_t TSFSHugeFile::Write(const void* buffer, int64_t count) {
    // A zero count writes nothing here, unlike a zero-length write to a disk part, which truncates
    // it.
    if (count <= 0) return 0;
    if (FPosition > FSize) {
        // Extend with zeros up to the position first. A stream that cannot
        // grow (read-only, disk full) makes this a failed write, not a crash.
        int64_t target = FPosition;
        try {
            SetPosition(0);
            SetSize(target);
        } catch (const std::exception&) {
            // On failure the requested position is kept and no bytes are reported.
            FPosition = target;
            return 0;
        }
        SetPosition(target);
        if (FPosition != target) return 0;
    }
    auto* in = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        size_t i;
        int64_t o;
        LocatePosition(FPosition, i, o);
        // A position several parts past the last one adds each missing part in turn. When
        // AddPartFile fails, the loop stops and only the bytes written so far are returned.
        while (i >= FParts.size())
            if (!AddPartFile()) break;
        if (i >= FParts.size()) break;
        int64_t room = FPartDataSize - o - (i == 0 ? FHeaderOffset : 0);
        int64_t n = std::min(room, count - done);
        TSFSAbstractFile& part = *FParts[i];
        part.Seek(PartFileOffset(i, o), soBeginning);
        int64_t put = std::max<int64_t>(0, part.Write(in + done, n));
        done += put;
        FPosition += put;
        // The logical size grows as bytes land, so a short write still counts what reached the
        // part.
        if (FPosition > FSize) FSize = FPosition;
        if (put < n) {
            // Keeps the part's errno so a caller can tell why the write stopped.
            FLastWriteError = part.LastErrorNumber();
            break;
        }
    }
    return done;
}

void TSFSHugeFile::WriteBuffer(const void* buffer, int64_t count) {
    if (count != 0 && Write(buffer, count) != count)
        throw Exception("TSFSHugeFile.WriteBuffer - Stream write error");
}

// Resizes the chain and moves the position to the new size. A negative size means 0.
void TSFSHugeFile::SetSize(int64_t size) {
    if (FParts.empty()) throw Exception("TSFSHugeFile.SetSize - File is not open.");
    if (size < 0) size = 0;
    size_t i;
    int64_t o;
    LocatePosition(size, i, o);
    if (size > FSize) {
        // Before a new part is added, the current last part is grown to FMaxPartSize, so every
        // earlier part stays full as LocatePosition and OpenPartFiles require. For example, with
        // FPartDataSize 800, FHeaderOffset 50 and kVolumeHeaderSize taken as 200, size 760 makes
        // part 0 1000 bytes and a new part 1 210 bytes.
        while (FParts.size() - 1 < i) {
            FParts.back()->SetSize(FMaxPartSize);
            if (!AddPartFile()) throw Exception("TSFSHugeFile.SetSize - Cannot create part file " +
                                                FParts.back()->FileName());
        }
        FParts[i]->SetSize(PartFileOffset(i, o));
    } else if (size < FSize) {
        while (FParts.size() - 1 > i) DeleteLastPartFile();
        FParts[i]->SetSize(PartFileOffset(i, o));
    }
    FSize = size;
    FPosition = size;
}

bool TSFSHugeFile::Flush() {
    bool ok = true;
    // Every part is flushed even after one fails; the result is false if any failed.
    for (auto& part : FParts) ok = part->Flush() && ok;
    return ok;
}

// Removes the last part and rewrites the new last part's header with an empty next name, so the
// chain ends there. The sole remaining part can never be deleted.
void TSFSHugeFile::DeleteLastPartFile() {
    if (FParts.size() <= 1) throw Exception("TSFSHugeFile.DeleteLastPartFile - No parts to delete.");
    std::string name = FParts.back()->FileName();
    FParts.pop_back();
    if (!FInMemory) DeleteFileName(name);
    TSFSAbstractFile& last = *FParts.back();
    TPartHeader header;
    MakePartHeader(header);
    int64_t pos = last.GetPosition();
    last.Seek(FParts.size() == 1 ? FHeaderOffset : 0, soBeginning);
    last.Write(&header, kVolumeHeaderSize);
    last.SetPosition(pos);
}

void TSFSHugeFile::Close() {
    if (!FInMemory) {
        // Destroying a disk part closes it, which flushes it. Memory parts stay so a later
        // Open(false) finds them.
        FParts.clear();
        FSize = 0;
    }
    FPosition = 0;
    FIsOpen = false;
}

void TSFSHugeFile::StartWriteback() {
    if (!FInMemory)
        for (auto& part : FParts) part->StartWriteback();
}

void TSFSHugeFile::ReleaseDeleted() {
    if (!FInMemory)
        for (auto& part : FParts) part->ReleaseDeleted();
    Close();
}

// Deletes the container's files on disk by walking the stored next names from FFileName. The first
// file is deleted whenever it opens, even without the magic. False means a file could not be
// opened or deleted. An unsafe or already-seen next name, or a later file failing the chain check,
// ends the walk with true.
bool TSFSHugeFile::DeleteFiles() {
    if (FInMemory) {
        FParts.clear();
        FSize = 0;
        return true;
    }
    std::string dir = ExtractFilePath(FFileName);
    std::string name = FFileName;
    std::set<std::string> seen;
    bool first = true;
    int64_t chainPartSize = -1;
    for (;;) {
        TPartHeader header;
        std::memset(&header, 0, sizeof header);
        bool chained;
        {
            // The handle lives only inside this block, so it is closed before DeleteFileName runs.
            TPlatformFile f;
            if (!f.Open(name, true, TShareMode::None, false)) return false;
            int64_t offset = first ? FHeaderOffset : 0;
            // Only a container this object opened or is opening knows its header offset. Otherwise
            // the offset is searched for, as in a create over an existing file.
            if (first && !FIsOpen && FParts.empty()) {
                // Not opened by us: the header may sit behind foreign bytes.
                int64_t found = SearchHeaderOffset(f);
                offset = found < 0 ? 0 : found;
            }
            chained = f.Seek(offset, soBeginning) == offset &&
                      f.Read(&header, kVolumeHeaderSize) == kVolumeHeaderSize &&
                      HasVolumeMagic(header);
        }
        // A later file is deleted only when it is a part of this chain: the
        // volume magic and the first part's maximum part size. Anything else
        // a damaged header names is left alone.
        if (first)
            chainPartSize = chained ? header.MaxPartSize : -1;
        else if (!chained || header.MaxPartSize != chainPartSize)
            return true;
        if (!DeleteFileName(name)) return false;
        // Bytes of a file without the volume magic are never taken as a name,
        // and a name may only point beside the container.
        std::string next = chained ? NextNameOf(header) : std::string();
        if (next.empty() || !IsPlainPartName(next) || seen.count(next)) return true;
        seen.insert(next);
        name = dir + next;
        first = false;
    }
}

// Renames every part of an open container: the first file to the new name,
// each later part to its name with the old base replaced by the new one, and
// each volume header to name the renamed next part. Only the parts this
// stream opened (and so checked) are touched, in chain order, at most once
// each; a failure part-way undoes what was done, newest first.
bool TSFSHugeFile::RenameFile(const std::string& newFileName) {
    const std::string oldBase = ExtractFileName(FFileName);
    const std::string newBase = ExtractFileName(newFileName);
    const std::string dir = ExtractFilePath(FFileName);
    const bool memory = FInMemory;
    if (memory && FParts.empty()) throw Exception("TSFSHugeFile.RenameFile - No memory files exist.");

    // Records one change for undo: the header of part Part was rewritten, and the file of part
    // Part + 1 was renamed. The first step only renames part 0, which has no header change.
    struct TStep {
        std::string From, To;        // a renamed file (empty when none)
        std::string HeaderOf;        // the file whose header was rewritten (empty when none)
        int64_t Offset = 0;
        TPartHeader OldHeader{};
        size_t Part = 0;
    };
    std::vector<TStep> done;
    // On disk, headers are read and written by file name through a lock-free handle of their own.
    // In memory, the part stream is used and its position restored.
    auto readHeader = [&](size_t index, const std::string& file, int64_t offset, TPartHeader& header) {
        if (!memory) return ReadHeaderAt(file, offset, header);
        TSFSAbstractFile& part = *FParts[index];
        const int64_t pos = part.GetPosition();
        part.Seek(offset, soBeginning);
        const bool ok = part.Read(&header, kVolumeHeaderSize) == kVolumeHeaderSize;
        part.SetPosition(pos);
        return ok;
    };
    auto writeHeader = [&](size_t index, const std::string& file, int64_t offset, const TPartHeader& header) {
        if (!memory) return WriteHeaderAt(file, offset, header);
        TSFSAbstractFile& part = *FParts[index];
        const int64_t pos = part.GetPosition();
        part.Seek(offset, soBeginning);
        const bool ok = part.Write(&header, kVolumeHeaderSize) == kVolumeHeaderSize;
        part.SetPosition(pos);
        return ok;
    };
    // In memory mode only the part's name changes. On disk the file is renamed first, and the
    // part's name is updated only after that succeeds.
    auto renameFile = [&](size_t index, const std::string& from, const std::string& to) {
        if (memory) {
            FParts[index]->SetFileName(to);
            return true;
        }
        if (!RenameFileName(from, to)) return false;
        if (index < FParts.size()) FParts[index]->SetFileName(to);
        return true;
    };
    // Reverses the steps newest first: each header is restored and then its file renamed back,
    // with the index rule given at TStep. Returns false so every failure path can end with return
    // undo().
    auto undo = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            if (!it->HeaderOf.empty()) writeHeader(it->Part, it->HeaderOf, it->Offset, it->OldHeader);
            if (!it->To.empty()) renameFile(it->Part + (it->HeaderOf.empty() ? 0 : 1), it->To, it->From);
        }
        FFileName = dir + oldBase;
        return false;
    };

    // The first file is renamed before any header is read, so the loop reads part 0's header
    // through its new name.
    if (!renameFile(0, FFileName, dir + newBase)) return false;
    done.push_back({FFileName, dir + newBase, {}, 0, {}, 0});
    FFileName = dir + newBase;
    std::string current = FFileName;
    for (size_t index = 0; index < FParts.size(); ++index) {
        TPartHeader header;
        const int64_t offset = index == 0 ? FHeaderOffset : 0;
        if (!readHeader(index, current, offset, header)) return undo();
        const std::string oldNext = NextNameOf(header);
        // An empty next name is a success only on the last opened part. Earlier, it means the
        // chain on disk no longer matches the open parts.
        if (oldNext.empty()) return index + 1 == FParts.size() || FParts.empty() ? true : undo();
        // The next name must be the part this stream opened after this one.
        if (!IsPlainPartName(oldNext) || index + 1 >= FParts.size() ||
            (!memory && dir + oldNext != FParts[index + 1]->FileName()))
            return undo();
        // Only the old base inside the name is replaced. With old base "data.q", next name
        // "data.q1" and new base "arch.q", the result is "arch.q1". A name without the old base
        // keeps its disk name, though memory parts are still renamed.
        const std::string newNext = ReplaceIgnoringCase(oldNext, oldBase, newBase);
        TStep step;
        step.Part = index;
        step.HeaderOf = current;
        step.Offset = offset;
        step.OldHeader = header;
        if (newNext != oldNext || memory) {
            if (!renameFile(index + 1, dir + oldNext, dir + newNext)) return undo();
            step.From = dir + oldNext;
            step.To = dir + newNext;
        }
        SetNextName(header, newNext);
        // The failed step is not recorded, so its own rename is reverted here before undo reverses
        // the recorded steps.
        if (!writeHeader(index, current, offset, header)) {
            step.HeaderOf.clear();
            if (!step.To.empty()) {
                renameFile(index + 1, step.To, step.From);
            }
            return undo();
        }
        done.push_back(step);
        // The next pass reads the following header through the part's new name.
        current = dir + newNext;
    }
    return true;
}

}  // namespace qd
