#pragma once
// The virtual-drive library: serves a table of file-system callbacks as a
// mounted drive. The drive code speaks to it only through the records below;
// the library itself is built on FUSE, and no other part of the program
// includes FUSE headers, so another FUSE-compatible layer can take its place.
//
// A drive letter names the mount point <mount root>/<letter> (see
// platform/DriveLetters.h) unless MountPoint gives a folder of its own.
//
// Names arrive in the callbacks as zero-terminated UTF-16 strings, absolute
// from the drive root with "\" separators ("\docs\a.txt"; the root is "\").

#include <atomic>
#include <cstdint>

namespace qd {

struct TEfsOptions;

// Passed with every request. The library fills it; callbacks only read it.
struct TEfsFileInfo {
    // The library's own value: for requests on an open file, one value per
    // open (the same from the create-or-open call that opened it to its
    // close call), so a drive can keep the file open under it; 0 for
    // requests made by name only.
    uint64_t Context = 0;
    uint8_t IsDirectory = 0;       // the request concerns a directory
    uint8_t DeleteOnClose = 0;     // clean-up must delete the item
    TEfsOptions* Options = nullptr;
};

// Callback results: 0 for success, else one of these (negated platform
// error numbers, as the drive code reports them).
enum : int32_t {
    kEfsSuccess = 0,
    kEfsGenericFailure = -1,          // EIO
    kEfsFileNotFound = -2,            // ENOENT
    kEfsPathNotFound = -3,            // ENOENT
    kEfsAccessDenied = -5,            // EACCES, or ENOTDIR/EISDIR where that fits
    kEfsFileExists = -80,             // EEXIST
    kEfsInvalidName = -123,           // EINVAL
    kEfsDiskFull = -112,              // ENOSPC
    kEfsDirectoryNotEmpty = 0x3FFFFEFF,  // ENOTEMPTY (the negated status value)
    kEfsNotEmpty = -145,              // ENOTEMPTY
    kEfsNotADirectory = -267,         // ENOTDIR
    kEfsAlreadyExists = -183,         // EEXIST
};

// Creation dispositions of the create-or-open callback.
enum : uint32_t {
    kEfsCreateNew = 1,
    kEfsCreateAlways = 2,
    kEfsOpenExisting = 3,
    kEfsOpenAlways = 4,
    kEfsTruncateExisting = 5,
};

constexpr uint32_t kEfsAttrReadOnly = 1;
constexpr uint32_t kEfsAttrDirectory = 16;

// Times are FILETIMEs: 100-ns units since 1601-01-01, UTC.
struct TEfsFileInformation {
    uint32_t FileAttributes = 0;
    int64_t CreationTime = 0;
    int64_t LastAccessTime = 0;
    int64_t LastWriteTime = 0;
    uint32_t VolumeSerialNumber = 0;
    uint32_t FileSizeHigh = 0;
    uint32_t FileSizeLow = 0;
    uint32_t NumberOfLinks = 0;
    uint64_t FileIndex = 0;
};

struct TEfsFindData {
    uint32_t FileAttributes = 0;
    int64_t CreationTime = 0;
    int64_t LastAccessTime = 0;
    int64_t LastWriteTime = 0;
    uint32_t FileSizeHigh = 0;
    uint32_t FileSizeLow = 0;
    uint32_t Reserved0 = 0;
    uint32_t Reserved1 = 0;
    char16_t FileName[260] = {};
    char16_t AlternateFileName[14] = {};
    // This platform's addition: the item's number, as GetFileInformation
    // reports it (0: not known; the library then numbers the entry itself).
    uint64_t FileIndex = 0;
};

using TEfsName = const char16_t*;
// Called by the list-directory callback once per entry; answers 0 to go on.
using TEfsFillFindData = int32_t (*)(const TEfsFindData* entry, TEfsFileInfo* info);

struct TEfsOperations {
    int32_t (*CreateFile)(TEfsName name, uint32_t access, uint32_t shareMode, uint32_t disposition,
                          uint32_t flagsAndAttributes, TEfsFileInfo* info);             // slot 0
    int32_t (*OpenDirectory)(TEfsName name, TEfsFileInfo* info);                        // 1
    int32_t (*CreateDirectory)(TEfsName name, TEfsFileInfo* info);                      // 2
    int32_t (*Cleanup)(TEfsName name, TEfsFileInfo* info);                              // 3
    int32_t (*CloseFile)(TEfsName name, TEfsFileInfo* info);                            // 4
    int32_t (*ReadFile)(TEfsName name, void* buffer, uint32_t length, uint32_t* read, int64_t offset,
                        TEfsFileInfo* info);                                            // 5
    int32_t (*WriteFile)(TEfsName name, const void* buffer, uint32_t length, uint32_t* written,
                         int64_t offset, TEfsFileInfo* info);                           // 6
    int32_t (*FlushFileBuffers)(TEfsName name, TEfsFileInfo* info);                     // 7
    int32_t (*GetFileInformation)(TEfsName name, TEfsFileInformation* out, TEfsFileInfo* info);  // 8
    int32_t (*FindFiles)(TEfsName name, TEfsFillFindData fill, TEfsFileInfo* info);     // 9
    void* Reserved10;                                                                   // 10: null
    int32_t (*SetFileAttributes)(TEfsName name, uint32_t attributes, TEfsFileInfo* info);  // 11
    int32_t (*SetFileTime)(TEfsName name, const int64_t* creation, const int64_t* lastAccess,
                           const int64_t* lastWrite, TEfsFileInfo* info);              // 12
    int32_t (*DeleteFile)(TEfsName name, TEfsFileInfo* info);                           // 13
    int32_t (*DeleteDirectory)(TEfsName name, TEfsFileInfo* info);                      // 14
    int32_t (*MoveFile)(TEfsName oldName, TEfsName newName, int32_t replaceExisting,
                        TEfsFileInfo* info);                                            // 15
    int32_t (*SetEndOfFile)(TEfsName name, int64_t length, TEfsFileInfo* info);         // 16
    int32_t (*LockFile)(TEfsName name, int64_t offset, int64_t length, TEfsFileInfo* info);    // 17
    int32_t (*UnlockFile)(TEfsName name, int64_t offset, int64_t length, TEfsFileInfo* info);  // 18
    int32_t (*GetDiskFreeSpace)(uint64_t* available, uint64_t* total, uint64_t* free,
                                TEfsFileInfo* info);                                    // 19
    int32_t (*GetVolumeInformation)(char16_t* volumeName, uint32_t volumeNameSize, uint32_t* serial,
                                    uint32_t* maxComponentLength, uint32_t* fileSystemFlags,
                                    char16_t* fileSystemName, uint32_t fileSystemNameSize,
                                    TEfsFileInfo* info);                                // 20
    int32_t (*Unmount)(TEfsFileInfo* info);                                             // 21
};

struct TEfsOptions {
    char16_t DriveLetter = 0;
    uint16_t ThreadCount = 5;      // requests served at once
    uint8_t Options[4] = {};
    uint64_t DriveContext = 0;     // the drive object, for the callbacks
    std::atomic<int32_t> StopRequest{0};  // 1: end the mount and return
    // This platform's additions:
    const char* MountPoint = nullptr;     // a folder of its own; null: the letter's mount point
    // Access-time option handed to the kernel with the mount: "noatime",
    // "relatime" or "strictatime"; null: relatime.
    const char* AccessTimes = nullptr;
    // Called once from the library's thread when the drive is ready (error
    // 0) or could not be mounted (a positive errno value).
    void (*OnMountResult)(TEfsOptions* options, int error) = nullptr;
};

// Mounts the drive and serves it until StopRequest is set (noticed within a
// tenth of a second) or the drive is unmounted from outside; then unmounts,
// lets running callbacks finish and returns 0, or a positive errno value when
// the drive could not be mounted.
int EfsMain(TEfsOptions* options, TEfsOperations* operations);

}  // namespace qd
