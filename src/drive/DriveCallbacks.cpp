// The callbacks of the mounted drive: each finds its drive through the
// request's options record, maps the name under the container's "\Data"
// folder and runs one locked operation of the drive's session.
//
// A request that carries a context (the library's value for one open file)
// and opens a file makes a session descriptor under that context; until the
// close callback of that context, reads, writes, size changes, flushes,
// information and time or attribute changes with the context go to the
// descriptor's item and ignore the name, which may since have been renamed
// or removed. Requests without a context (or whose context opened nothing)
// name the item by its path.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "container/Layout.h"
#include "drive/FileDisk.h"
#include "drive/ResultCodes.h"
#include "platform/Volume.h"

namespace qd {
namespace {

constexpr uint32_t kSerialNumber = 0x19831116;
constexpr uint32_t kMaxComponentLength = 256;
constexpr uint32_t kFileSystemFlags = 7;  // case-sensitive search, case-preserved, Unicode names
// The one name the callbacks refuse to create in the drive root.
const std::string kRecycleFolder = std::string(kDataFolder) + "\\Recycled";

TSingleFile* SessionOf(TEfsFileInfo* info) {
    TFileDisk* disk = TFileDisk::FromInfo(info);
    return disk ? &disk->Session() : nullptr;
}

// The drive's number for an item: the item number (plus 2; the drive root
// is 1) in the low half and a generation taken from the creation time in the
// high half, so a slot that holds a new item gives a new number.
uint64_t ItemIdentity(int32_t itemNo, int64_t creationTime) {
    const uint64_t t = uint64_t(creationTime);
    const uint32_t generation = uint32_t(t ^ (t >> 32)) & 0x7FFFFFFFu;
    return (uint64_t(generation) << 32) | uint64_t(uint32_t(itemNo) + 2);
}

// The descriptor of the request's context, when it opened one.
bool HasDescriptor(TSingleFile* s, const TEfsFileInfo* info) {
    return info && info->Context != 0 && s->HasDescriptor(info->Context);
}

std::string Map(TEfsName name) { return TSingleFile::MapDrivePath(std::u16string_view(name ? name : u"")); }

bool IsDriveRoot(const std::string& path) { return path == kDataFolder || path == std::string(kDataFolder) + '\\'; }

// Folder part of a container path: everything before the last backslash.
std::string FolderOf(const std::string& path) {
    size_t cut = path.find_last_of('\\');
    return cut == std::string::npos || cut == 0 ? std::string("\\") : path.substr(0, cut);
}

int32_t Code(const TDriveResult& r, int32_t otherwise = kEfsGenericFailure) {
    if (r.Ok) return kEfsSuccess;
    return r.Code == kDriveDiskFull ? CallbackCodeOf(r.Code) : otherwise;
}

void CopyWide(const std::u16string& text, char16_t* buffer, uint32_t size) {
    if (!buffer || size == 0) return;
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n * sizeof(char16_t));
    buffer[n] = 0;
}

// ---------------------------------------------------------------- slots

constexpr uint32_t kGenericWrite = 0x40000000u;

int32_t CreateFile(TEfsName name, uint32_t access, uint32_t, uint32_t disposition, uint32_t flagsAndAttributes,
                   TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (!s) return kEfsGenericFailure;
    const std::string p = Map(name);
    if (IsDriveRoot(p)) return kEfsSuccess;
    if (!s->DirExists(FolderOf(p)).Ok) return kEfsPathNotFound;
    const bool exists = s->ItemExists(p).Ok;
    const bool directory = (flagsAndAttributes & kEfsAttrDirectory) != 0;
    // With a context the file stays open under it (see the top of this
    // file); a password of its own is asked for now.
    const bool keep = !directory && info->Context != 0;
    auto open = [&]() -> int32_t {
        TDriveResult r = s->OpenDescriptor(info->Context, p, (access & kGenericWrite) != 0);
        if (r.Ok) return kEfsSuccess;
        return r.Code == kDriveFailed ? kEfsAccessDenied : CallbackCodeOf(r.Code);
    };
    auto create = [&]() -> int32_t {
        TDriveResult r = directory ? s->MakeDir(p) : s->MakeFile(p);
        if (!r.Ok) return CallbackCodeOf(r.Code);
        return keep ? open() : kEfsSuccess;
    };
    // Opening a file that has a password of its own asks for it now: a
    // cancelled prompt refuses the open instead of failing each read.
    auto openExisting = [&]() -> int32_t {
        if (directory) return kEfsSuccess;
        if (keep) return open();
        return s->CheckOwnPassword(p).Ok ? kEfsSuccess : kEfsAccessDenied;
    };
    switch (disposition) {
        case kEfsCreateAlways:
        case kEfsOpenAlways:
            return exists ? openExisting() : create();
        case kEfsCreateNew:
            return exists ? kEfsFileExists : create();
        case kEfsOpenExisting:
        case kEfsTruncateExisting:
            return exists ? openExisting() : kEfsFileNotFound;
        default:
            return kEfsGenericFailure;
    }
}

int32_t OpenDirectory(TEfsName name, TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    return s && s->DirExists(Map(name)).Ok ? kEfsSuccess : kEfsGenericFailure;
}

int32_t CreateDirectory(TEfsName name, TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (!s) return kEfsGenericFailure;
    const std::string p = Map(name);
    // The platform's recycle bin folder is never created at the drive root:
    // refused as a name the drive reserves.
    if (p == kRecycleFolder) return kEfsAccessDenied;
    if (s->DirExists(p).Ok) return kEfsAlreadyExists;
    TDriveResult r = s->MakeDir(p);
    if (r.Ok) return kEfsSuccess;
    return CallbackCodeOf(r.Code);
}

int32_t Cleanup(TEfsName name, TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (!s) return kEfsGenericFailure;
    if (!info->DeleteOnClose) return kEfsSuccess;
    const std::string p = Map(name);
    TDriveResult r = info->IsDirectory ? s->EraseDir(p) : s->EraseFile(p);
    return r.Ok ? kEfsSuccess : kEfsGenericFailure;
}

int32_t CloseFile(TEfsName, TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (s && HasDescriptor(s, info)) return Code(s->CloseDescriptor(info->Context));
    return kEfsSuccess;
}

int32_t ReadFile(TEfsName name, void* buffer, uint32_t length, uint32_t* read, int64_t offset,
                 TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (read) *read = 0;
    if (!s) return kEfsGenericFailure;
    int32_t count = 0;
    const int32_t want = int32_t(std::min<uint32_t>(length, INT32_MAX));
    TDriveResult r = HasDescriptor(s, info) ? s->DescriptorRead(info->Context, buffer, want, count, offset)
                                            : s->ReadData(Map(name), buffer, want, count, offset);
    if (read) *read = uint32_t(std::max(count, 0));
    return Code(r);
}

int32_t WriteFile(TEfsName name, const void* buffer, uint32_t length, uint32_t* written, int64_t offset,
                  TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (written) *written = 0;
    if (!s) return kEfsGenericFailure;
    int32_t count = 0;
    const int32_t want = int32_t(std::min<uint32_t>(length, INT32_MAX));
    TDriveResult r = HasDescriptor(s, info) ? s->DescriptorWrite(info->Context, buffer, want, count, offset)
                                            : s->WriteData(Map(name), buffer, want, count, offset);
    if (written) *written = uint32_t(std::max(count, 0));
    return Code(r);
}

int32_t FlushFileBuffers(TEfsName name, TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (!s) return kEfsGenericFailure;
    return Code(HasDescriptor(s, info) ? s->DescriptorFlush(info->Context) : s->FlushFile(Map(name)));
}

int32_t GetFileInformation(TEfsName name, TEfsFileInformation* out, TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (!s || !out) return kEfsGenericFailure;
    const std::string p = Map(name);
    TDriveFileInfo fi;
    const bool byDescriptor = HasDescriptor(s, info);
    TDriveResult r = byDescriptor ? s->DescriptorInfo(info->Context, fi) : s->GetFileInfo(p, fi);
    if (!r.Ok) return r.Code == kDriveOk ? kEfsFileNotFound : kEfsGenericFailure;
    out->FileAttributes = fi.Attributes;
    out->CreationTime = fi.CreationTime;
    out->LastAccessTime = fi.LastAccessTime;
    out->LastWriteTime = fi.LastWriteTime;
    out->FileSizeHigh = fi.FileSizeHigh;
    out->FileSizeLow = fi.FileSizeLow;
    out->NumberOfLinks = fi.Links;
    // A stable number per item (the drive root is 1), so two spellings of
    // one name are one file to the library.
    out->FileIndex = !byDescriptor && IsDriveRoot(p) ? 1 : ItemIdentity(fi.ItemNo, fi.CreationTime);
    return kEfsSuccess;
}

int32_t FindFiles(TEfsName name, TEfsFillFindData fill, TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (!s || !fill) return kEfsGenericFailure;
    std::vector<TDriveDirEntry> entries;
    if (!s->ListDir(Map(name), entries).Ok) return kEfsGenericFailure;
    TEfsFindData data;
    for (const auto& e : entries) {
        data = TEfsFindData();
        data.FileAttributes = e.Attributes;
        data.CreationTime = e.CreationTime;
        data.LastAccessTime = e.LastAccessTime;
        data.LastWriteTime = e.LastWriteTime;
        data.FileSizeHigh = e.FileSizeHigh;
        data.FileSizeLow = e.FileSizeLow;
        data.FileIndex = e.ItemNo >= 0 ? ItemIdentity(e.ItemNo, e.CreationTime) : 0;
        CopyWide(e.WideName, data.FileName, 260);
        if (fill(&data, info) != 0) break;
    }
    return kEfsSuccess;
}

int32_t SetFileAttributes(TEfsName name, uint32_t attributes, TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (!s) return kEfsGenericFailure;
    return Code(HasDescriptor(s, info) ? s->DescriptorSetAttributes(info->Context, attributes)
                                       : s->SetAttributes(Map(name), attributes));
}

int32_t SetFileTime(TEfsName name, const int64_t* creation, const int64_t* lastAccess,
                    const int64_t* lastWrite, TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (!s) return kEfsGenericFailure;
    // A missing or zero time is left as it is; the others are stored exactly.
    auto given = [](const int64_t* t) { return t && *t != 0 ? t : nullptr; };
    if (HasDescriptor(s, info))
        return Code(s->DescriptorSetTimes(info->Context, given(creation), given(lastAccess), given(lastWrite)));
    return Code(s->SetTimes(Map(name), given(creation), given(lastAccess), given(lastWrite)));
}

int32_t DeleteFile(TEfsName, TEfsFileInfo*) { return kEfsSuccess; }

int32_t DeleteDirectory(TEfsName name, TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (!s) return kEfsGenericFailure;
    const std::string p = Map(name);
    if (!s->DirExists(p).Ok) return kEfsAccessDenied;
    return s->DirIsEmpty(p).Ok ? kEfsSuccess : kEfsDirectoryNotEmpty;
}

int32_t MoveFile(TEfsName oldName, TEfsName newName, int32_t replaceExisting, TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (!s) return kEfsGenericFailure;
    TDriveResult r = s->MoveItem(Map(oldName), Map(newName), replaceExisting != 0);
    if (r.Ok) return kEfsSuccess;
    return CallbackCodeOf(r.Code);
}

int32_t SetEndOfFile(TEfsName name, int64_t length, TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (!s) return kEfsGenericFailure;
    return Code(HasDescriptor(s, info) ? s->DescriptorResize(info->Context, length) : s->ResizeFile(Map(name), length));
}

int32_t LockFile(TEfsName, int64_t, int64_t, TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (s) s->KeepAlive();
    return kEfsSuccess;
}

int32_t UnlockFile(TEfsName, int64_t, int64_t, TEfsFileInfo* info) {
    TSingleFile* s = SessionOf(info);
    if (s) s->KeepAlive();
    return kEfsSuccess;
}

// Total: the container plus what is free on the volume holding it; free:
// what is free on that volume.
int32_t GetDiskFreeSpace(uint64_t* available, uint64_t* total, uint64_t* free, TEfsFileInfo* info) {
    if (available) *available = 0;
    if (total) *total = 0;
    if (free) *free = 0;
    TFileDisk* disk = TFileDisk::FromInfo(info);
    if (!disk) return kEfsGenericFailure;
    struct statvfs sv;
    const std::string& file = disk->DiskFileName();
    std::string folder = file.substr(0, file.find_last_of('/') == std::string::npos ? 0 : file.find_last_of('/') + 1);
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &sv) != 0) return kEfsGenericFailure;
    uint64_t bytes = uint64_t(sv.f_bavail) * uint64_t(sv.f_frsize);
    if (available) *available = bytes;
    if (free) *free = bytes;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
        if (total) *total = bytes;
        return kEfsGenericFailure;
    }
    if (total) *total = bytes + uint64_t(st.st_size);
    return kEfsSuccess;
}

