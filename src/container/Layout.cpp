#include "container/Layout.h"

#include <vector>

namespace qd {

// Splits on either separator and keeps a stack of segments. Empty and "." segments are dropped,
// and ".." pops a segment, but only if there is one. The survivors are then joined under "\Data".
std::string MapDrivePath(std::string_view drivePath) {
    std::vector<std::string_view> kept;
    size_t start = 0;
    // Handles the segment from start up to end, then moves start past the separator. For example,
    // "a/../../b/" gives a, .., .., b and an empty segment, which leaves {b} and the path
    // "\Data\b".
    auto take = [&](size_t end) {
        const std::string_view seg = drivePath.substr(start, end - start);
        if (seg == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!seg.empty() && seg != ".") {
            kept.push_back(seg);
        }
        start = end + 1;
    };
    for (size_t i = 0; i < drivePath.size(); ++i)
        if (drivePath[i] == '/' || drivePath[i] == '\\') take(i);
    take(drivePath.size());
    std::string path = kDataFolder;
    for (const std::string_view seg : kept) {
        path += '\\';
        path += seg;
    }
    // Any non-empty spelling of the drive root names the data folder with
    // its separator ("\Data\"); an empty path names the folder itself.
    if (kept.empty() && !drivePath.empty()) path += '\\';
    return path;
}

std::string LastSegment(const std::string& containerPath) {
    // For example, "\Data" and "\Data\" both give an empty string, and "\Data\a\b" gives "b".
    if (containerPath == kDataFolder) return {};
    const size_t cut = containerPath.find_last_of('\\');
    return cut == std::string::npos ? containerPath : containerPath.substr(cut + 1);
}

std::string JoinContainerPath(const std::string& folder, const std::string& name) {
    // No separator is stripped and no name is checked, so callers must pass a folder without a
    // trailing "\" and a name for which IsPathSegment holds.
    return folder + "\\" + name;
}

}  // namespace qd
