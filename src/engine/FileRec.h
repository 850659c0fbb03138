#pragma once
// The 512-byte directory item, stored as is in the directory pages, and the
// search record that directory searches fill.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace qd {

constexpr int32_t kMaxItemNameLength = 259;
constexpr int32_t kRootItem = -1;

// File attribute bits.
enum : uint32_t {
    faReadOnly = 1,
    faHidden = 2,
    faSysFile = 4,
    faVolumeID = 8,
    faDirectory = 16,
    faArchive = 32,
    faAnyFile = 63,
};

#pragma pack(push, 1)
struct FileRec {
    int32_t FirstMapPageNo;   // first map page of the file, -1 without pages
    int64_t Size;
    int64_t CreationTime;     // FILETIME, UTC
    int64_t LastWriteTime;
    int64_t LastAccessTime;
    uint32_t Attr;
    int32_t ParentID;         // -1 for items in the root
    uint32_t Reserved1;
    uint8_t KeyRecord[172];   // the file's own key record, zero without password
    uint8_t IsDirectory;
    uint8_t Deleted;          // 1: free slot
    uint8_t HasPassword;
    uint8_t Reserved2;
    char Name[260];           // zero-terminated, at most 259 characters
    uint8_t Reserved3[28];

    std::string NameString() const { return std::string(Name, strnlen(Name, sizeof Name)); }
    void SetName(const std::string& name) {
        std::memset(Name, 0, sizeof Name);
        std::memcpy(Name, name.data(), name.size() < 259 ? name.size() : 259);
    }
};
#pragma pack(pop)
static_assert(sizeof(FileRec) == 512);
static_assert(offsetof(FileRec, KeyRecord) == 48);
static_assert(offsetof(FileRec, IsDirectory) == 220);
static_assert(offsetof(FileRec, Name) == 224);

// Whether a stored record is one the engine could have written: flags 0 or
// 1, a terminated name, and for a live item a parent among the slots, a
// size that is not negative and a first map page inside the container.
// Records decrypted with a wrong key fail this with near certainty.
inline bool IsPlausibleItem(const FileRec& r, int32_t slotCount, int32_t pageCount) {
    if (r.Deleted > 1 || r.IsDirectory > 1 || r.HasPassword > 1) return false;
    if (std::memchr(r.Name, 0, sizeof r.Name) == nullptr) return false;
    if (r.Deleted) return true;
    return r.ParentID >= kRootItem && r.ParentID < slotCount && r.Size >= 0 &&
           (r.FirstMapPageNo == -1 || (r.FirstMapPageNo >= 1 && r.FirstMapPageNo < pageCount));
}

// What a directory search returns for each match.
struct TFindData {
    uint32_t FileAttributes = 0;
    int64_t CreationTime = 0;    // FILETIME, UTC
    int64_t LastAccessTime = 0;
    int64_t LastWriteTime = 0;
    uint32_t FileSizeHigh = 0;
    uint32_t FileSizeLow = 0;
    char FileName[260] = {};
};

struct TSearchRec {
    int32_t Time = 0;        // DOS date (high word) and time (low word), local
    int32_t Size = 0;        // low 32 bits of the size
    uint32_t Attr = 0;
    std::string Name;
    uint32_t ExcludeAttr = 0;
    int32_t FindHandle = -1;  // search slot
    TFindData FindData;

    int64_t Size64() const { return (int64_t(FindData.FileSizeHigh) << 32) | FindData.FileSizeLow; }
};

}  // namespace qd
