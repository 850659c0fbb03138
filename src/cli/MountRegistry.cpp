/*
 * Keeps one small record file per mounted drive in a folder private to the user, so other qdisk
 * commands can find the drives this user has mounted. OpenRegistry checks that folder and returns
 * a descriptor. Writing, reading and removing a record all go through that descriptor, never
 * through the folder's name. WriteMountRecord writes a record to a randomly named temporary file
 * and renames it into place. ReadMountRecords lists the folder, drops records whose process has
 * gone, and keeps only records that VerifyMountRecord matches against /proc and the mount table.
 */
#include "cli/MountRegistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "cli/CliError.h"
#include "platform/MountInfo.h"

namespace qd::cli {
namespace {

// Upper bound on a record's size; ReadRecord refuses larger files and never reads past this.
constexpr size_t kMaxRecordBytes = 16384;

// HOME is used when it is set and non-empty; otherwise the password database entry for the real
// uid is used.
std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
    throw TCliError("cannot find the home folder for the mount records");
}

// The file name depends only on the mount point, so a second write for the same mount point
// replaces the earlier record through the rename in WriteMountRecord.
std::string RecordName(const std::string& mountPoint) {
    return std::to_string(std::hash<std::string>{}(mountPoint)) + ".mount";
}

// Why a folder is not private to the user; empty when it is.
std::string Unsafe(const struct stat& st) {
    // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, so a folder
    // with mode 0750 or 01700 is refused with that mode in the message.
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != ::geteuid()) return "it is owned by another user";
    if ((st.st_mode & 07777) != 0700) return fmt::format("its mode is {:04o}, not 0700", st.st_mode & 07777);
    return {};
}

[[noreturn]] void Refuse(const std::string& folder, const std::string& why) {
    throw TCliError("refusing to use the mount records folder " + folder + ": " + why);
}

// Checks the folder (creating it first when missing) and opens it; every
// later access goes through the descriptor, so the checked folder is the one
// used even if the name is changed meanwhile.
int OpenRegistry() {
    const std::string folder = RegistryFolder();
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) Refuse(folder, std::strerror(errno));
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // Without XDG_RUNTIME_DIR the folder sits inside ~/.cache, which must exist first; a
        // failure here shows up in the next mkdir.
        if (!(runtime && *runtime)) ::mkdir((HomeFolder() + "/.cache").c_str(), 0700);
        // EEXIST is accepted because another qdisk may have created the folder between the lstat
        // and this call; the second lstat then checks whatever is there.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw TCliError("cannot create the mount records folder " + folder + ": " + std::strerror(errno));
        if (::lstat(folder.c_str(), &st) != 0) Refuse(folder, std::strerror(errno));
    }
    if (std::string why = Unsafe(st); !why.empty()) Refuse(folder, why);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Refuse(folder, std::strerror(errno));
    struct stat opened;
    // The opened folder must be the same inode on the same device as the one lstat checked, and
    // must still pass Unsafe.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        !Unsafe(opened).empty()) {
        ::close(fd);
        Refuse(folder, "it changed while it was checked");
    }
    return fd;
}

// Closes its descriptor when it leaves scope; a negative value, as returned by a failed open, is
// skipped.
struct TFd {
    int Fd;
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
};

std::string RandomSuffix() {
    unsigned char bytes[12];
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted; the loop retries until all 12
    // bytes are drawn, giving a 24-digit hex suffix.
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw TCliError("cannot draw random bytes for a mount record");
        got += size_t(n);
    }
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Reads a record through the folder's descriptor: a regular file of ours,
// not a link, of sensible size.
bool ReadRecord(int dirFd, const char* name, TMountRecord& r) {
    // O_NONBLOCK keeps a FIFO planted under a record name from blocking the open; the S_ISREG test
    // below then rejects it.
    TFd fd{::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd.Fd < 0) return false;
    struct stat st;
    if (::fstat(fd.Fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size > off_t(kMaxRecordBytes))
        return false;
    std::string text(kMaxRecordBytes, '\0');
    ssize_t n = ::read(fd.Fd, text.data(), text.size());
    if (n <= 0) return false;
    text.resize(size_t(n));
    std::istringstream in(text);
    std::string pid, start;
    // A record is six lines in the order WriteMountRecord writes them: pid, start time, mount
    // point, letter, drive name, disk file. A missing line makes the record unreadable.
    if (!std::getline(in, pid) || !std::getline(in, start) || !std::getline(in, r.MountPoint) ||
        !std::getline(in, r.Letter) || !std::getline(in, r.DriveName) || !std::getline(in, r.DiskFile))
        return false;
    char* end = nullptr;
    long long p = std::strtoll(pid.c_str(), &end, 10);
    // The whole line must be a number: "" and "12x" are both rejected, and so are pids 0 and 1.
    if (end == pid.c_str() || *end || p <= 1 || p > 0x3fffffff) return false;
    r.Pid = pid_t(p);
    r.StartTime = std::strtoull(start.c_str(), &end, 10);
    if (end == start.c_str() || *end) return false;
    // Only absolute mount points are accepted, matching the paths Absolute and the mount table
    // produce.
    return !r.MountPoint.empty() && r.MountPoint[0] == '/';
}

// Reads at most 4096 bytes in one read; an empty string stands for any failure.
std::string ReadSmallFile(const std::string& path) {
    TFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.Fd < 0) return {};
    std::string text(4096, '\0');
    ssize_t n = ::read(fd.Fd, text.data(), text.size());
    text.resize(n > 0 ? size_t(n) : 0);
    return text;
}

}  // namespace

