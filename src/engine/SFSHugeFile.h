#pragma once
// TSFSHugeFile: one logical stream of 64-bit size spread over part files that
// are chained by 280-byte volume headers, optionally behind foreign leading
// bytes in the first file.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/SFSFile.h"
#include "engine/StorageEnv.h"

namespace qd {

constexpr int32_t kVolumeHeaderSize = 280;
constexpr int64_t kDefaultPartLimit = 2147483647;

#pragma pack(push, 1)
struct TPartHeader {
    char Magic[8];         // "KQMVHFSS"
    int64_t MaxPartSize;   // the same in every part
    char NextName[261];    // next part's name without directory; empty in the last
    uint8_t Padding[3];
};
#pragma pack(pop)
static_assert(sizeof(TPartHeader) == kVolumeHeaderSize);

// Maximum size of one part file on the volume holding fileName.
int64_t GetVolumePartLimit(const std::string& fileName);

class TSFSHugeFile {
public:
    // Every part file is made by env, which must outlive the stream.
    TSFSHugeFile(const std::string& fileName, bool readOnly, bool exclusive, bool inMemory,
                 int64_t maxPartSize, TStorageEnv& env = TStorageEnv::Default());
    ~TSFSHugeFile();
    TSFSHugeFile(const TSFSHugeFile&) = delete;
    TSFSHugeFile& operator=(const TSFSHugeFile&) = delete;

    bool Open(bool create, bool tolerant);
    void Close();

    int64_t Read(void* buffer, int64_t count);
    void ReadBuffer(void* buffer, int64_t count);
    int64_t Write(const void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
    int64_t Seek(int64_t offset, TSeekOrigin origin);
    int64_t GetPosition() const { return FPosition; }
    void SetPosition(int64_t value) { Seek(value, soBeginning); }
    int64_t GetSize() const { return FSize; }
    void SetSize(int64_t size);
    bool Flush();

    bool RenameFile(const std::string& newFileName);
    bool DeleteFiles();
    // After DeleteFiles on an open container: closes every part without
    // flushing it, the space of each freed on another thread.
    void ReleaseDeleted();
    // Starts writing every part's changed data without waiting.
    void StartWriteback();
    void DeleteLastPartFile();

    const std::string& FileName() const { return FFileName; }
    // errno of the part write that last fell short (0 when none did).
    int LastWriteError() const { return FLastWriteError; }
    bool IsOpen() const { return FIsOpen; }
    bool InMemory() const { return FInMemory; }
    int64_t MaxPartSize() const { return FMaxPartSize; }
    int64_t PartDataSize() const { return FPartDataSize; }
    int64_t HeaderOffset() const { return FHeaderOffset; }
    size_t PartCount() const { return FParts.size(); }
    TSFSAbstractFile& Part(size_t i) { return *FParts[i]; }

    TStorageEnv& Env() const { return FEnv; }

private:
    bool InternalOpen(const std::string& fileName, bool create, bool tolerant);
    bool AddPartFile();
    bool OpenPartFiles(const std::string& fileName);
    void FindHeaderOffset(TSFSAbstractFile& part);
    void MakePartHeader(TPartHeader& header) const;
    void LocatePosition(int64_t position, size_t& part, int64_t& offset) const;
    int64_t PartFileOffset(size_t part, int64_t offset) const;
    std::unique_ptr<TSFSAbstractFile> NewPart(const std::string& name) const;

    std::string FFileName;
    TStorageEnv& FEnv;
    bool FExclusive;
    bool FReadOnly;
    bool FInMemory;
    int64_t FPosition = 0;
    int64_t FSize = 0;
    int64_t FMaxPartSize = 0;
    int64_t FPartDataSize = 0;
    std::vector<std::unique_ptr<TSFSAbstractFile>> FParts;
    bool FIsOpen = false;
    int64_t FHeaderOffset = 0;
    int FLastWriteError = 0;
};

}  // namespace qd
