#pragma once
// TSingleFile: a session over one open container. The mounted drive sends
// every file-system request through one session; the shell uses short-lived
// sessions to check a container's password and to read or write its settings
// file.
//
// Everything the drive shows lives under the container folder "\Data"; the
// settings file "\Config.ini" sits beside it in the container root and is
// never shown. MapDrivePath turns a drive path into a container path.
//
// Every drive operation runs under one re-entrant lock for its whole duration
// and hands its outcome back in the TDriveResult it returns, so several drive
// threads calling at once each get the code of their own call. The path
// operations open the file by name, do their work and close it again before
// the lock is released. A descriptor (OpenDescriptor) instead keeps its
// container file handle, and so its item, until CloseDescriptor: the
// descriptor operations never look a name up, so renaming the file or a
// folder above it, or removing its name, leaves them working.
//
// Removing the name of a file that a descriptor holds (EraseFile, or MoveItem
// replacing it) moves the item into the hidden folder "\Unlinked" of the
// container root, beside "\Data" and never shown on the drive; the last
// CloseDescriptor of it deletes it, and Open empties the folder, so an item
// left there by a process that died is freed by the next session. Exceptions of
// the engine (a damaged container, a failing disk) never reach the caller of a
// drive operation; they become a failure with code kDriveFailed.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "container/Text.h"
#include "engine/FileRec.h"
#include "engine/StorageEnv.h"

namespace qd {

class TSingleFileSystem;

// Outcome codes of Open (ErrorCode()).
enum : int32_t {
    kOpenNotFound = 1,         // the container file does not exist
    kOpenInvalidPassword = 2,  // the password does not unlock the container
    kOpenNoDataFolder = 3,     // "\Data" was missing and could not be created
    kOpenFailed = 99,          // any other failure (a damaged header, a locked file, ...)
};

// Outcome codes of the drive operations: 0, or a negated platform error
// number, so the drive layer can pass them on or map them to its own errors.
enum : int32_t {
    kDriveOk = 0,
    kDriveFailed = -1,          // the operation failed (the item exists but is in use or not
                                // empty, the source of a move is missing, the container failed)
    kDriveFileNotFound = -2,    // the item does not exist, its folder does
    kDrivePathNotFound = -3,    // the parent folder (or the folder itself) does not exist
    kDriveIsDirectory = -5,     // MoveItem with Replace: a file onto an existing folder
    kDriveDiskFull = -112,      // no page could be allocated (container or host disk full)
    kDriveDirNotEmpty = -145,   // MoveItem with Replace: a folder onto a folder that is not empty
    kDriveAlreadyExists = -183, // the target already exists
    kDriveNotDirectory = -267,  // MoveItem with Replace: a folder onto an existing file
};

// The result of one drive operation. For the yes/no queries (DirExists,
// ItemExists, DirIsEmpty) Ok is the answer and Code stays 0 for a plain "no";
// Code is kDriveFailed when the container could not answer.
struct TDriveResult {
    bool Ok = false;
    int32_t Code = kDriveOk;

    explicit operator bool() const { return Ok; }
    static TDriveResult Success() { return {true, kDriveOk}; }
    static TDriveResult Failure(int32_t code) { return {false, code}; }
    static TDriveResult Answer(bool yes) { return {yes, kDriveOk}; }
};

// What GetFileInfo reports: the item's attributes, its three times (FILETIME:
// 100-ns units since 1601, UTC) and its size split into high and low words.
struct TDriveFileInfo {
    uint32_t Attributes = 0;
    int64_t CreationTime = 0;
    int64_t LastAccessTime = 0;
    int64_t LastWriteTime = 0;
    uint32_t FileSizeHigh = 0;
    uint32_t FileSizeLow = 0;
    // The container's item number (GetFileInfo, DescriptorInfo and ListDir;
    // -1 for the container root): stable for the item's life, renames
    // included.
    int32_t ItemNo = -1;
    // Names the item has on the drive: 1, or 0 for a file whose name was
    // removed while a descriptor held it.
    uint32_t Links = 1;

    int64_t Size() const { return int64_t((uint64_t(FileSizeHigh) << 32) | FileSizeLow); }
    bool IsDirectory() const { return (Attributes & faDirectory) != 0; }
};

// One entry of ListDir: the platform's wide find-data fields, with the name
// both as stored in the container (UTF-8 bytes) and as UTF-16. Container
// names never have a short name; ShortName stays empty.
struct TDriveDirEntry : TDriveFileInfo {
    uint32_t Reserved0 = 0;
    uint32_t Reserved1 = 0;
    std::string Name;
    std::u16string WideName;
    std::u16string ShortName;
};

class TSingleFile {
public:
    TSingleFile();
    ~TSingleFile();
    TSingleFile(const TSingleFile&) = delete;
    TSingleFile& operator=(const TSingleFile&) = delete;

