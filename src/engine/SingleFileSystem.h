#pragma once
// TSingleFileSystem: the one object through which every caller uses a
// container. Builds the page store, free-space manager, directory manager and
// page-map manager on top of each other, checks the container password, keeps
// the open file handles and offers a file API shaped like the platform's own.
//
// Result codes: TEngineError (engine/EngineError.h), kept in LastError().

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/EngineError.h"
#include "engine/FileRec.h"
#include "engine/OpenMode.h"
#include "engine/PageFileManager.h"
#include "engine/StorageEnv.h"
#include "platform/SecureMemory.h"

namespace qd {

class TPageFileManager;
class TFreeSpaceManager;
class TDIRManager;
class TUserFilePageMapManager;

struct TUserFileHandle {
    int32_t ItemNo = -1;
    int64_t Position = 0;
    TOpenMode Mode = kOpenRead;
    TSecureString Key;  // the file's own page key (secure memory), empty when it has no password
    ~TUserFileHandle();
};

class TSingleFileSystem {
public:
    using TProgressCancelEvent = std::function<void(TSingleFileSystem&, bool& cancel, double percent)>;
    using TProgressEvent = std::function<void(TSingleFileSystem&, const std::string& text, double percent)>;
    using TDiskFullEvent = std::function<void(TSingleFileSystem&)>;
    using TPasswordEvent = std::function<void(TSingleFileSystem&, const std::string& fileName,
                                              std::string& password, bool& cancel)>;

    // Short form: 4096-byte pages, 8 pages per extent, a disk container, the
    // largest part size the volume allows.
    TSingleFileSystem(const std::string& fileName, TOpenMode mode, const std::string& password,
                      const std::string& question = "", const std::string& answer = "",
                      uint8_t fileSystemOption = 0, TStorageEnv& env = TStorageEnv::Default(),
                      TOpenPurpose purpose = TOpenPurpose::Use);
    TSingleFileSystem(const std::string& fileName, TOpenMode mode, bool inMemory,
                      const std::string& password, const std::string& question,
                      const std::string& answer, uint8_t fileSystemOption, int32_t pageSize,
                      int32_t extentPageCount, int64_t maxPartSize, TStorageEnv& env = TStorageEnv::Default(),
                      int32_t minPageSize = kMinPageSize);
    ~TSingleFileSystem();
    TSingleFileSystem(const TSingleFileSystem&) = delete;
    TSingleFileSystem& operator=(const TSingleFileSystem&) = delete;

    TProgressCancelEvent OnProgressCancel;
    TProgressEvent OnProgress;
    TDiskFullEvent OnDiskFull;
    TPasswordEvent OnPassword;

    // Container-wide.
    bool IsEncrypted() const;
    uint8_t FileSystemOption() const;
    void SetFileSystemOption(uint8_t value);
    int64_t ContainerSize() const;
    void Flush();
    TEngineError LastError() const { return FLastError; }
    bool ReadOnly() const { return FReadOnly; }
    bool Exclusive() const { return FExclusive; }
    const std::string& FileName() const { return FFileName; }
    std::string& StatusText() { return FStatusText; }

    // Files.
    int32_t FileCreate(const std::string& name, const std::string& password = "",
                       const std::string& question = "", const std::string& answer = "");
    int32_t FileOpen(const std::string& name, TOpenMode mode, const std::string& password = "",
                     const std::string& question = "", const std::string& answer = "");
    void FileClose(int32_t handle);
    int32_t FileRead(int32_t handle, void* buffer, int32_t count);
    int32_t FileWrite(int32_t handle, const void* buffer, int32_t count);
    int64_t FileSeek(int32_t handle, int64_t offset, TSeekOrigin origin);
    int64_t FileSetSize(int32_t handle, int64_t size);
    int32_t FileSetDate(int32_t handle, int32_t age);
    bool FileExists(const std::string& name);
    uint32_t FileGetAttr(const std::string& name);
    int32_t FileSetAttr(const std::string& name, uint32_t attr);
    bool DeleteFile(const std::string& name);
    bool RenameFile(const std::string& oldName, const std::string& newName);
    bool CopyFile(const std::string& source, const std::string& dest, const std::string& password = "");
    bool MoveFile(const std::string& source, const std::string& dest, const std::string& password = "");
    // Stores the given FILETIMEs (UTC, 100-ns) exactly; a null pointer keeps
    // that time. False when the item does not exist.
    bool SetFileTimes(const std::string& name, const int64_t* creation, const int64_t* lastAccess,
                      const int64_t* lastWrite);
    bool GetFileKeyRecord(const std::string& name, uint8_t* keyRecord);
    void SetFileKeyRecord(const std::string& name, const uint8_t* keyRecord);

