/*
 * Wraps a part stream so that it fails as a shared FaultPlan directs, and installs that wrapper
 * for every part TSFSHugeFile creates while a ScopedFaultInjection lives. The factory builds a
 * memory or disk part and wraps it in a TFaultyFile. All wrappers share one plan, so write indices
 * count across parts. The destructor clears the factory again.
 */
#include "support/FaultyFile.h"

#include <cerrno>

#include "platform/Exception.h"

namespace qd::test {

TFaultyFile::TFaultyFile(std::unique_ptr<TSFSAbstractFile> inner, FaultPlan& plan)
    : TSFSAbstractFile(inner->FileName(), inner->Exclusive(), inner->ReadOnly()),
      FInner(std::move(inner)), FPlan(plan) {}

void TFaultyFile::SetSize(int64_t size) {
    if (FPlan.FailGrowth && size > FInner->GetSize())
        throw EOSError("Cannot set the size of " + FileName() + ": No space left on device", ENOSPC);
    FInner->SetSize(size);
}

int64_t TFaultyFile::Write(const void* buffer, int64_t count) {
    // With FailWritesFrom 2 and FailWritesUntil 4, calls 0 and 1 pass, calls 2 and 3 fail, and
    // call 4 on passes again.
    int64_t index = FPlan.Writes++;
    if (FPlan.FailWritesFrom >= 0 && index >= FPlan.FailWritesFrom &&
        (FPlan.FailWritesUntil < 0 || index < FPlan.FailWritesUntil) && count > 0) {
        ++FPlan.FailedWrites;
        if (FPlan.FailedWriteBytes >= 0 && FPlan.FailedWriteBytes < count)
            return FInner->Write(buffer, FPlan.FailedWriteBytes);
        return -1;
    }
    return FInner->Write(buffer, count);
}

ScopedFaultInjection::ScopedFaultInjection(FaultPlan& plan) {
    // The plan is captured by reference, so it must outlive this object and every part made
    // through the factory.
    TSFSHugeFile::SetPartFactory(
        [&plan](const std::string& name, bool exclusive, bool readOnly,
                bool inMemory) -> std::unique_ptr<TSFSAbstractFile> {
            std::unique_ptr<TSFSAbstractFile> inner;
            if (inMemory)
                inner = std::make_unique<TSFSMemoryFile>(name, exclusive, readOnly);
            else
                inner = std::make_unique<TSFSDiskFile>(name, exclusive, readOnly);
            return std::make_unique<TFaultyFile>(std::move(inner), plan);
        });
}

// Passing nullptr removes the factory, so parts made after this are no longer wrapped.
ScopedFaultInjection::~ScopedFaultInjection() { TSFSHugeFile::SetPartFactory(nullptr); }

}  // namespace qd::test