    // Opens the container (read and write, exclusive) and makes sure "\Data"
    // exists. On failure the session holds no container and ErrorCode() tells
    // why (kOpen*). May be called again; it replaces the open container.
    // The container's part files come from env, which must outlive the session.
    bool Open(const std::string& fileName, const std::string& password,
              TStorageEnv& env = TStorageEnv::Default());
    // The outcome of the last Open: 0 after a success.
    int32_t ErrorCode() const { return FErrorCode; }
    const std::string& ContainerName() const { return FContainerName; }
    // The open container, or null. Not locked: for the shell's short-lived
    // sessions, which no other thread uses. The session installs its own
    // OnDiskFull handler on it.
    TSingleFileSystem* FileSystem() { return FFileSystem.get(); }

    // The settings file "\Config.ini". ReadConfigText gives its first bytes
    // (at most 1000), empty when it cannot be read. WriteConfigText writes the
    // text over the start of the existing file without shortening it; false
    // when the file cannot be opened or not all of the text was written.
    std::string ReadConfigText();
    bool WriteConfigText(const std::string& text);
    // Lines 1 and 2 of the settings text; empty on any failure.
    std::string GetDriveName();
    std::string GetDriveLetter();

    // Drive path (absolute from the drive root) -> container path:
    // "\docs\a.txt" -> "\Data\docs\a.txt", "\" -> "\Data\", "" -> "\Data".
    // The UTF-16 form comes from the drive layer; the UTF-8 form may use "/"
    // as well as "\" to separate. ".." segments are resolved within the path
    // and never climb above the drive root, so no drive path reaches the
    // settings file.
    static std::string MapDrivePath(std::u16string_view drivePath);
    static std::string MapDrivePath(std::string_view drivePath);

    // Drive operations on container paths (already mapped).
    TDriveResult DirExists(const std::string& path);
    TDriveResult ItemExists(const std::string& path);
    TDriveResult DirIsEmpty(const std::string& path);
    // For a file with a password of its own: opens it once, so that the
    // password is asked for (OnPassword) when the file is opened rather than
    // at its first read; a refused or cancelled password answers
    // kDriveFailed. Other items answer success without being opened.
    TDriveResult CheckOwnPassword(const std::string& path);
    // One level. Existing item of that name: kDriveAlreadyExists; missing
    // parent: kDrivePathNotFound.
    TDriveResult MakeDir(const std::string& path);
    // An empty file without password. An existing item is left alone and
    // answered with kDriveAlreadyExists; missing parent: kDrivePathNotFound.
    TDriveResult MakeFile(const std::string& path);
    // Refused while the file is open (kDriveFailed); missing: kDriveFileNotFound.
    TDriveResult EraseFile(const std::string& path);
    // Empty folders only (kDriveFailed otherwise); missing: kDrivePathNotFound.
    // The data folder itself is never removed.
    TDriveResult EraseDir(const std::string& path);

    // The file operations below open the file by name; when that fails the
    // code is kDrivePathNotFound (no parent folder), kDriveFileNotFound (no
    // such item) or kDriveFailed (it exists but cannot be opened: a folder, a
    // file with its own password).
    TDriveResult FlushFile(const std::string& path);
    // Reads up to length bytes at offset; count is what was read (short at the
    // end of the file). A page that cannot be read fails with kDriveFailed,
    // count then holding the bytes read before it.
    TDriveResult ReadData(const std::string& path, void* buffer, int32_t length, int32_t& count,
                          int64_t offset);
    // Writes length bytes at offset (a gap before offset reads as zeros);
    // fewer bytes written is a failure, kDriveDiskFull when space ran out.
    TDriveResult WriteData(const std::string& path, const void* buffer, int32_t length,
                           int32_t& count, int64_t offset);
    TDriveResult ResizeFile(const std::string& path, int64_t size);
    // Sets the last-write time through the packed local date and time (two
    // seconds resolution, 1980 to 2107). lastWrite is a FILETIME (UTC).
    TDriveResult StampFile(const std::string& path, int64_t lastWrite);
    // Stores the given FILETIMEs (UTC) exactly; a null pointer keeps that time.
    TDriveResult SetTimes(const std::string& path, const int64_t* creation, const int64_t* lastAccess,
                          const int64_t* lastWrite);
    // Stores attr (read-only, hidden, system, archive and the other bits);
    // the directory bit always follows what the item is.
    TDriveResult SetAttributes(const std::string& path, uint32_t attr);
    // False (code 0) when the item does not exist.
    TDriveResult GetFileInfo(const std::string& path, TDriveFileInfo& info);
    // Entries in the order of the container's search. An empty or missing
    // folder gives success with no entries; kDriveFailed when the container
    // failed part-way (entries is then empty).
    TDriveResult ListDir(const std::string& path, std::vector<TDriveDirEntry>& entries);

