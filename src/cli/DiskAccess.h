#pragma once
// Opening a disk file for the command-line tool, with one clear message per
// way it can fail, and mapping the paths users type to paths of the drive.

#include <memory>
#include <string>

namespace qd {
class TSingleFileSystem;
}

namespace qd::cli {

enum class TAccess { Read, Write };

// Checks the password before anything else touches the file, so a wrong
// password changes nothing. Raises TCliError on every failure.
std::unique_ptr<TSingleFileSystem> OpenDisk(const std::string& diskFile, const std::string& password,
                                            TAccess access);

// A path of the drive ("a/b", "\a\b", "/a/b") as a path in the container:
// under "\Data", "." and empty segments dropped, ".." never above the drive.
std::string DrivePath(const std::string& userPath);
// The last segment of a drive path; empty for the drive root.
std::string LastSegment(const std::string& containerPath);
// Joins a container folder path and a name.
std::string JoinContainerPath(const std::string& folder, const std::string& name);

// Whether a name can be stored as one item: not empty, not "." or "..", at
// most 255 bytes, none of \ / : * ? " < > | and no control characters.
bool IsStorableName(const std::string& name);

}  // namespace qd::cli
