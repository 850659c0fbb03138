#pragma once
// Where the drive lives inside a container. The container root holds the
// settings file "\Config.ini" and the folder "\Data"; the drive shows only
// what is inside "\Data". Every drive path ("a/b", "\a\b", "/a/b") maps to a
// container path under "\Data": separators become "\", empty and "."
// segments go, and ".." never climbs above the drive root, so no drive path
// can name the settings file or anything else outside "\Data".

#include <string>
#include <string_view>

namespace qd {

inline constexpr const char* kDataFolder = "\\Data";
inline constexpr const char* kConfigFileName = "\\Config.ini";

// A drive path as a container path: "" is "\Data", any other spelling of
// the drive root "\Data\".
std::string MapDrivePath(std::string_view drivePath);
// The last segment of a container path; empty for the drive root.
std::string LastSegment(const std::string& containerPath);
// Joins a container folder path and a name.
std::string JoinContainerPath(const std::string& folder, const std::string& name);

}  // namespace qd
