#pragma once
// Drive letters on this platform: a letter names the mount point
// <mount root>/<letter>, where the mount root is $QDISK_MOUNT_ROOT when set
// and ~/QuorrelDisk otherwise. A letter is in use while a file system is
// mounted on its mount point.

#include <string>
#include <vector>

namespace qd {

std::string MountRoot();
std::string MountPointFor(const std::string& letter);
// Mount points listed in /proc/self/mountinfo (unescaped).
std::vector<std::string> MountedPaths();
bool IsDriveLetterInUse(const std::string& letter);
// "D" to "Z" minus the letters in use; A, B and C are never offered.
std::vector<std::string> GetFreeDriveLetters();

}  // namespace qd
