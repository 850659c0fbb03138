/*
 * Implements the two single-stream parts of a container on top of a common base. TSFSAbstractFile
 * builds size queries, exact-count transfers, chunked copying and reopening from the virtual Seek,
 * Read, Write, Open and Close that each subclass supplies. TSFSDiskFile passes each call to a
 * TPlatformFile opened with its share and read-only flags. TSFSMemoryFile keeps its bytes in a
 * vector with its own position, and that content exists only between an Open(true) and the next
 * Close.
 */
#include "engine/SFSFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/Exception.h"

namespace qd {

// ---------------------------------------------------------------- abstract

TSFSAbstractFile::TSFSAbstractFile(const std::string& fileName, bool exclusive, bool readOnly)
    : FFileName(fileName), FExclusive(exclusive), FReadOnly(readOnly) {}

// Works for either subclass because it only uses Seek: the offset of the end is the size, and the
// caller's position is put back afterwards.
int64_t TSFSAbstractFile::GetSize() {
    int64_t pos = GetPosition();
    int64_t size = Seek(0, soEnd);
    SetPosition(pos);
    return size;
}

// A count of zero never calls Read at all, so a zero-length request cannot fail.
void TSFSAbstractFile::ReadBuffer(void* buffer, int64_t count) {
    if (count != 0 && Read(buffer, count) != count)
        throw Exception("TSFSAbstractFile.ReadBuffer - Stream read error");
}

void TSFSAbstractFile::WriteBuffer(const void* buffer, int64_t count) {
    // Skipping Write for a zero count matters on disk: a zero-length Write there truncates the
    // file at the current position.
    if (count != 0 && Write(buffer, count) != count)
        throw Exception("TSFSAbstractFile.WriteBuffer - Stream write error");
}

// A count of zero copies the whole source from its start; any other count copies from the source's
// current position. Chunks are at most 61440 bytes, so 100000 bytes go as 61440 then 38560. Any
// short transfer throws through ReadBuffer or WriteBuffer, so the returned count is always the
// full requested one.
int64_t TSFSAbstractFile::CopyFrom(TSFSAbstractFile& source, int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.GetSize();
    }
    const int64_t kMaxChunk = 61440;
    // At least one byte is allocated, so data() is usable even when an empty source gives a count
    // of zero.
    std::vector<uint8_t> buffer(size_t(std::max<int64_t>(1, std::min(count, kMaxChunk))));
    int64_t left = count;
    while (left > 0) {
        int64_t n = std::min<int64_t>(left, int64_t(buffer.size()));
        source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        left -= n;
    }
    return count;
}

// Open(false) reopens with the current flags, which is how the disk setters make a changed share
// or read-only mode take effect. The logical position is carried across the reopen.
void TSFSAbstractFile::Reopen() {
    int64_t pos = GetPosition();
    Close();
    Open(false);
    SetPosition(pos);
}

// ---------------------------------------------------------------- disk

TSFSDiskFile::~TSFSDiskFile() { Close(); }

bool TSFSDiskFile::Open(bool create) {
    return FFile.Open(FFileName, FReadOnly, FExclusive ? TShareMode::Exclusive : TShareMode::Shared,
                      create);
}

// Only an open file is flushed and closed, so a second Close or the destructor after Close does
// nothing.
void TSFSDiskFile::Close() {
    if (FFile.IsOpen()) {
        Flush();
        FFile.Close();
    }
}

bool TSFSDiskFile::Flush() {
    // A read-only part has nothing to make durable.
    if (!FFile.IsOpen()) return false;
    return FReadOnly || FFile.Sync();
}

int64_t TSFSDiskFile::Read(void* buffer, int64_t count) { return FFile.Read(buffer, count); }

// Any count of zero or less takes the truncating path, not only zero.
int64_t TSFSDiskFile::Write(const void* buffer, int64_t count) {
    if (count > 0) return FFile.Write(buffer, count);
    // A write of nothing cuts the file at the current position.
    int64_t pos = FFile.Seek(0, soCurrent);
    if (pos >= 0) FFile.Truncate(pos);
    return 0;
}

int64_t TSFSDiskFile::Seek(int64_t offset, TSeekOrigin origin) { return FFile.Seek(offset, origin); }

// The position is moved to the new size first, so it never points past the end after a shrink.
// Failure throws with the OS error.
void TSFSDiskFile::SetSize(int64_t size) {
    Seek(size, soBeginning);
    if (!FFile.Truncate(size)) RaiseLastOSError("Cannot set the size of " + FFileName);
}

// Reopens only on a real change, because reopening closes and flushes the file.
void TSFSDiskFile::SetExclusive(bool value) {
    if (value == FExclusive) return;
    FExclusive = value;
    Reopen();
}

void TSFSDiskFile::SetReadOnly(bool value) {
    if (value == FReadOnly) return;
    FReadOnly = value;
    Reopen();
}

// ---------------------------------------------------------------- memory

TSFSMemoryFile::~TSFSMemoryFile() { Close(); }

// Memory parts never load anything themselves. They always start empty, and OpenPartFiles fills
// them by CopyFrom from the disk file.
bool TSFSMemoryFile::Open(bool create) {
    if (!create)
        throw Exception("TSFSMemoryFile.Open - File cannot be open, only creation is available.");
    FStream = std::make_unique<std::vector<uint8_t>>();
    FPos = 0;
    return true;
}

// Drops the buffer, so the content is lost.
void TSFSMemoryFile::Close() {
    FStream.reset();
    FPos = 0;
}

int64_t TSFSMemoryFile::Read(void* buffer, int64_t count) {
    if (!FStream || count <= 0) return 0;
    int64_t size = int64_t(FStream->size());
    // Clamped to the bytes between the position and the end, so a position past the end reads 0
    // bytes.
    int64_t n = std::max<int64_t>(0, std::min(count, size - FPos));
    if (n > 0) std::memcpy(buffer, FStream->data() + FPos, size_t(n));
    FPos += n;
    return n;
}

// With no buffer the result is -1, a failure unlike the 0 of an empty write. A write ending beyond
// INT32_MAX writes nothing and returns 0.
int64_t TSFSMemoryFile::Write(const void* buffer, int64_t count) {
    if (!FStream) return -1;
    if (count <= 0) return 0;
    if (FPos + count > INT32_MAX) return 0;
    // Writing past the end grows the vector, and resize zero-fills any gap. For example, position
    // 10 on 4 bytes writing 2 gives 12 bytes with 4..9 zero.
    if (FPos + count > int64_t(FStream->size())) FStream->resize(size_t(FPos + count));
    std::memcpy(FStream->data() + FPos, buffer, size_t(count));
    FPos += count;
    return count;
}

int64_t TSFSMemoryFile::Seek(int64_t offset, TSeekOrigin origin) {
    // Memory parts address at most 2 GiB, like the 32-bit memory stream they model.
    if (offset > INT32_MAX || offset < INT32_MIN)
        throw Exception("TSFSMemoryFile.Seek - Range check error");
    if (!FStream) return 0;
    int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPos : int64_t(FStream->size());
    // A result below zero is clamped to 0 instead of failing.
    FPos = std::max<int64_t>(0, base + offset);
    return FPos;
}

void TSFSMemoryFile::SetSize(int64_t size) {
    if (size > INT32_MAX || size < 0) throw Exception("TSFSMemoryFile.SetSize - Range check error");
    if (!FStream) return;
    FStream->resize(size_t(size));
    // Keeps the position within the shrunken buffer.
    if (FPos > size) FPos = size;
}

}  // namespace qd