    // Directories.
    int32_t FindFirst(const std::string& path, uint32_t attr, TSearchRec& rec);
    int32_t FindNext(TSearchRec& rec);
    void FindClose(TSearchRec& rec);
    std::string GetCurrentDir() const;
    bool SetCurrentDir(const std::string& dir);
    bool CreateDir(const std::string& dir);
    bool ForceDirectories(const std::string& dir);
    bool RemoveDir(const std::string& dir);
    bool DirectoryExists(const std::string& dir);
    bool IsDirectoryEmpty(const std::string& dir);

    // Password change and repair. The container is rebuilt item by item into
    // FileName + "_new" and swapped in only when the copy is complete and
    // durable; until then the container is never written.
    bool ChangePassword(const std::string& newPassword, const std::string& question,
                        const std::string& answer);
    // Wipes the container password kept for a later password change or
    // repair (the page key stays, so every file stays usable). A process that
    // only serves the container calls it once the container is open; password
    // change and repair of an encrypted container then fail.
    void ForgetPassword();
    bool Repair(std::string& log, bool strict);
    // Where a rebuild puts items that have no way back to the root (a
    // parent cycle, a lost parent folder).
    std::string RecoveryFolder = "\\Recovered";
    bool RepairFile(std::string& log, bool strict, bool changePassword, const std::string& newPassword,
                    const std::string& question, const std::string& answer);

    // Bulk delete.
    int32_t DeleteFiles(const std::string& mask, uint32_t attr, bool recursive);
    int32_t DeleteDirectory(const std::string& dir);

    // Item-level access for tools (info, listings) and tests.
    int32_t FindItem(const std::string& path);
    FileRec ReadItem(int32_t itemNo);
    int32_t ItemCount() const;
    int64_t HandlePosition(int32_t handle) const;
    TPageFileManager& PageFile() { return *FPageFile; }
    TStorageEnv& Env() const { return *FEnv; }
    TFreeSpaceManager& FreeSpace() { return *FFreeSpace; }
    TDIRManager& DirManager() { return *FDirManager; }
    // What is structurally wrong, one line each; empty for a sound
    // container: directory pages lost, page maps that cannot be read, pages
    // held twice or held but marked free, items cut off from the root. Reads
    // only; used by tests, strict checks and after repairs.
    std::vector<std::string> CheckConsistency();
    // Directory pages a salvage open could not read.
    const std::vector<int32_t>& LostDirectoryPages() const;

private:
    void Construct(const std::string& fileName, TOpenMode mode, bool inMemory,
                   const std::string& password, const std::string& question,
                   const std::string& answer, uint8_t fileSystemOption, int32_t pageSize,
                   int32_t extentPageCount, int64_t maxPartSize, int32_t minPageSize);
    void BuildManagers();
    void AuditFreeSpace();
    bool SubtreeNamesArePaths(const std::string& dir, int32_t depth);
    void CollectUsedPages(std::vector<int32_t>& used, std::vector<std::string>* problems);
    bool RoomToGrow(int64_t oldSize, int64_t newSize);
    bool ReadDataPage(TPageRecord& page, int32_t pageNo, std::string_view key, int32_t size);
    void AskPassword(const std::string& fileName, std::string& password, bool& cancel);
    TUserFileHandle* Handle(int32_t handle) const;
    std::string_view PageKeyFor(const FileRec& rec, const TUserFileHandle& h) const;
    uint8_t DataEncryptionType(const FileRec& rec) const;
    void RaiseDiskFull();
    void NoteWriteFailure();
    bool ClearTailBeyondSize(const FileRec& rec, const TUserFileHandle& h);
    int32_t OpenRawHandle(int32_t itemNo);
    bool RaiseProgressCancel(double percent);
    void RaiseDiskFullQuietly();
    bool CopyFilePages(TSingleFileSystem& target, const FileRec& source, int32_t targetItem,
                       bool strict, bool changePassword, const std::string& newPassword,
                       std::vector<uint8_t>& buffer);
    bool SwapIn(std::unique_ptr<TSingleFileSystem>& fresh, bool changePassword,
                const std::string& newPassword);
    void DeleteIn(const std::string& dir, const std::string& mask, uint32_t attr, bool recursive,
                  int32_t& count);

    TStorageEnv* FEnv;  // where every part stream comes from, also for rebuilt containers
    TOpenPurpose FPurpose = TOpenPurpose::Use;
    std::unique_ptr<TPageFileManager> FPageFile;
    std::unique_ptr<TDIRManager> FDirManager;
    std::unique_ptr<TFreeSpaceManager> FFreeSpace;
    std::unique_ptr<TUserFilePageMapManager> FPageMaps;
    std::map<int32_t, std::unique_ptr<TUserFileHandle>> FHandles;
    int32_t FNextHandle = 0;
    bool FReadOnly = false;
    bool FExclusive = false;
    bool FCancel = false;
    std::string FPassword;
    bool FPasswordForgotten = false;
    std::string FFileName;
    TOpenMode FOpenMode = kOpenRead;
    long double FProgressPos = 0;
    long double FProgressMax = 0;
    bool FInMemory = false;
    std::string FStatusText;
    TEngineError FLastError = TEngineError::Ok;
};

}  // namespace qd