std::string RegistryFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // For example, XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/qdisk.
    if (runtime && *runtime) return std::string(runtime) + "/qdisk";
    return HomeFolder() + "/.cache/qdisk";
}

void CheckRegistryFolder() { ::close(OpenRegistry()); }

unsigned long long ProcessStartTime(pid_t pid) {
    std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name (field 2) may hold spaces and parentheses: fields are
    // counted after its last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 1));
    std::string field;
    // After the ')', the stream begins at field 3. Twenty reads leave field 22, the start time, in
    // field. A short line gives 0, which never matches a valid record.
    for (int i = 3; i <= 22; ++i)
        if (!(in >> field)) return 0;
    return std::strtoull(field.c_str(), nullptr, 10);
}

bool VerifyMountRecord(const TMountRecord& r) {
    // A record with pid 0 or 1, or a zero start time, can never be verified.
    if (r.Pid <= 1 || r.StartTime == 0) return false;
    const std::string proc = "/proc/" + std::to_string(r.Pid);
    // A process of this user (real uid; /proc/PID itself belongs to root once
    // the process made itself non-dumpable)...
    std::string status = ReadSmallFile(proc + "/status");
    size_t uidAt = status.find("\nUid:");
    if (uidAt == std::string::npos) return false;
    // The first number on the Uid: line is the real uid.
    if (std::strtoul(status.c_str() + uidAt + 5, nullptr, 10) != ::getuid()) return false;
    // ...running qdisk, the very process that wrote the record (a reused
    // process number has another start time)...
    std::string comm = ReadSmallFile(proc + "/comm");
    if (comm != "qdisk\n") return false;
    std::string cmdline = ReadSmallFile(proc + "/cmdline");
    // cmdline separates arguments with NUL bytes, so this matches an argument that is exactly
    // "mount" and is not the first one.
    if (cmdline.find(std::string("\0mount\0", 7)) == std::string::npos) return false;
    if (ProcessStartTime(r.Pid) != r.StartTime) return false;
    // ...and the mount point is a FUSE drive of this user.
    const std::string owner = "user_id=" + std::to_string(::getuid());
    for (const auto& m : ReadMountInfo()) {
        if (m.MountPoint != r.MountPoint || m.Type != "fuse.qdisk") continue;
        // Commas are added at both ends so that user_id=1000 does not match user_id=10000 or a
        // prefix of another option.
        std::string options = "," + m.Options + ",";
        if (options.find("," + owner + ",") != std::string::npos) return true;
    }
    return false;
}

void WriteMountRecord(const TMountRecord& r) {
    // The record is line based, so a line break in any text field would shift the fields when it
    // is read back.
    for (const std::string* field : {&r.MountPoint, &r.Letter, &r.DriveName, &r.DiskFile})
        if (field->find('\n') != std::string::npos) throw TCliError("a mount record cannot hold a line break");
    TFd dir{OpenRegistry()};
    const std::string name = RecordName(r.MountPoint);
    // The temporary name does not end in .mount, so ReadMountRecords never lists a half-written
    // record.
    const std::string temp = ".new-" + RandomSuffix();
    TFd fd{::openat(dir.Fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (fd.Fd < 0) throw TCliError("cannot write the mount record: " + std::string(std::strerror(errno)));
    std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n", r.Pid, r.StartTime, r.MountPoint, r.Letter,
                                   r.DriveName, r.DiskFile);
    // fsync runs before the rename, so the name only ever points to a complete record.
    bool ok = ::write(fd.Fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd.Fd) == 0;
    if (!ok || ::renameat(dir.Fd, temp.c_str(), dir.Fd, name.c_str()) != 0) {
        // errno is saved before unlinkat can overwrite it.
        int err = errno;
        ::unlinkat(dir.Fd, temp.c_str(), 0);
        throw TCliError("cannot write the mount record: " + std::string(std::strerror(err)));
    }
}

void RemoveMountRecord(const std::string& mountPoint) {
    // Removal is best effort: a refused folder is not reported.
    try {
        TFd dir{OpenRegistry()};
        const std::string name = RecordName(mountPoint);
        TMountRecord r;
        // Only our own record: the process that serves the mount removes it.
        if (ReadRecord(dir.Fd, name.c_str(), r) && r.Pid == ::getpid()) ::unlinkat(dir.Fd, name.c_str(), 0);
    } catch (const TCliError&) {
        // A folder that is no longer private is left alone.
    }
}

std::vector<TMountRecord> ReadMountRecords() {
    std::vector<TMountRecord> records;
    TFd dir{OpenRegistry()};
    // fdopendir takes over the descriptor it is given, and closedir closes it. The duplicate keeps
    // dir.Fd open for openat and for TFd to close.
    int listFd = ::dup(dir.Fd);
    DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!d) {
        if (listFd >= 0) ::close(listFd);
        return records;
    }
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Keeps names longer than ".mount" that end in it; temporary .new- files and a bare
        // ".mount" are skipped.
        if (name.size() < 7 || name.compare(name.size() - 6, 6, ".mount") != 0) continue;
        TMountRecord r;
        if (!ReadRecord(dir.Fd, name.c_str(), r)) continue;
        // A record is deleted only when /proc reports its pid as missing. Any other access error
        // leaves it in place, and verification then decides.
        if (::access(("/proc/" + std::to_string(r.Pid)).c_str(), F_OK) != 0 && errno == ENOENT) {
            ::unlinkat(dir.Fd, name.c_str(), 0);  // its process is gone
            continue;
        }
        if (VerifyMountRecord(r)) records.push_back(r);
    }
    ::closedir(d);
    return records;
}

}  // namespace qd::cli
