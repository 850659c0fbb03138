#pragma once
// Opening a disk file for the command-line tool, with one clear message per
// way it can fail, and mapping the paths users type to paths of the drive.

#include <memory>
#include <string>

#include "container/Layout.h"
#include "container/NameRule.h"

namespace qd {
class TSingleFileSystem;
}

namespace qd::cli {

// Repair opens for writing too, in the engine's salvage mode: a damaged
// directory page loses only its own items, so the rest can be rebuilt.
enum class TAccess { Read, Write, Repair };

// Checks the password before anything else touches the file, so a wrong
// password changes nothing. Raises TCliError on every failure.
std::unique_ptr<TSingleFileSystem> OpenDisk(const std::string& diskFile, const std::string& password,
                                            TAccess access);

// A path the user typed ("a/b", "\a\b", "/a/b") as a path in the
// container (MapDrivePath), the drive root always as "\Data".
std::string DrivePath(const std::string& userPath);

}  // namespace qd::cli