int32_t GetVolumeInformation(char16_t* volumeName, uint32_t volumeNameSize, uint32_t* serial,
                             uint32_t* maxComponentLength, uint32_t* fileSystemFlags, char16_t* fileSystemName,
                             uint32_t fileSystemNameSize, TEfsFileInfo* info) {
    TFileDisk* disk = TFileDisk::FromInfo(info);
    if (disk) CopyWide(Utf8ToWide(disk->DriveName()), volumeName, volumeNameSize);
    if (serial) *serial = kSerialNumber;
    if (maxComponentLength) *maxComponentLength = kMaxComponentLength;
    if (fileSystemFlags) *fileSystemFlags = kFileSystemFlags;
    CopyWide(u"EFS", fileSystemName, fileSystemNameSize);
    return kEfsSuccess;
}

int32_t Unmount(TEfsFileInfo*) { return kEfsSuccess; }

}  // namespace

void FillDriveOperations(TEfsOperations& o) {
    o = TEfsOperations{};
    o.CreateFile = CreateFile;
    o.OpenDirectory = OpenDirectory;
    o.CreateDirectory = CreateDirectory;
    o.Cleanup = Cleanup;
    o.CloseFile = CloseFile;
    o.ReadFile = ReadFile;
    o.WriteFile = WriteFile;
    o.FlushFileBuffers = FlushFileBuffers;
    o.GetFileInformation = GetFileInformation;
    o.FindFiles = FindFiles;
    o.Reserved10 = nullptr;
    o.SetFileAttributes = SetFileAttributes;
    o.SetFileTime = SetFileTime;
    o.DeleteFile = DeleteFile;
    o.DeleteDirectory = DeleteDirectory;
    o.MoveFile = MoveFile;
    o.SetEndOfFile = SetEndOfFile;
    o.LockFile = LockFile;
    o.UnlockFile = UnlockFile;
    o.GetDiskFreeSpace = GetDiskFreeSpace;
    o.GetVolumeInformation = GetVolumeInformation;
    o.Unmount = Unmount;
}

}  // namespace qd
