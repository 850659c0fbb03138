#pragma once
// Single streams that make up the parts of a container: a disk file or a
// memory buffer, both behind TSFSAbstractFile.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/File.h"

namespace qd {

class TSFSAbstractFile {
public:
    TSFSAbstractFile(const std::string& fileName, bool exclusive, bool readOnly);
    virtual ~TSFSAbstractFile() = default;
    TSFSAbstractFile(const TSFSAbstractFile&) = delete;
    TSFSAbstractFile& operator=(const TSFSAbstractFile&) = delete;

    virtual void SetExclusive(bool value) { FExclusive = value; }
    virtual void SetPosition(int64_t value) { Seek(value, soBeginning); }
    virtual int64_t GetPosition() { return Seek(0, soCurrent); }
    virtual void SetReadOnly(bool value) { FReadOnly = value; }
    virtual void SetSize(int64_t size) = 0;
    virtual int64_t GetSize();
    virtual void Close() = 0;
    // The file was deleted while open: let go of it without flushing.
    virtual void ReleaseDeleted() { Close(); }
    // Starts writing changed data to stable storage without waiting.
    virtual void StartWriteback() {}
    virtual bool Flush() = 0;
    virtual bool Open(bool create) = 0;
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t Write(const void* buffer, int64_t count) = 0;

    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
    int64_t CopyFrom(TSFSAbstractFile& source, int64_t count);
    void Reopen();

    bool Exclusive() const { return FExclusive; }
    bool ReadOnly() const { return FReadOnly; }
    const std::string& FileName() const { return FFileName; }
    void SetFileName(const std::string& name) { FFileName = name; }
    // errno of the last failed transfer, when the stream knows it (0 else).
    virtual int LastErrorNumber() const { return 0; }

protected:
    std::string FFileName;
    bool FExclusive;
    bool FReadOnly;
};

class TSFSDiskFile : public TSFSAbstractFile {
public:
    using TSFSAbstractFile::TSFSAbstractFile;
    ~TSFSDiskFile() override;

    void SetExclusive(bool value) override;
    void SetReadOnly(bool value) override;
    void SetSize(int64_t size) override;
    void Close() override;
    // The system frees a deleted file's space at the last close; that happens
    // on another thread.
    void ReleaseDeleted() override { FFile.CloseInBackground(); }
    void StartWriteback() override { FFile.StartWriteback(); }
    bool Flush() override;
    bool Open(bool create) override;
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Write(const void* buffer, int64_t count) override;

    bool IsOpen() const { return FFile.IsOpen(); }
    int LastErrorNumber() const override { return FFile.LastErrorNumber(); }

private:
    TPlatformFile FFile;
};

class TSFSMemoryFile : public TSFSAbstractFile {
public:
    using TSFSAbstractFile::TSFSAbstractFile;
    ~TSFSMemoryFile() override;

    void SetSize(int64_t size) override;
    void Close() override;
    bool Flush() override { return true; }
    bool Open(bool create) override;
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Write(const void* buffer, int64_t count) override;

private:
    std::unique_ptr<std::vector<uint8_t>> FStream;
    int64_t FPos = 0;
};

}  // namespace qd
