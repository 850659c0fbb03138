#include "platform/DriveLetters.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace qd {
namespace {

std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            out += char(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

std::string RealPathOrSame(const std::string& path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) ? std::string(real) : path;
}

}  // namespace

std::string MountRoot() {
    if (const char* root = std::getenv("QDISK_MOUNT_ROOT"); root && *root) return root;
    return HomeFolder() + "/QuorrelDisk";
}

std::string MountPointFor(const std::string& letter) { return MountRoot() + "/" + letter; }

std::vector<std::string> MountedPaths() {
    std::vector<std::string> paths;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mountPoint;
        if (fields >> id >> parent >> devno >> root >> mountPoint) paths.push_back(Unescape(mountPoint));
    }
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

}  // namespace qd
