#pragma once
// TPageFileManager: a container stream seen as an array of fixed-size pages.
//
// Invariants of the page store (every layer above relies on them):
//  1. Page 0 holds the 256-byte container header; the rest of page 0 is unused.
//  2. Page p (p >= 1) starts at the 64-bit offset p * FPageSize with a 32-byte
//     page header; at most PageDataSize() = FPageSize - 32 data bytes follow.
//  3. The page header's checksum always covers the data bytes as stored, that
//     is after encryption; ReadPage verifies it before decrypting.
//  4. The header image is read once at open and written only by SaveHeader,
//     which recomputes its checksum; a read-only container is never written.
//  5. No failed ReadPage or WritePage changes the header or the page count;
//     the cause is left in FLastError (-7 .. -13).
//  6. FKey is the 33-character page key (32 key bytes and a zero) or empty
//     for a container without password.
//  7. The class takes no locks: one object is used by one thread at a time.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/EngineError.h"
#include "engine/OpenMode.h"
#include "engine/StorageEnv.h"
#include "engine/SFSHugeFile.h"
#include "platform/SecureMemory.h"

namespace qd {

constexpr int32_t kContainerHeaderSize = 256;
constexpr int32_t kPageHeaderSize = 32;
constexpr int32_t kKeyRecordOffset = 52;
constexpr int32_t kKeyRecordSize = 172;

// Page types, set by the owner of a page.
enum : uint8_t {
    kPageTypeDirectory = 1,
    kPageTypeGAM = 2,
    kPageTypeSGAM = 3,
    kPageTypePFS = 4,
    kPageTypeMap = 5,
    kPageTypeData = 6,
};

#pragma pack(push, 1)
struct TPageHeader {
    int32_t Link;           // next page of the owner's chain, -1 for none
    uint32_t Checksum;      // checksum of the data bytes as stored
    uint8_t PageType;
    uint8_t EncryptionType; // 0 none, 1 Rijndael
    uint8_t ChecksumType;   // 0 XOR words, 1 CRC-16
    uint8_t Reserved[21];
};
#pragma pack(pop)
static_assert(sizeof(TPageHeader) == 32);

// The unit of ReadPage and WritePage: the header bytes as on disk plus a
// pointer to the caller's data buffer. InitPage allocates a zero-filled buffer
// of PageDataSize bytes into Owned; owners may point Data at buffers of their own.
struct TPageRecord {
    TPageHeader Header{};
    uint8_t* Data = nullptr;
    std::unique_ptr<uint8_t[]> Owned;
};

// Checksums of pages, of the header and of key records.
uint32_t CalcChecksum(const void* data, int32_t length, int type);
bool CheckChecksum(const void* data, int32_t length, int type, uint32_t stored);

// The smallest page size a new container may have. The rebuild of a
// container with smaller pages passes its own page size as the bound.
constexpr int32_t kMinPageSize = 544;
// Bounds a stored header must keep (see TPageFileManager::CheckGeometry).
constexpr int32_t kMaxPageSize = 1 << 24;
constexpr int32_t kMaxExtentPageCount = 1 << 20;

class TPageFileManager {
public:
    // mode 0xFFFF creates; otherwise bits 0..1 are the access (0 = read only)
    // and bit 4 asks for exclusive sharing.
    TPageFileManager(const std::string& fileName, int64_t maxPartSize, int32_t extentPageCount,
                     int32_t pageSize, bool inMemory, const std::string& answer,
                     const std::string& question, const std::string& password, TOpenMode mode,
                     TStorageEnv& env = TStorageEnv::Default(), int32_t minPageSize = kMinPageSize,
                     TOpenPurpose purpose = TOpenPurpose::Use);
    ~TPageFileManager();
    TPageFileManager(const TPageFileManager&) = delete;
    TPageFileManager& operator=(const TPageFileManager&) = delete;

    int64_t PageOffset(int32_t pageNo) const { return int64_t(pageNo) * int64_t(PageSize()); }
    int32_t PageDataSize() const { return PageSize() - kPageHeaderSize; }

    void InitPage(TPageRecord& page);
    void FreePage(TPageRecord& page);

    // An empty key means FKey; a negative size means PageDataSize().
    bool ReadPage(TPageRecord& page, int32_t pageNo, bool noDecrypt = false,
                  std::string_view key = {}, int32_t size = -1);
    bool WritePage(TPageRecord& page, int32_t pageNo, std::string_view key = {},
                   int32_t size = -1);

    // Stores data bytes exactly as given (no encryption, whatever the
    // header's encryption type says) with the header's checksum computed over
    // them; used to copy stored pages from one container to another.
    bool WriteStoredPage(TPageRecord& page, int32_t pageNo, int32_t size = -1);

