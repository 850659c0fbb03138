#pragma once
// Checks qdisk makes before it asks anything: that the disk file named can
// be read (so a typo is reported before a password is typed), which mount
// point `qdisk unmount` means, and whether programs still use a drive.

#include <string>

namespace qd::cli {

// Raises TCliError when diskFile does not exist, is not a regular file or
// cannot be opened for reading.
void CheckDiskFileReadable(const std::string& diskFile);

// The mount point `qdisk unmount` acts on, as an absolute path. A target
// that names an existing folder (or a mount point) is that folder, even when
// it is one character long; otherwise a single letter is a drive letter.
// letterOption (--letter) names the letter explicitly; target and
// letterOption cannot both be given.
std::string ResolveUnmountTarget(const std::string& target, const std::string& letterOption);

// Raises TCliError, changing nothing, while files are open on the drive at
// mountPoint (naming how many and which programs hold them), unless force.
void CheckDriveNotBusy(const std::string& mountPoint, bool force);

// A dead mount (its serving process died) at mountPoint is detached, with a
// line on stderr; true when there was one.
bool RecoverDeadMount(const std::string& mountPoint);

}  // namespace qd::cli
