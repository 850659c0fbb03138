/*
 * Wraps a POSIX descriptor as a file that keeps its own position. Open accepts regular files only,
 * optionally under a non-blocking flock, and empties the file when asked to create it. Read and
 * Write use pread and pwrite at FPos, so the descriptor's offset is never used and Seek only moves
 * FPos. Both return the bytes done, or -1 when none were, and keep errno in FLastErrno. Close
 * releases the descriptor and its lock.
 */
#include "platform/File.h"

#include <system_error>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd {

TPlatformFile::~TPlatformFile() { Close(); }

bool TPlatformFile::Open(const std::string& name, bool readOnly, TShareMode share, bool create) {
    // Closing first means a reopen drops the previous descriptor and its lock; every failure below
    // leaves the object closed with errno set.
    Close();
    // Non-blocking, so a FIFO or device in place of a file never stalls the
    // open; it is refused below as not a regular file.
    int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
    if (create) flags |= O_CREAT;
    int fd;
    do {
        // A new file is private to its owner (0600), as key files are: a
        // disk file others can copy invites offline password guessing.
        fd = ::open(name.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // A directory, FIFO or device is reported with one errno, EISDIR.
        errno = EISDIR;
        return false;
    }
    if (share != TShareMode::None) {
        // LOCK_NB makes a lock held elsewhere fail at once instead of waiting; shared opens
        // exclude only exclusive ones.
        int op = (share == TShareMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
        int rc;
        do {
            rc = ::flock(fd, op);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            int err = errno;
            ::close(fd);
            errno = err;
            return false;
        }
    }
    // Emptying comes after the lock is taken, so a file locked by another opener is never
    // truncated; an existing file opened with create loses its contents.
    if (create && !readOnly && ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    FFd = fd;
    FPos = 0;
    return true;
}

void TPlatformFile::StartWriteback() {
    // Offset 0 and length 0 cover the whole file; writeback is started without waiting, and the
    // result is ignored.
    if (FFd >= 0) ::sync_file_range(FFd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void TPlatformFile::CloseInBackground() {
    if (FFd < 0) return;
    const int fd = FFd;
    // The object counts as closed at once; the close, and with it the release of the lock, happens
    // later on the detached thread.
    FFd = -1;
    try {
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error&) {
        ::close(fd);  // no thread to be had: close here
    }
}

void TPlatformFile::Close() {
    if (FFd >= 0) {
        ::close(FFd);  // also releases the flock
        FFd = -1;
    }
}

int64_t TPlatformFile::Read(void* buffer, int64_t count) {
    if (FFd < 0) return -1;
    auto* p = static_cast<char*>(buffer);
    int64_t done = 0;
    // Example: with count 100 and end of file after 60 bytes, the result is 60 and FPos moves by
    // 60; an error after 60 bytes also gives 60.
    while (done < count) {
        ssize_t n = ::pread(FFd, p + done, size_t(count - done), off_t(FPos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            FLastErrno = errno;
            FPos += done;
            return done > 0 ? done : -1;
        }
        if (n == 0) break;
        done += n;
    }
    FPos += done;
    return done;
}

int64_t TPlatformFile::Write(const void* buffer, int64_t count) {
    if (FFd < 0) return -1;
    auto* p = static_cast<const char*>(buffer);
    int64_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(FFd, p + done, size_t(count - done), off_t(FPos + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            FLastErrno = errno;
            FLastErrno = errno;
            FPos += done;
            return done > 0 ? done : -1;
        }
        if (n == 0) break;
        done += n;
    }
    FPos += done;
    return done;
}

int64_t TPlatformFile::Seek(int64_t offset, TSeekOrigin origin) {
    if (FFd < 0) return -1;
    // soEnd measures from Size(): Seek(-10, soEnd) on a 100-byte file gives 90. A failed Size()
    // (-1) or a negative result is refused; positions past the end are allowed.
    int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPos : Size();
    if (base < 0 || base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    FPos = base + offset;
    return FPos;
}

bool TPlatformFile::Truncate(int64_t size) {
    if (FFd < 0) return false;
    int rc;
    do {
        rc = ::ftruncate(FFd, size);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool TPlatformFile::Sync() {
    if (FFd < 0) return false;
    int rc;
    do {
        rc = ::fsync(FFd);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

int64_t TPlatformFile::Size() {
    struct stat st;
    if (FFd < 0 || ::fstat(FFd, &st) != 0) return -1;
    return st.st_size;
}

bool FileExists(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DeleteFileName(const std::string& name) { return ::unlink(name.c_str()) == 0; }

bool RenameFileName(const std::string& oldName, const std::string& newName) {
    return ::rename(oldName.c_str(), newName.c_str()) == 0;
}

bool CopyFileAccess(const std::string& from, const std::string& to) {
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) return false;
    int fd = ::open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Owner first: a change of owner clears the set-id bits chmod then sets.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 && ::fchown(fd, uid_t(-1), st.st_gid) != 0) {
    }
    bool ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    ::close(fd);
    return ok;
}

bool SyncDirectory(const std::string& folder) {
    // Syncing the folder makes new and renamed entries in it durable; an empty name means the
    // current folder.
    std::string dir = folder.empty() ? "." : folder;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::string ExtractFilePath(const std::string& fileName) {
    auto pos = fileName.rfind('/');
    // "/a/b.c" gives "/a/" with the slash kept; a name without a slash gives "".
    return pos == std::string::npos ? std::string() : fileName.substr(0, pos + 1);
}

std::string ExtractFileName(const std::string& fileName) {
    auto pos = fileName.rfind('/');
    return pos == std::string::npos ? fileName : fileName.substr(pos + 1);
}

}  // namespace qd
