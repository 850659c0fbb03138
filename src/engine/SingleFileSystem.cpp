#include "engine/SingleFileSystem.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "engine/DIRArray.h"
#include "engine/DIRManager.h"
#include "engine/FreeSpaceManager.h"
#include "engine/KeyRecord.h"
#include "engine/PageFileManager.h"
#include "engine/UserFilePageMapManager.h"
#include "platform/Exception.h"
#include "platform/Time.h"

namespace qd {
namespace {

std::string QuotedName(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

constexpr int32_t kCopyBufferSize = 102400;

}  // namespace

TUserFileHandle::~TUserFileHandle() { WipeString(Key); }

TSingleFileSystem::TSingleFileSystem(const std::string& fileName, TOpenMode mode,
                                     const std::string& password, const std::string& question,
                                     const std::string& answer, uint8_t fileSystemOption, TStorageEnv& env,
                                     TOpenPurpose purpose)
    : FEnv(&env), FPurpose(purpose) {
    Construct(fileName, mode, false, password, question, answer, fileSystemOption, 4096, 8, -1, kMinPageSize);
}

TSingleFileSystem::TSingleFileSystem(const std::string& fileName, TOpenMode mode, bool inMemory,
                                     const std::string& password, const std::string& question,
                                     const std::string& answer, uint8_t fileSystemOption,
                                     int32_t pageSize, int32_t extentPageCount, int64_t maxPartSize,
                                     TStorageEnv& env, int32_t minPageSize)
    : FEnv(&env) {
    Construct(fileName, mode, inMemory, password, question, answer, fileSystemOption, pageSize,
              extentPageCount, maxPartSize, minPageSize);
}

void TSingleFileSystem::Construct(const std::string& fileName, TOpenMode mode, bool inMemory,
                                  const std::string& password, const std::string& question,
                                  const std::string& answer, uint8_t fileSystemOption,
                                  int32_t pageSize, int32_t extentPageCount, int64_t maxPartSize,
                                  int32_t minPageSize) {
    FInMemory = inMemory;
    if (inMemory && mode == kModeCreate && qd::FileExists(fileName)) mode = kOpenReadWrite;
    if (mode != kModeCreate && !CheckPassword(fileName, password, *FEnv, FPurpose))
        throw Exception("TSingleFileSystem.Create - invalid password specified, file name = " +
                        QuotedName(fileName));
    FOpenMode = mode;
    FFileName = fileName;
    FPageFile = std::make_unique<TPageFileManager>(fileName, maxPartSize, extentPageCount, pageSize,
                                                   inMemory, answer, question, password, mode, *FEnv,
                                                   minPageSize, FPurpose);
    if (mode == kModeCreate) {
        FPageFile->SetFileSystemOption(fileSystemOption);
        FPageFile->SaveHeader();
    }
    FPassword = password;
    BuildManagers();
    if (!IsEncrypted()) WipeString(FPassword);
    // A salvage open only feeds a rebuild, which never allocates here.
    if (mode != kModeCreate && !FPageFile->ReadOnly() && FPurpose == TOpenPurpose::Use) AuditFreeSpace();
}

// Before a container opened for writing hands out any page, every page that
// the directory or a page map holds must be marked in use: a page wrongly
// marked free (a damaged or torn allocation map) would otherwise be given to
// a new file and overwrite the one that holds it. Such pages are marked in
// use again. A page claimed twice makes the container damaged before
// anything is written: a write through one file would change the other. A
// file whose page map cannot be read is left out (its pages cannot be
// known); every request on that file fails on the same map, so nothing is
// written through it, and the rest of the drive stays usable.
void TSingleFileSystem::AuditFreeSpace() {
    std::vector<int32_t> used;
    CollectUsedPages(used, nullptr);
    const auto twice = std::adjacent_find(used.begin(), used.end());
    if (twice != used.end())
        throw Exception("TSingleFileSystem.Create - page " + std::to_string(*twice) + " is held twice");
    std::vector<int32_t> wronglyFree;
    for (const int32_t p : used)
        if (FFreeSpace->IsPageFree(p)) wronglyFree.push_back(p);
    if (!wronglyFree.empty()) FFreeSpace->MarkPagesUsed(wronglyFree);
}

// The pages the directory and every readable page map hold, sorted (a page
// held twice appears twice). Unreadable maps are reported to problems when
// given, and left out.
void TSingleFileSystem::CollectUsedPages(std::vector<int32_t>& used, std::vector<std::string>* problems) {
    for (int32_t i = 0; i < FDirManager->DirPages().ItemCount(); ++i) used.push_back(FDirManager->DirPages()[i]);
    const int32_t items = FDirManager->Table().ItemCount();
    for (int32_t item = 0; item < items; ++item) {
        const FileRec rec = FDirManager->ReadItem(item);
        if (rec.Deleted || rec.IsDirectory || rec.FirstMapPageNo == -1) continue;
        TIntegerArray* maps = nullptr;
        TIntegerArray* data = nullptr;
        try {
            FPageMaps->GetMaps(rec, maps, data);
        } catch (const Exception& e) {
            if (problems) problems->push_back("item " + std::to_string(item) + ": " + e.what());
            continue;
        }
        for (int32_t k = 0; k < maps->ItemCount(); ++k) used.push_back((*maps)[k]);
        for (int32_t k = 0; k < data->ItemCount(); ++k) used.push_back((*data)[k]);
    }
    std::sort(used.begin(), used.end());
}

std::vector<std::string> TSingleFileSystem::CheckConsistency() {
    std::vector<std::string> problems;
    for (const int32_t lost : FDirManager->LostPages())
        problems.push_back("directory page " + std::to_string(lost) + " could not be read");
    std::vector<int32_t> used;
    CollectUsedPages(used, &problems);
    for (size_t i = 0; i < used.size(); ++i) {
        if (i > 0 && used[i] == used[i - 1])
            problems.push_back("page " + std::to_string(used[i]) + " is held twice");
        else if (FFreeSpace->IsPageFree(used[i]))
            problems.push_back("page " + std::to_string(used[i]) + " is in use but marked free");
    }
    // Every live item's parent chain reaches the root through live folders.
    const int32_t items = FDirManager->Table().ItemCount();
    for (int32_t item = 0; item < items; ++item) {
        if (FDirManager->ReadItem(item).Deleted) continue;
        int32_t cur = FDirManager->ReadItem(item).ParentID;
        int32_t steps = 0;
        while (cur != kRootItem && steps++ <= items) {
            if (cur < 0 || cur >= items) break;
            const FileRec parent = FDirManager->ReadItem(cur);
            if (parent.Deleted || !parent.IsDirectory) break;
            cur = parent.ParentID;
        }
        if (cur != kRootItem) problems.push_back("item " + std::to_string(item) + " has no way to the root");
    }
    return problems;
}


void TSingleFileSystem::ForgetPassword() {
    WipeString(FPassword);
    FPasswordForgotten = true;
}

// A file's data page: read, checked, decrypted, and of the data kind. A page
// of another kind named by a page map is damage and reads as a page that
// does not check out, never as file content.
bool TSingleFileSystem::ReadDataPage(TPageRecord& page, int32_t pageNo, std::string_view key, int32_t size) {
    if (!FPageFile->ReadPage(page, pageNo, false, key, size)) {
        FLastError = FPageFile->LastError();
        return false;
    }
    if (page.Header.PageType != kPageTypeData) {
        FLastError = TEngineError::ChecksumMismatch;
        return false;
    }
    return true;
}

void TSingleFileSystem::BuildManagers() {
    FFreeSpace = std::make_unique<TFreeSpaceManager>(*FPageFile, FPurpose);
    FDirManager = std::make_unique<TDIRManager>(*FPageFile, *FFreeSpace, FPurpose);
    FPageMaps = std::make_unique<TUserFilePageMapManager>(*FPageFile, *FFreeSpace);
    FPageMaps->SetReservedPages([this](int32_t pageNo) {
        return FDirManager->IsDirPage(pageNo) || FFreeSpace->IsMapPage(pageNo);
    });
    FHandles.clear();
    FReadOnly = FPageFile->ReadOnly();
    FExclusive = FPageFile->Exclusive();
}

TSingleFileSystem::~TSingleFileSystem() {
    FHandles.clear();
    if (FPageFile) {
        try {
            FPageFile->Flush();
        } catch (...) {
        }
    }
    FPageMaps.reset();
    FDirManager.reset();
    FFreeSpace.reset();
    FPageFile.reset();
    WipeString(FPassword);
}

// ---------------------------------------------------------------- container

bool TSingleFileSystem::IsEncrypted() const { return FPageFile->EncryptionType() != 0; }
uint8_t TSingleFileSystem::FileSystemOption() const { return FPageFile->FileSystemOption(); }

void TSingleFileSystem::SetFileSystemOption(uint8_t value) {
    FPageFile->SetFileSystemOption(value);
    FPageFile->SaveHeader();
}

int64_t TSingleFileSystem::ContainerSize() const { return FPageFile->File().GetSize(); }
void TSingleFileSystem::Flush() { FPageFile->Flush(); }

void TSingleFileSystem::RaiseDiskFull() {
    if (OnDiskFull) OnDiskFull(*this);
}

void TSingleFileSystem::AskPassword(const std::string& fileName, std::string& password, bool& cancel) {
    // Without a handler there is nobody to ask: the open is cancelled.
    cancel = true;
    if (OnPassword) {
        cancel = false;
        OnPassword(*this, fileName, password, cancel);
    }
}

TUserFileHandle* TSingleFileSystem::Handle(int32_t handle) const {
    auto it = FHandles.find(handle);
    return it == FHandles.end() ? nullptr : it->second.get();
}

std::string_view TSingleFileSystem::PageKeyFor(const FileRec& rec, const TUserFileHandle& h) const {
    return rec.HasPassword ? std::string_view(h.Key) : FPageFile->Key();
}

uint8_t TSingleFileSystem::DataEncryptionType(const FileRec& rec) const {
    return (rec.HasPassword || IsEncrypted()) ? 1 : 0;
}

int32_t TSingleFileSystem::FindItem(const std::string& path) { return FDirManager->FindItem(path); }
FileRec TSingleFileSystem::ReadItem(int32_t itemNo) { return FDirManager->ReadItem(itemNo); }
const std::vector<int32_t>& TSingleFileSystem::LostDirectoryPages() const { return FDirManager->LostPages(); }

int32_t TSingleFileSystem::ItemCount() const { return FDirManager->Table().ItemCount(); }

int64_t TSingleFileSystem::HandlePosition(int32_t handle) const {
    auto* h = Handle(handle);
    return h ? h->Position : -1;
}

// ---------------------------------------------------------------- files

int32_t TSingleFileSystem::FileCreate(const std::string& name, const std::string& password,
                                      const std::string& question, const std::string& answer) {
    int32_t existing = FDirManager->FindItem(name);
    if (existing >= 0) {
        // A folder is never replaced by a file: that would orphan its contents.
        if (FDirManager->ReadItem(existing).IsDirectory) {
            FLastError = TEngineError::OpenFailed;
            return -1;
        }
        if (!DeleteFile(name)) {
            FLastError = TEngineError::FileInUse;
            return EngineCode(TEngineError::FileInUse);
        }
    }
    FDirManager->SetLastError(TEngineError::Ok);
    int32_t item = FDirManager->CreateFileItem(name, password, question, answer);
    if (item < 0) {
        FLastError = FDirManager->LastError() != TEngineError::Ok ? FDirManager->LastError() : TEngineError::OpenFailed;
        if (FLastError == TEngineError::DiskFull) RaiseDiskFull();
        return -1;
    }
    return item;
}

int32_t TSingleFileSystem::FileOpen(const std::string& name, TOpenMode mode, const std::string& password,
                                    const std::string& question, const std::string& answer) {
    std::string pw = password;
    if (mode == kModeCreate) {
        FileCreate(name, pw, question, answer);
    } else if (FDirManager->FindItem(name) >= 0 && !FDirManager->CheckItemPassword(name, pw)) {
        bool cancel = false;
        do {
            AskPassword(name, pw, cancel);
        } while (!cancel && !FDirManager->CheckItemPassword(name, pw));
        if (!FDirManager->CheckItemPassword(name, pw)) {
            WipeString(pw);
            return -1;
        }
    }
    auto h = std::make_unique<TUserFileHandle>();
    // Only opens for reading touch the access time; a write updates the
    // record anyway.
    const bool forReading = mode.IsReadOnly();
    int32_t item = FDirManager->OpenItem(name, pw, h->Key, forReading);
    WipeString(pw);
    if (item < 0) return -1;
    h->ItemNo = item;
    h->Mode = mode;
    int32_t number = FNextHandle++;
    FHandles[number] = std::move(h);
    return number;
}

void TSingleFileSystem::FileClose(int32_t handle) {
    auto it = FHandles.find(handle);
    if (it == FHandles.end()) return;
    FDirManager->CloseItem(it->second->ItemNo);
    FHandles.erase(it);
}

int32_t TSingleFileSystem::FileRead(int32_t handle, void* buffer, int32_t count) {
    FLastError = TEngineError::Ok;
    TUserFileHandle* h = Handle(handle);
    if (!h) return 0;
    if (h->Position < 0) {
        FLastError = TEngineError::OpenFailed;  // no page lies before the start of a file
        return 0;
    }
    FileRec rec = FDirManager->ReadItem(h->ItemNo);
    int64_t n = std::min<int64_t>(count, rec.Size - h->Position);
    if (n <= 0) return 0;
    TIntegerArray pages(0, 25, 10);
    FPageMaps->GetPagesForRange(rec, false, n, h->Position, pages);
    if (pages.ItemCount() == 0) throw Exception("TSingleFileSystem.FileRead - no pages were found by UFM.");

    const int32_t pds = FPageFile->PageDataSize();
    const std::string_view key = PageKeyFor(rec, *h);
    std::vector<uint8_t> data(size_t(pds), 0);
    TPageRecord page;
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    for (int32_t i = 0; i < pages.ItemCount() && done < n; ++i) {
        int64_t offset = i == 0 ? h->Position % pds : 0;
        int64_t chunk = std::min<int64_t>(pds - offset, n - done);
        // A whole aligned page is decrypted straight into the caller's buffer.
        bool direct = offset == 0 && chunk == pds;
        page.Data = direct ? out + done : data.data();
        if (!ReadDataPage(page, pages[i], key, pds)) {
            break;
        }
        if (!direct) std::memcpy(out + done, data.data() + offset, size_t(chunk));
        done += chunk;
    }
    h->Position += done;
    return int32_t(done);
}

// Bytes of the last page beyond the file size may still hold data from
// before the file was shortened. Before the file grows over them they are
// cleared, so that a gap reads as zeros.
bool TSingleFileSystem::ClearTailBeyondSize(const FileRec& rec, const TUserFileHandle& h) {
    const int32_t pds = FPageFile->PageDataSize();
    const int64_t offset = rec.Size % pds;
    if (offset == 0 || rec.FirstMapPageNo == -1) return true;
    FileRec copy = rec;
    TIntegerArray pages(0, 10, 1);
    FPageMaps->GetPagesForRange(copy, false, 1, rec.Size, pages);
    if (pages.ItemCount() == 0) return true;
    std::vector<uint8_t> data(size_t(pds), 0);
    TPageRecord page;
    page.Data = data.data();
    const std::string_view key = PageKeyFor(rec, h);
    if (!ReadDataPage(page, pages[0], key, pds)) {
        return false;
    }
    bool dirty = false;
    for (int64_t i = offset; i < pds; ++i) dirty |= data[size_t(i)] != 0;
    if (!dirty) return true;
    std::memset(data.data() + offset, 0, size_t(pds - offset));
    if (!FPageFile->WritePage(page, pages[0], key, pds)) {
        NoteWriteFailure();
        return false;
    }
    return true;
}

// A page write failed: its code, or a full disk when the host volume is
// full (it shows here rather than when the container grew, because growth
// only sets the file's size).
void TSingleFileSystem::NoteWriteFailure() {
    FLastError = FPageFile->LastError();
    if (FPageFile->LastWriteOutOfSpace()) {
        FLastError = TEngineError::DiskFull;
        RaiseDiskFull();
    }
}

int32_t TSingleFileSystem::FileWrite(int32_t handle, const void* buffer, int32_t count) {
    FLastError = TEngineError::Ok;
    TUserFileHandle* h = Handle(handle);
    if (count <= 0 || !h) return 0;
    if (h->Position < 0) {
        FLastError = TEngineError::OpenFailed;  // no page lies before the start of a file
        return 0;
    }
    FileRec rec = FDirManager->ReadItem(h->ItemNo);
    if (h->Position > rec.Size && !ClearTailBeyondSize(rec, *h)) return 0;
    const int64_t oldSize = rec.Size;
    TIntegerArray pages(0, 25, 10);
    if (!FPageMaps->GetPagesForRange(rec, true, count, h->Position, pages, true)) {
        FLastError = FPageMaps->LastError();
        if (FLastError == TEngineError::DiskFull) RaiseDiskFull();
        if (FLastError == TEngineError::Ok) FLastError = TEngineError::DiskFull;
        // Pages the map already lists stay reachable through the record.
        FDirManager->WriteItem(h->ItemNo, rec);
        return 0;
    }

    const int32_t pds = FPageFile->PageDataSize();
    const std::string_view key = PageKeyFor(rec, *h);
    const uint8_t encryption = DataEncryptionType(rec);
    std::vector<uint8_t> data(size_t(pds), 0);
    TPageRecord page;
    page.Data = data.data();
    const auto* in = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    const int64_t firstPageStart = h->Position - h->Position % pds;
    for (int32_t i = 0; i < pages.ItemCount() && done < count; ++i) {
        int64_t offset = i == 0 ? h->Position % pds : 0;
        int64_t chunk = std::min<int64_t>(pds - offset, count - done);
        if (offset > 0 || chunk < pds) {
            // A page that starts at or past the old end holds no file data
            // (the tail of the last page is kept clear): it is not read back,
            // which also spares a page whose earlier write was cut short.
            if (firstPageStart + int64_t(i) * pds >= oldSize) {
                std::memset(data.data(), 0, data.size());
            } else if (!ReadDataPage(page, pages[i], key, pds)) {
                break;
            }
        }
        std::memcpy(data.data() + offset, in + done, size_t(chunk));
        std::memset(&page.Header, 0, sizeof page.Header);
        page.Header.Link = -1;
        page.Header.PageType = kPageTypeData;
        page.Header.EncryptionType = encryption;
        page.Header.ChecksumType = 0;
        if (!FPageFile->WritePage(page, pages[i], key, pds)) {
            NoteWriteFailure();
            break;
        }
        done += chunk;
    }
    h->Position += done;
    if (rec.Size < h->Position || rec.Size == 0) rec.Size = h->Position;
    if (done < count && rec.FirstMapPageNo != -1) {
        // The map already lists every page of the requested range; pages the
        // failed write never reached are given back so no unwritten page
        // lies inside or behind the file.
        // When the container cannot be written at all this fails as well;
        // the write's own failure code is what the caller needs then.
        try {
            TIntegerArray* maps = nullptr;
            TIntegerArray* dataPages = nullptr;
            FPageMaps->GetMaps(rec, maps, dataPages);
            int64_t surplus = int64_t(dataPages->ItemCount()) - FPageMaps->PagesForSize(rec.Size);
            if (surplus > 0) FPageMaps->DeletePagesFromEOF(rec, int32_t(surplus));
        } catch (const Exception&) {
        }
    }
    rec.LastWriteTime = NowFileTime();
    FDirManager->WriteItem(h->ItemNo, rec);
    return int32_t(done);
}

int64_t TSingleFileSystem::FileSeek(int32_t handle, int64_t offset, TSeekOrigin origin) {
    TUserFileHandle* h = Handle(handle);
    if (!h) return 0;
    if (origin == soBeginning)
        h->Position = offset;
    else if (origin == soCurrent)
        h->Position += offset;
    else if (origin == soEnd)
        h->Position = FDirManager->ReadItem(h->ItemNo).Size + offset;
    return h->Position;
}

int64_t TSingleFileSystem::FileSetSize(int32_t handle, int64_t size) {
    TUserFileHandle* h = Handle(handle);
    if (!h) return -6;
    if (size < 0) {
        FLastError = TEngineError::OpenFailed;
        return -1;
    }
    FileRec rec = FDirManager->ReadItem(h->ItemNo);
    if (size > rec.Size && !RoomToGrow(rec.Size, size)) {
        // Refused before anything changes: growing page by page until the
        // host volume fills would take long, block every other request and
        // end in a full disk all the same.
        FLastError = TEngineError::DiskFull;
        RaiseDiskFull();
        return EngineCode(FLastError);
    }
    if (size > rec.Size && !ClearTailBeyondSize(rec, *h)) return EngineCode(FLastError);
    if (!FPageMaps->SetFileSize(rec, true, size)) {
        FLastError = FPageMaps->LastError() != TEngineError::Ok ? FPageMaps->LastError() : TEngineError::DiskFull;
        if (FLastError == TEngineError::DiskFull) RaiseDiskFull();
        FDirManager->WriteItem(h->ItemNo, rec);
        return EngineCode(FLastError);
    }
    rec.Size = size;
    rec.LastWriteTime = NowFileTime();
    FDirManager->WriteItem(h->ItemNo, rec);
    h->Position = size;
    return size;
}

// Whether a file can grow from oldSize to newSize: the pages it needs (data
// and map pages) fit the page numbers a container has, and the part that
// free pages inside the container cannot take fits the host volume. Wholly
// free extents count as free inside; pages of mixed extents do not, so the
// answer errs towards refusing only when the host volume is nearly full.
bool TSingleFileSystem::RoomToGrow(int64_t oldSize, int64_t newSize) {
    const int64_t pds = FPageFile->PageDataSize();
    const int64_t ps = FPageFile->PageSize();
    const int64_t dataPages = (newSize + pds - 1) / pds - (oldSize + pds - 1) / pds;
    if (dataPages <= 0) return true;
    const int64_t pages = dataPages + dataPages / FPageMaps->EntriesPerMap() + 2;
    if (pages > int64_t(INT32_MAX) - FPageFile->PageCount()) return false;
    const int64_t freeInside = int64_t(FFreeSpace->FreeExtentCount()) * FPageFile->ExtentPageCount();
    const int64_t outside = pages - freeInside;
    if (outside <= 0 || FInMemory) return true;
    const uint64_t hostFree = FPageFile->GetFreeSpace();
    // Only large requests are checked against the volume: a small one that
    // fails midway is reported by the write that fails.
    constexpr int64_t kCheckFrom = 64LL << 20;
    if (outside * ps < kCheckFrom) return true;
    return hostFree == 0 || uint64_t(outside * ps) <= hostFree;
}

int32_t TSingleFileSystem::FileSetDate(int32_t handle, int32_t age) {
    TUserFileHandle* h = Handle(handle);
    if (!h) return -1;
    int64_t local, utc;
    if (!DosDateTimeToFileTime(uint16_t(uint32_t(age) >> 16), uint16_t(age & 0xFFFF), local) ||
        !LocalFileTimeToFileTime(local, utc))
        return -1;
    FileRec rec = FDirManager->ReadItem(h->ItemNo);
    rec.LastWriteTime = utc;
    FDirManager->WriteItem(h->ItemNo, rec);
    return 0;
}

bool TSingleFileSystem::SetFileTimes(const std::string& name, const int64_t* creation,
                                     const int64_t* lastAccess, const int64_t* lastWrite) {
    int32_t item = FDirManager->FindItem(name);
    if (item < 0) return false;
    FileRec rec = FDirManager->ReadItem(item);
    if (creation) rec.CreationTime = *creation;
    if (lastAccess) rec.LastAccessTime = *lastAccess;
    if (lastWrite) rec.LastWriteTime = *lastWrite;
    FDirManager->WriteItem(item, rec);
    return true;
}

bool TSingleFileSystem::FileExists(const std::string& name) { return FDirManager->FindItem(name) >= 0; }

uint32_t TSingleFileSystem::FileGetAttr(const std::string& name) {
    int32_t item = FDirManager->FindItem(name);
    return item < 0 ? 0 : FDirManager->ReadItem(item).Attr;
}

int32_t TSingleFileSystem::FileSetAttr(const std::string& name, uint32_t attr) {
    int32_t item = FDirManager->FindItem(name);
    if (item < 0) return -1;
    FileRec rec = FDirManager->ReadItem(item);
    rec.Attr = attr;
    FDirManager->WriteItem(item, rec);
    return 0;
}

bool TSingleFileSystem::DeleteFile(const std::string& name) {
    int32_t item = FDirManager->FindItem(name);
    if (item < 0 || FDirManager->GetOpenCount(item) > 0) return false;
    FileRec rec = FDirManager->ReadItem(item);
    // Folders go through RemoveDir, which checks that they are empty.
    if (rec.IsDirectory) return false;
    rec.Deleted = 1;
    rec.LastWriteTime = NowFileTime();
    rec.LastAccessTime = rec.LastWriteTime;
    FPageMaps->SetFileSize(rec, true, 0);
    rec.Size = 0;
    FDirManager->WriteItem(item, rec);
    return true;
}

bool TSingleFileSystem::RenameFile(const std::string& oldName, const std::string& newName) {
    FDirManager->SetLastError(TEngineError::Ok);
    bool ok = FDirManager->RenameFile(oldName, newName);
    if (!ok && FDirManager->LastError() == TEngineError::DiskFull) {
        FLastError = TEngineError::DiskFull;
        RaiseDiskFull();
    }
    return ok;
}

bool TSingleFileSystem::CopyFile(const std::string& source, const std::string& dest,
                                 const std::string& password) {
    uint8_t keyRecord[172] = {};
    GetFileKeyRecord(source, keyRecord);
    DeleteFile(dest);
    if (FileCreate(dest, password) < 0) return false;
    SetFileKeyRecord(dest, keyRecord);
    {
        int32_t destItem = FDirManager->FindItem(dest);
        int32_t srcItem = FDirManager->FindItem(source);
        if (destItem >= 0 && srcItem >= 0) {
            FileRec d = FDirManager->ReadItem(destItem);
            FileRec s = FDirManager->ReadItem(srcItem);
            d.Attr = s.Attr;
            d.HasPassword = s.HasPassword;
            FDirManager->WriteItem(destItem, d);
        }
    }
    int32_t hs = FileOpen(source, kOpenReadShared, password);
    if (hs < 0) return false;
    int32_t hd = FileOpen(dest, kOpenExclusive, password);
    if (hd < 0) {
        FileClose(hs);
        return false;
    }
    if (OnProgress) OnProgress(*this, FStatusText, 0);
    std::vector<uint8_t> buffer(kCopyBufferSize);
    int64_t size = FileSeek(hs, 0, soEnd);
    FileSeek(hs, 0, soBeginning);
    int64_t done = 0;
    bool result = true;
    while (done < size) {
        int32_t chunk = int32_t(std::min<int64_t>(kCopyBufferSize, size - done));
        result = false;
        if (FileRead(hs, buffer.data(), chunk) < chunk) break;
        if (FileWrite(hd, buffer.data(), chunk) < chunk) break;
        result = true;
        done += chunk;
        FProgressMax = size;
        FProgressPos = done;
        if (OnProgress) OnProgress(*this, FStatusText, double(done) / double(size) * 100.0);
    }
    FileClose(hs);
    FileClose(hd);
    if (OnProgress) OnProgress(*this, FStatusText, 100);
    return result;
}

bool TSingleFileSystem::MoveFile(const std::string& source, const std::string& dest,
                                 const std::string& password) {
    if (!CopyFile(source, dest, password)) return false;
    return DeleteFile(source);
}

bool TSingleFileSystem::GetFileKeyRecord(const std::string& name, uint8_t* keyRecord) {
    return FDirManager->GetKeyRecord(name, keyRecord);
}

void TSingleFileSystem::SetFileKeyRecord(const std::string& name, const uint8_t* keyRecord) {
    FDirManager->SetKeyRecord(name, keyRecord);
}

// ---------------------------------------------------------------- directories

int32_t TSingleFileSystem::FindFirst(const std::string& path, uint32_t attr, TSearchRec& rec) {
    return FDirManager->FindFirst(path, attr, rec);
}
int32_t TSingleFileSystem::FindNext(TSearchRec& rec) { return FDirManager->FindNext(rec); }
void TSingleFileSystem::FindClose(TSearchRec& rec) { FDirManager->FindClose(rec); }
std::string TSingleFileSystem::GetCurrentDir() const { return FDirManager->GetCurrentDir(); }
bool TSingleFileSystem::SetCurrentDir(const std::string& dir) { return FDirManager->SetCurrentDir(dir); }

bool TSingleFileSystem::CreateDir(const std::string& dir) {
    FDirManager->SetLastError(TEngineError::Ok);
    bool ok = FDirManager->CreateDir(dir);
    if (!ok && FDirManager->LastError() != TEngineError::Ok) {
        FLastError = FDirManager->LastError();
        if (FLastError == TEngineError::DiskFull) RaiseDiskFull();
    }
    return ok;
}

bool TSingleFileSystem::ForceDirectories(const std::string& dir) {
    FDirManager->SetLastError(TEngineError::Ok);
    bool ok = FDirManager->ForceDirectories(dir);
    if (!ok && FDirManager->LastError() != TEngineError::Ok) {
        FLastError = FDirManager->LastError();
        if (FLastError == TEngineError::DiskFull) RaiseDiskFull();
    }
    return ok;
}

bool TSingleFileSystem::RemoveDir(const std::string& dir) { return FDirManager->RemoveDir(dir); }
bool TSingleFileSystem::DirectoryExists(const std::string& dir) { return FDirManager->DirectoryExists(dir); }

bool TSingleFileSystem::IsDirectoryEmpty(const std::string& dir) {
    int32_t item = FDirManager->FindItem(dir);
    if (item < kRootItem) return true;  // a path that cannot be entered counts as empty
    return !FDirManager->Table().HasChildren(item);
}

// Whether every name below dir (to depth levels) can be joined into a path:
// a stored name such as ".." or one holding "\" would make a path delete
// another item than the one listed.
bool TSingleFileSystem::SubtreeNamesArePaths(const std::string& dir, int32_t depth) {
    if (depth > ItemCount()) return false;
    std::vector<std::string> folders;
    TSearchRec sr;
    bool ok = true;
    for (int32_t rc = FindFirst(dir + "*.*", faAnyFile, sr); rc == 0 && ok; rc = FindNext(sr)) {
        const std::string& name = sr.Name;
        ok = !name.empty() && name != "." && name != ".." && name.find('\\') == std::string::npos &&
             name.find('/') == std::string::npos;
        if (ok && (sr.Attr & faDirectory)) folders.push_back(dir + name + "\\");
    }
    FindClose(sr);
    for (const std::string& folder : folders)
        if (ok) ok = SubtreeNamesArePaths(folder, depth + 1);
    return ok;
}

void TSingleFileSystem::DeleteIn(const std::string& dir, const std::string& mask, uint32_t attr,
                                 bool recursive, int32_t& count) {
    FCancel = false;
    TSearchRec sr;
    int32_t rc = FindFirst(dir + mask, attr, sr);
    while (rc == 0) {
        std::string name = sr.Name;
        if (sr.Attr & faDirectory) {
            if (recursive) DeleteIn(dir + name + "\\", mask, attr, recursive, count);
            if (!RemoveDir(dir + name))
                throw Exception("TSingleFileSystem.DeleteFiles - could not delete directory '" + dir +
                                name + "'");
        } else if ((sr.Attr & ~attr & (faHidden | faSysFile | faVolumeID | faDirectory)) == 0 &&
                   MatchesMask(name, mask, true)) {
            ++count;
            DeleteFile(dir + name);
        }
        rc = FindNext(sr);
    }
    FindClose(sr);
}

int32_t TSingleFileSystem::DeleteFiles(const std::string& mask, uint32_t attr, bool recursive) {
    std::string m = mask;
    if (!m.empty() && (m.back() == '\\' || m.back() == '/')) m.pop_back();
    size_t cut = m.find_last_of("\\/:");
    std::string dir = cut == std::string::npos ? std::string() : m.substr(0, cut + 1);
    std::string nameMask = cut == std::string::npos ? m : m.substr(cut + 1);
    if (nameMask.empty()) nameMask = "*.*";
    if (!SubtreeNamesArePaths(dir, 0))
        throw Exception("TSingleFileSystem.DeleteFiles - a name below '" + dir +
                        "' cannot be used in a path; nothing was deleted, repair the disk file");
    int32_t count = 0;
    DeleteIn(dir, nameMask, attr, recursive, count);
    return count;
}

int32_t TSingleFileSystem::DeleteDirectory(const std::string& dir) {
    if (!DirectoryExists(dir)) return 0;
    if (IsDirectoryEmpty(dir)) {
        RemoveDir(dir);
        return 0;
    }
    std::string saved = GetCurrentDir();
    bool hasSeparator = !dir.empty() && (dir.back() == '\\' || dir.back() == '/');
    int32_t count = DeleteFiles(dir + (hasSeparator ? "" : "\\") + "*.*", faAnyFile, true);
    RemoveDir(dir);
    SetCurrentDir(saved);
    return count;
}

}  // namespace qd
