/*
 * Runs the checks done before mounting and unmounting. It confirms that a disk file exists and can
 * be opened for reading. It turns an unmount argument (a folder, a relative path or a drive
 * letter) into an absolute mount point. It refuses to unmount a drive with open files unless
 * forced, and it detaches mounts whose drive process has ended.
 */
#include "cli/Preflight.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <iostream>

#include "cli/CliError.h"
#include "platform/DriveLetters.h"
#include "platform/MountInfo.h"
#include "platform/MountPoints.h"

namespace qd::cli {
namespace {

std::string Absolute(const std::string& path) {
    char real[PATH_MAX];
    // A dead mount point cannot be resolved; it is taken as written.
    if (::realpath(path.c_str(), real)) return real;
    // An absolute path that cannot be resolved is kept as given; a relative one is joined to the
    // working folder, so "m" in /home/u becomes /home/u/m.
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

bool IsMountPoint(const std::string& absolute) {
    // Matches exact path strings, so the argument must already be absolute.
    for (const auto& m : ReadMountInfo())
        if (m.MountPoint == absolute) return true;
    return false;
}

}  // namespace

void CheckDiskFileReadable(const std::string& diskFile) {
    struct stat st;
    if (::stat(diskFile.c_str(), &st) != 0) {
        if (errno == ENOENT) throw TCliError("no such disk file: " + diskFile);
        if (errno == EACCES) throw TCliError("permission denied: " + diskFile);
        throw TCliError("cannot read the disk file " + diskFile + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) throw TCliError("not a disk file: " + diskFile + " is a folder");
    // stat can succeed on a file the user may not read, so opening the file is the real test of
    // read permission.
    const int fd = ::open(diskFile.c_str(), O_RDONLY | O_CLOEXEC);
    // A disk file the user may not read is said to be so, never damaged.
    if (fd < 0 && (errno == EACCES || errno == EPERM)) throw TCliError("permission denied: " + diskFile);
    if (fd < 0) throw TCliError("cannot read the disk file " + diskFile + ": " + std::strerror(errno));
    ::close(fd);
}

std::string ResolveUnmountTarget(const std::string& target, const std::string& letterOption) {
    if (!target.empty() && !letterOption.empty())
        throw TCliError("give either a mount point or --letter, not both");
    if (!letterOption.empty()) {
        const std::string letter = NormalizeDriveLetter(letterOption);
        if (letter.empty()) throw TCliError("\"" + letterOption + "\" is not a drive letter");
        return Absolute(MountPointFor(letter));
    }
    if (target.empty()) throw TCliError("give the mount point (a folder) or --letter L");
    // A folder of that name wins over the letter: `qdisk unmount m` in the
    // folder that holds the mount point m unmounts that very folder.
    struct stat st;
    const std::string absolute = Absolute(target);
    // When stat fails, as it can on a dead mount, the mount table decides whether the path is a
    // mount point.
    const bool folder = ::stat(target.c_str(), &st) == 0 ? S_ISDIR(st.st_mode) : IsMountPoint(absolute);
    if (folder) return absolute;
    const std::string letter = NormalizeDriveLetter(target);
    // Only a single character can mean a drive letter. A name such as "mm" that is not a folder is
    // returned as a path.
    if (!letter.empty() && target.size() == 1) return Absolute(MountPointFor(letter));
    return absolute;
}

void CheckDriveNotBusy(const std::string& mountPoint, bool force) {
    // A dead mount is not scanned for open files.
    if (force || IsDeadMount(mountPoint)) return;
    const TOpenFiles open = FindOpenFilesBelow(mountPoint);
    if (open.Count == 0) return;
    const std::string holders = DescribeHolders(open);
    throw TCliError("the drive at " + mountPoint + " is busy: " + OpenFilesText(open.Count) + " on it" +
                    (holders.empty() ? "" : " (" + holders + ")") +
                    "; close them first, or use --force to cut them off");
}

bool RecoverDeadMount(const std::string& mountPoint) {
    // Returns false when there is no dead mount. Returns true after detaching one and noting it on
    // stderr. Throws when the detach fails.
    if (!IsDeadMount(mountPoint)) return false;
    if (!DetachDeadMount(mountPoint))
        throw TCliError("a dead mount at " + mountPoint + " (its drive process ended) could not be detached");
    std::cerr << "qdisk: detached a dead mount at " << mountPoint << " left by a drive process that ended\n";
    return true;
}

}  // namespace qd::cli
