#pragma once
// TDIRManager: the container's directory. Keeps every FileRec in a chain of
// directory pages, loads them all into a TDIRArray at open, writes each
// changed record back to its page at once, counts open files, and implements
// the path-level directory operations.
//
// Directory page: page header (link = next directory page, type 1, the
// container's encryption type, checksum type 0), then FItemsPerPage records;
// item n lives in page n div FItemsPerPage, slot n mod FItemsPerPage.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/EngineError.h"
#include "engine/DIRArray.h"
#include "platform/SecureMemory.h"
#include "engine/FileRec.h"
#include "engine/IntegerArray.h"
#include "engine/OpenMode.h"

namespace qd {

class TPageFileManager;
class TFreeSpaceManager;

class TDIRManager {
public:
    TDIRManager(TPageFileManager& pageFile, TFreeSpaceManager& freeSpace,
                TOpenPurpose purpose = TOpenPurpose::Use);
    // Directory pages a salvage load could not read (their items are lost).
    const std::vector<int32_t>& LostPages() const { return FLostPages; }
    ~TDIRManager();
    TDIRManager(const TDIRManager&) = delete;
    TDIRManager& operator=(const TDIRManager&) = delete;

    void Load();
    bool AddItem(const FileRec& rec, int32_t* itemNo = nullptr);
    FileRec ReadItem(int32_t itemNo) const;
    void WriteItem(int32_t itemNo, const FileRec& rec);
    int32_t FindItem(const std::string& path) const;
    std::string GetItemPath(int32_t itemNo) const;

    int32_t CreateFileItem(const std::string& path, const std::string& password,
                           const std::string& question, const std::string& answer);
    // touchAccess false leaves the access time alone (an open for writing:
    // the write that follows rewrites the record anyway).
    int32_t OpenItem(const std::string& path, const std::string& password, TSecureString& key,
                     bool touchAccess = true);
    void CloseItem(int32_t itemNo);
    // Counts an open of the item without touching its record (raw handles).
    void IncrementOpenCount(int32_t itemNo);
    int32_t GetOpenCount(int32_t itemNo) const;
    bool CheckItemPassword(const std::string& path, const std::string& password) const;
    bool GetKeyRecord(const std::string& path, uint8_t* record) const;
    void SetKeyRecord(const std::string& path, const uint8_t* record);

    bool RenameFile(const std::string& oldPath, const std::string& newPath);
    bool CreateDir(const std::string& path);
    bool ForceDirectories(const std::string& path);
    bool RemoveDir(const std::string& path);
    bool DirectoryExists(const std::string& path);
    bool SetCurrentDir(const std::string& path);
    const std::string& GetCurrentDir() const { return FCurrentPath; }
    int32_t CurrentDir() const { return FCurrentDir; }

    int32_t FindFirst(const std::string& pathMask, uint32_t attr, TSearchRec& rec);
    int32_t FindNext(TSearchRec& rec);
    void FindClose(TSearchRec& rec);

    TEngineError LastError() const { return FLastError; }
    void SetLastError(TEngineError value) { FLastError = value; }
    int32_t ItemsPerPage() const { return FItemsPerPage; }
    const TIntegerArray& DirPages() const { return FDirPages; }
    bool IsDirPage(int32_t pageNo) const { return FDirPageSet.count(pageNo) != 0; }
    const TDIRArray& Table() const { return *FDirTable; }

private:
    void WriteDirPage(int32_t pageIndex, const char* loadMessage, const char* saveMessage);
    bool ParentAndName(const std::string& path, int32_t& parent, std::string& name) const;
    bool IsInSubtree(int32_t item, int32_t root) const;

    TFreeSpaceManager& FFreeSpace;
    TIntegerArray FDirPages;
    std::set<int32_t> FDirPageSet;  // the same pages, for lookups
    TOpenPurpose FPurpose = TOpenPurpose::Use;
    std::vector<int32_t> FLostPages;
    int32_t FItemsPerPage;
    int32_t FBytesPerPage;
    TPageFileManager& FPageFile;
    std::unique_ptr<TDIRArray> FDirTable;
    TIntegerArray FOpenCounts;
    TEngineError FLastError = TEngineError::Ok;
    std::string FCurrentPath = "\\";
    int32_t FCurrentDir = kRootItem;
    std::set<int32_t> FFreeSlots;  // deleted slots, reused lowest first
};

}  // namespace qd
