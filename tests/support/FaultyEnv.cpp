/*
 * Wraps each part stream in a FaultyFile that forwards to the real part but consults a shared
 * FaultPlan. Growing a part beyond its current size can throw ENOSPC, and write calls inside a
 * counted index window fail or store only part of their bytes. The counter lives in the plan, so
 * it runs across every part the environment creates.
 */
#include "support/FaultyEnv.h"

#include <cerrno>

#include "platform/Exception.h"

namespace qd::test {

FaultyFile::FaultyFile(std::unique_ptr<TSFSAbstractFile> inner, FaultPlan& plan)
    : TSFSAbstractFile(inner->FileName(), inner->Exclusive(), inner->ReadOnly()),
      FInner(std::move(inner)), FPlan(plan) {}

void FaultyFile::SetSize(int64_t size) {
    if (FPlan.FailGrowth && size > FInner->GetSize())
        throw EOSError("Cannot set the size of " + FileName() + ": No space left on device", ENOSPC);
    FInner->SetSize(size);
}

int64_t FaultyFile::Write(const void* buffer, int64_t count) {
    // Every call is counted, even zero-byte ones; a zero-byte write inside the window still goes
    // through to the inner part.
    int64_t index = FPlan.Writes++;
    if (FPlan.FailWritesFrom >= 0 && index >= FPlan.FailWritesFrom &&
        (FPlan.FailWritesUntil < 0 || index < FPlan.FailWritesUntil) && count > 0) {
        ++FPlan.FailedWrites;
        // A short write stores only the first FailedWriteBytes and returns what the inner part
        // reports for them.
        if (FPlan.FailedWriteBytes >= 0 && FPlan.FailedWriteBytes < count)
            return FInner->Write(buffer, FPlan.FailedWriteBytes);
        return -1;
    }
    return FInner->Write(buffer, count);
}

std::unique_ptr<TSFSAbstractFile> FaultyEnv::NewPart(const std::string& name, bool exclusive, bool readOnly,
                                                     bool inMemory) {
    return std::make_unique<FaultyFile>(TStorageEnv::Default().NewPart(name, exclusive, readOnly, inMemory), FPlan);
}

}  // namespace qd::test
