#pragma once
// Files as the engine needs them: open with access, sharing and disposition,
// read, write, 64-bit seek, set end of file, flush to stable storage, close;
// and the path helpers the container streams use.
//
// Sharing is emulated with advisory flock() locks: an exclusive open takes
// LOCK_EX and a shared open LOCK_SH, both non-blocking, so a file held
// exclusively by one open cannot be opened again (by this or another process).

#include <cstdint>
#include <string>

namespace qd {

enum class TShareMode { Exclusive, Shared, None };  // None: take no lock at all

// Where a seek counts from. Every Seek takes (offset, origin) in that order;
// the origin is its own type, so a call with the two swapped does not compile.
enum class TSeekOrigin : int { Beginning = 0, Current = 1, End = 2 };
inline constexpr TSeekOrigin soBeginning = TSeekOrigin::Beginning;
inline constexpr TSeekOrigin soCurrent = TSeekOrigin::Current;
inline constexpr TSeekOrigin soEnd = TSeekOrigin::End;

class TPlatformFile {
public:
    TPlatformFile() = default;
    ~TPlatformFile();
    TPlatformFile(const TPlatformFile&) = delete;
    TPlatformFile& operator=(const TPlatformFile&) = delete;

    // create: make a new empty file or empty an existing one (after the lock
    // was taken, so a file held by someone else is never truncated).
    bool Open(const std::string& name, bool readOnly, TShareMode share, bool create);
    void Close();
    // Gives the descriptor to a short-lived thread that closes it. For a file
    // that was deleted while open, the last close frees all its space, which
    // takes long for a large file; the caller need not wait for it.
    void CloseInBackground();
    bool IsOpen() const { return FFd >= 0; }

    int64_t Read(void* buffer, int64_t count);         // -1 on error
    int64_t Write(const void* buffer, int64_t count);  // -1 on error
    int64_t Seek(int64_t offset, TSeekOrigin origin);  // -1 on error
    bool Truncate(int64_t size);
    bool Sync();
    // Starts writing the file's changed pages to the disk without waiting
    // for them (a later Sync then has less left to wait for).
    void StartWriteback();
    int64_t Size();
    int Fd() const { return FFd; }
    // errno of the last transfer that failed (0 when none failed yet).
    int LastErrorNumber() const { return FLastErrno; }

private:
    int FFd = -1;
    // The file position is kept here and every transfer is a pread or
    // pwrite at it, so positioning costs no system call.
    int64_t FPos = 0;
    int FLastErrno = 0;
};

bool FileExists(const std::string& name);
bool DeleteFileName(const std::string& name);
bool RenameFileName(const std::string& oldName, const std::string& newName);
// Gives `to` the permission bits, owner and group of `from`. The owner
// changes only where the process may change it (root); the group is then
// tried alone. False when `from` cannot be read or the bits cannot be set.
bool CopyFileAccess(const std::string& from, const std::string& to);
// Makes the directory entries of the folder durable (after renames).
bool SyncDirectory(const std::string& folder);

// "dir/name" -> "dir/" and "name"; a name without directory gives "".
std::string ExtractFilePath(const std::string& fileName);
std::string ExtractFileName(const std::string& fileName);

}  // namespace qd
