/*
 * Reads the process's mount table from /proc/self/mountinfo into one TMountEntry per well-formed
 * line, unescaping mount points and sources. A line with fewer than five leading fields is
 * skipped.
 */
#include "platform/MountInfo.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qd {
namespace {

// Undoes the octal escapes of mountinfo fields (\040 for a blank).
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash with at least three characters after it is read as a base-8 code, so "\040"
        // becomes a blank and i jumps past the three digits; a backslash closer to the end is
        // copied as it is.
        if (s[i] == '\\' && i + 3 < s.size()) {
            out += char(std::strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::vector<TMountEntry> ReadMountInfo() {
    std::vector<TMountEntry> mounts;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mountPoint, field;
        if (!(fields >> id >> parent >> devno >> root >> mountPoint)) continue;
        // Skips the mount options and any optional fields up to the lone "-"; the three fields
        // after it are type, source and super-block options.
        while (fields >> field && field != "-") {
        }
        TMountEntry entry;
        entry.MountPoint = Unescape(mountPoint);
        fields >> entry.Type >> entry.Source >> entry.Options;
        entry.Source = Unescape(entry.Source);
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

}  // namespace qd