    // Renames or moves a file or a folder (with its whole subtree) in place,
    // within one folder or into another, and reports the real outcome:
    //   source missing, or the root or data folder:       kDriveFailed
    //   target's parent folder missing:                   kDrivePathNotFound
    //   target exists and replace is clear:               kDriveAlreadyExists
    //   with replace: a file onto a file deletes the target first (kDriveFailed
    //   when it cannot be deleted); a folder onto an empty folder removes the
    //   target folder first; a folder onto a non-empty folder: kDriveDirNotEmpty;
    //   a folder onto a file: kDriveNotDirectory; a file onto a folder:
    //   kDriveIsDirectory; the data folder as target: kDriveFailed
    //   a folder into its own subtree:                    kDriveFailed
    //   the rename itself failing:                        kDriveFailed (kDriveDiskFull
    //                                                     when the directory could not grow)
    // Renaming an item to its own name in another letter case changes the case.
    TDriveResult MoveItem(const std::string& oldPath, const std::string& newPath, bool replace);
    // Copies the file to newPath and deletes the source (the copy replaces an
    // existing file at newPath). Slow for large files: the lock is held
    // throughout.
    TDriveResult MoveFileLocked(const std::string& oldPath, const std::string& newPath);
    // Takes and releases the lock.
    TDriveResult KeepAlive();

    // Descriptors, named by the caller's own key (unique among its open
    // descriptors). OpenDescriptor opens the file (for writing too when
    // write is set; a file with a password of its own asks for it now) and
    // fails like the file operations above; a key already in use is refused.
    TDriveResult OpenDescriptor(uint64_t key, const std::string& path, bool write);
    // Closes the handle; an item whose name was removed meanwhile is deleted
    // when its last descriptor closes.
    TDriveResult CloseDescriptor(uint64_t key);
    bool HasDescriptor(uint64_t key);
    // The operations of the same names above, on the descriptor's item.
    TDriveResult DescriptorRead(uint64_t key, void* buffer, int32_t length, int32_t& count, int64_t offset);
    TDriveResult DescriptorWrite(uint64_t key, const void* buffer, int32_t length, int32_t& count,
                                 int64_t offset);
    TDriveResult DescriptorResize(uint64_t key, int64_t size);
    TDriveResult DescriptorFlush(uint64_t key);
    TDriveResult DescriptorInfo(uint64_t key, TDriveFileInfo& info);
    TDriveResult DescriptorSetTimes(uint64_t key, const int64_t* creation, const int64_t* lastAccess,
                                    const int64_t* lastWrite);
    TDriveResult DescriptorSetAttributes(uint64_t key, uint32_t attr);
    // Open descriptors, and items waiting in "\Unlinked" for their last one.
    size_t DescriptorCount();
    size_t UnlinkedCount();
    // Items the last Open found in "\Unlinked" and deleted.
    int32_t UnlinkedFreedAtOpen() const { return FUnlinkedFreed; }

    // When reading through a descriptor records the access time: Relative
    // (the default: at an open for reading, when the stored time is not after
    // the last write or is a day old), Never, or Strict (at every read).
    enum class TAccessTimes { Relative, Never, Strict };
    void SetAccessTimes(TAccessTimes rule);

private:
    template <class TBody>
    TDriveResult Locked(TBody&& body);

    std::string FContainerName;
    std::recursive_mutex FLock;
    int32_t FErrorCode = 0;
    std::unique_ptr<TSingleFileSystem> FFileSystem;
    struct TDescriptor {
        int32_t Handle = -1;  // the container file handle
        int32_t Item = -1;
    };
    std::map<uint64_t, TDescriptor> FDescriptors;
    int32_t FUnlinkedFreed = 0;
    TAccessTimes FAccessTimes = TAccessTimes::Relative;
    // Set by the container's OnDiskFull event during the current operation.
    bool FDiskFull = false;
};

}  // namespace qd