    // Consecutive whole pages exactly as stored (header and data), in one
    // transfer; used to copy pages between containers. ReadPagesRaw answers
    // the bytes it got; WritePagesRaw counts a failure like a page write.
    int64_t ReadPagesRaw(int32_t firstPage, int32_t count, uint8_t* buffer);
    bool WritePagesRaw(int32_t firstPage, int32_t count, const uint8_t* buffer);
    // The checks of ReadPage on data already read: the checksum of the
    // stored bytes (-11), then decryption unless noDecrypt (-12). 0 when fine.
    TEngineError DecodeStoredPage(const TPageHeader& header, uint8_t* data, int32_t size, bool noDecrypt,
                             std::string_view key = {});

    bool EncodeBuffer(void* buffer, int32_t size, std::string_view key, int encryptionType);
    bool DecodeBuffer(void* buffer, int32_t size, std::string_view key, int encryptionType);

    bool ReadHeader();
    // Reads the header and checks its geometry against the stream; raises
    // when either is damaged.
    void LoadHeader();
    void CheckGeometry() const;
    // Salvage: a page count the header got wrong (stale or made up) is
    // taken from the stream instead, in memory only.
    void TakePageCountFromStream();
    // Whether pageNo names a page of the container other than the header page.
    bool IsPageNumber(int32_t pageNo) const;
    void SaveHeader();
    bool AddPages(int32_t count);

    bool RenameContainer(const std::string& newFileName);
    bool DeleteContainerFiles();
    // After DeleteContainerFiles: lets go of the deleted files at once (their
    // space is freed on another thread); the page store is unusable after.
    void ReleaseDeletedContainer();
    // Starts writing the container's changed pages without waiting for them.
    void StartWriteback();
    void Flush();
    uint64_t GetFreeSpace();

    // Header fields (read from and written to the header image).
    float Version() const { return GetField<float>(12); }
    int32_t PageSize() const { return GetField<int32_t>(16); }
    int32_t ExtentPageCount() const { return GetField<int32_t>(20); }
    int32_t FirstExtentPage() const { return GetField<int32_t>(24); }
    int32_t GAMPageCount() const { return GetField<int32_t>(28); }
    void SetGAMPageCount(int32_t v) { SetField(28, v); }
    int32_t PFSPageCount() const { return GetField<int32_t>(32); }
    void SetPFSPageCount(int32_t v) { SetField(32, v); }
    int32_t DirPageCount() const { return GetField<int32_t>(36); }
    void SetDirPageCount(int32_t v) { SetField(36, v); }
    int32_t FirstDirPage() const { return GetField<int32_t>(40); }
    void SetFirstDirPage(int32_t v) { SetField(40, v); }
    int32_t DirSlotCount() const { return GetField<int32_t>(44); }
    void SetDirSlotCount(int32_t v) { SetField(44, v); }
    int32_t PageCount() const { return GetField<int32_t>(48); }
    void SetPageCount(int32_t v) { SetField(48, v); }
    uint8_t EncryptionType() const { return FHeader[224]; }
    void SetEncryptionType(uint8_t v) { FHeader[224] = v; }
    uint8_t FileSystemOption() const { return FHeader[225]; }
    void SetFileSystemOption(uint8_t v) { FHeader[225] = v; }
    uint8_t* KeyRecord() { return FHeader + kKeyRecordOffset; }
    const uint8_t* Header() const { return FHeader; }
    uint8_t* Header() { return FHeader; }

    const std::string& FileName() const { return FFileName; }
    bool ReadOnly() const { return FReadOnly; }
    bool Exclusive() const { return FExclusive; }
    bool InMemory() const { return FInMemory; }
    std::string_view Key() const { return FKey; }
    void SetKey(std::string_view key);
    TEngineError LastError() const { return FLastError; }
    // Page writes that failed since the container was opened. Some writers
    // (map pages) do not look at each result; a rebuild checks this before it
    // lets the new container replace the old one.
    int64_t WriteFailures() const { return FWriteFailures; }
    // The last failed page write failed because the volume is full.
    bool LastWriteOutOfSpace() const { return FOutOfSpace; }
    TSFSHugeFile& File() { return *FFile; }

private:
    template <typename T>
    T GetField(int offset) const {
        T v;
        std::memcpy(&v, FHeader + offset, sizeof(T));
        return v;
    }
    template <typename T>
    void SetField(int offset, T v) {
        std::memcpy(FHeader + offset, &v, sizeof(T));
    }

    std::unique_ptr<TSFSHugeFile> FFile;
    std::string FFileName;
    bool FInMemory = false;
    uint8_t FHeader[kContainerHeaderSize]{};
    bool FReadOnly = false;
    bool FExclusive = false;
    TSecureString FKey;  // in secure memory (locked, not dumped)
    TEngineError FLastError = TEngineError::Ok;
    int64_t FWriteFailures = 0;
    bool FOutOfSpace = false;
    TOpenPurpose FPurpose = TOpenPurpose::Use;
    std::vector<uint8_t> FTransfer;  // one page as stored: header and data in one transfer
};

}  // namespace qd
