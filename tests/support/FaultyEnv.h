#pragma once
// A storage environment whose part streams fail on command, handed to whole
// containers like any other environment: writes fail from the Nth write call
// on (counted over every part of every container opened through the
// environment), and growing a part can be refused like a full disk.

#include <cstdint>
#include <memory>

#include "engine/SFSFile.h"
#include "engine/StorageEnv.h"

namespace qd::test {

struct FaultPlan {
    int64_t FailWritesFrom = -1;   // index of the first write call that fails; -1: never
    int64_t FailWritesUntil = -1;  // index of the first write call that works again; -1: none
    int64_t FailedWriteBytes = -1; // what a failing write stores and answers; -1: nothing, an error
    bool FailGrowth = false;       // SetSize beyond the current size raises ENOSPC
    int FailWithErrno = 0;         // the errno a failed write reports
    int64_t Writes = 0;            // write calls seen so far
    int64_t FailedWrites = 0;
};

class FaultyFile : public TSFSAbstractFile {
public:
    FaultyFile(std::unique_ptr<TSFSAbstractFile> inner, FaultPlan& plan);

    void SetExclusive(bool value) override { FInner->SetExclusive(value); }
    void SetReadOnly(bool value) override { FInner->SetReadOnly(value); }
    void SetSize(int64_t size) override;
    int64_t GetSize() override { return FInner->GetSize(); }
    int LastErrorNumber() const override { return FPlan.FailWithErrno ? FPlan.FailWithErrno : FInner->LastErrorNumber(); }
    void Close() override { FInner->Close(); }
    bool Flush() override { return FInner->Flush(); }
    bool Open(bool create) override { return FInner->Open(create); }
    int64_t Read(void* buffer, int64_t count) override { return FInner->Read(buffer, count); }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return FInner->Seek(offset, origin); }
    int64_t Write(const void* buffer, int64_t count) override;

private:
    std::unique_ptr<TSFSAbstractFile> FInner;
    FaultPlan& FPlan;
};

// Makes every part a FaultyFile over the default disk or memory part.
class FaultyEnv : public TStorageEnv {
public:
    explicit FaultyEnv(FaultPlan& plan) : FPlan(plan) {}
    std::unique_ptr<TSFSAbstractFile> NewPart(const std::string& name, bool exclusive, bool readOnly,
                                              bool inMemory) override;

private:
    FaultPlan& FPlan;
};

}  // namespace qd::test
