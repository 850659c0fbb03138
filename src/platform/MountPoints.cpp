/*
 * Finds which processes hold something open at or below a folder, or hold one file, by walking
 * /proc. Scan reads each process's cwd link and every fd link and counts the targets a matcher
 * accepts. The two Find functions differ only in that matcher, built from a path resolved once
 * before the walk. DescribeHolders and OpenFilesText turn a result into message text. IsDeadMount
 * spots a mount whose stat fails with ENOTCONN or ECONNABORTED; DetachDeadMount unmounts it
 * lazily, first directly and then through fusermount3, and judges success by checking again.
 */
#include "platform/MountPoints.h"

#include <dirent.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace qd {
namespace {

std::string Resolved(const std::string& path) {
    char real[PATH_MAX];
    // When realpath fails (a missing file, for one), the path is returned unchanged.
    return ::realpath(path.c_str(), real) ? std::string(real) : path;
}

// The folder's parent resolved, its own name kept: a mount point is named
// without a request to the file system mounted there (whose server may be
// busy, or gone).
std::string ResolvedKeepingLast(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t cut = trimmed.find_last_of('/');
    // Traced: "/mnt/q/" trims to "/mnt/q" and becomes resolved("/mnt") + "/q"; "/q" becomes "" +
    // "/q"; "/" stays "/"; a bare "q" hangs off the resolved working folder.
    if (cut == std::string::npos) return Resolved(".") + "/" + trimmed;
    const std::string parent = cut == 0 ? "/" : trimmed.substr(0, cut);
    const std::string resolved = Resolved(parent);
    return (resolved == "/" ? "" : resolved) + trimmed.substr(cut);
}

std::string LinkTarget(const std::string& link) {
    char buffer[PATH_MAX];
    // readlink writes no terminating NUL, so the length it returns builds the string; a failed
    // read (process gone, no permission) gives "", which both matchers reject.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

std::string ProgramName(const std::string& procDir) {
    std::ifstream in(procDir + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Scans every process: `matches` decides for each link target (descriptor
// or working folder) whether it counts.
template <class Match>
TOpenFiles Scan(const Match& matches) {
    TOpenFiles result;
    DIR* proc = ::opendir("/proc");
    if (!proc) return result;
    while (const dirent* e = ::readdir(proc)) {
        const std::string name = e->d_name;
        // Only all-digit entries of /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string dir = "/proc/" + name;
        int count = matches(LinkTarget(dir + "/cwd")) ? 1 : 0;
        if (DIR* fds = ::opendir((dir + "/fd").c_str())) {
            while (const dirent* f = ::readdir(fds)) {
                // Skips "." and "..".
                if (f->d_name[0] == '.') continue;
                if (matches(LinkTarget(dir + "/fd/" + f->d_name))) ++count;
            }
            ::closedir(fds);
        }
        // Processes with nothing matching are left out of Holders.
        if (count == 0) continue;
        result.Count += count;
        result.Holders.push_back({std::atoi(name.c_str()), ProgramName(dir), count});
    }
    ::closedir(proc);
    return result;
}

}  // namespace

TOpenFiles FindOpenFilesBelow(const std::string& folder) {
    const std::string root = ResolvedKeepingLast(folder);
    return Scan([&root](const std::string& target) {
        if (target.empty()) return false;
        if (target == root) return true;
        // The trailing slash keeps "/mnt/q" from matching "/mnt/qx"; a root of "/" is used as it
        // is, so every absolute target matches.
        const std::string prefix = root == "/" ? root : root + "/";
        return target.compare(0, prefix.size(), prefix) == 0;
    });
}

TOpenFiles FindOpenFile(const std::string& file) {
    const std::string path = Resolved(file);
    return Scan([&path](const std::string& target) { return !target.empty() && target == path; });
}

std::string DescribeHolders(const TOpenFiles& files) {
    std::string text;
    for (const auto& h : files.Holders) {
        if (!text.empty()) text += ", ";
        text += (h.Program.empty() ? std::string("a program") : h.Program) + " (PID " + std::to_string(h.Pid) + ")";
    }
    return text;
}

std::string OpenFilesText(int count) {
    return count == 1 ? "1 file is open" : std::to_string(count) + " files are open";
}

bool IsDeadMount(const std::string& path) {
    struct stat st;
    // errno is only read after stat has failed, so it belongs to that call.
    return ::stat(path.c_str(), &st) != 0 && (errno == ENOTCONN || errno == ECONNABORTED);
}

bool DetachDeadMount(const std::string& path) {
    if (!IsDeadMount(path)) return false;
    // The spawn's own result is not checked; whether the mount is gone is decided by the second
    // IsDeadMount below.
    if (::umount2(path.c_str(), MNT_DETACH) != 0) {
        // Not allowed (not root): the setuid helper unmounts for the user.
        const char* argv[] = {"fusermount3", "-u", "-q", "-z", "--", path.c_str(), nullptr};
        pid_t pid;
        if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    return !IsDeadMount(path);
}

}  // namespace qd
