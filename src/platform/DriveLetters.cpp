/*
 * Maps drive letters to mount-point folders under the mount root. A letter counts as taken when
 * its folder, with symlinks resolved, equals one of the mount points currently listed. Free
 * letters are D to Z, and IsDriveLetterUsed checks a letter against such a list.
 */
#include "platform/DriveLetters.h"

#include "platform/MountInfo.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace qd {
namespace {

// An empty HOME counts as unset; the password entry is tried next, and /tmp is the last resort.
std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

std::string RealPathOrSame(const std::string& path) {
    char real[PATH_MAX];
    // realpath fails for a folder that does not exist yet; the path is then compared as given.
    return ::realpath(path.c_str(), real) ? std::string(real) : path;
}

}  // namespace

std::string MountRoot() {
    if (const char* root = std::getenv("QDISK_MOUNT_ROOT"); root && *root) return root;
    return HomeFolder() + "/QuorrelDisk";
}

std::string NormalizeDriveLetter(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t");
    // Only one non-blank character may remain: for " ef ", first is 1 and last is 2, so the result
    // is empty.
    if (last != first) return {};
    char c = text[first];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return {};
    return std::string(1, c);
}

std::string MountPointFor(const std::string& letter) {
    const std::string normal = NormalizeDriveLetter(letter);
    // Text that is not a single letter is used as it stands, so a path is still built from it.
    return MountRoot() + "/" + (normal.empty() ? letter : normal);
}

std::vector<std::string> MountedPaths() {
    std::vector<std::string> paths;
    for (auto& m : ReadMountInfo()) paths.push_back(std::move(m.MountPoint));
    return paths;
}

bool IsDriveLetterInUse(const std::string& letter) {
    std::string point = RealPathOrSame(MountPointFor(letter));
    auto mounted = MountedPaths();
    return std::find(mounted.begin(), mounted.end(), point) != mounted.end();
}

std::vector<std::string> GetFreeDriveLetters() {
    auto mounted = MountedPaths();
    std::vector<std::string> free;
    for (char c = 'D'; c <= 'Z'; ++c) {
        std::string point = RealPathOrSame(MountPointFor(std::string(1, c)));
        if (std::find(mounted.begin(), mounted.end(), point) == mounted.end())
            free.emplace_back(1, c);
    }
    return free;
}

bool IsDriveLetterUsed(std::string& letter, const std::vector<std::string>& freeLetters) {
    for (char& c : letter)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return std::find(freeLetters.begin(), freeLetters.end(), letter) == freeLetters.end();
}

bool IsDriveLetterUsed(std::string& letter) { return IsDriveLetterUsed(letter, GetFreeDriveLetters()); }

}  // namespace qd
