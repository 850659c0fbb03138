#pragma once
// Drive letters on this platform: a letter names the mount point
// <mount root>/<letter>, where the mount root is $QDISK_MOUNT_ROOT when set
// and ~/QuorrelDisk otherwise. A letter is in use while a file system is
// mounted on its mount point. A letter is always one upper-case letter A to
// Z: every letter a user types or a disk file stores goes through
// NormalizeDriveLetter before it names a folder, is stored or is compared.

#include <string>
#include <vector>

namespace qd {

// "e", " E " -> "E"; anything that is not one letter ("ef", "", "4") -> "".
std::string NormalizeDriveLetter(const std::string& text);

std::string MountRoot();
// <mount root>/<the normalised letter>.
std::string MountPointFor(const std::string& letter);
// Mount points listed in /proc/self/mountinfo (unescaped).
std::vector<std::string> MountedPaths();
bool IsDriveLetterInUse(const std::string& letter);
// "D" to "Z" minus the letters in use; A, B and C are never offered.
std::vector<std::string> GetFreeDriveLetters();

// Upper-cases the ASCII letters a to z of `letter` in place; true when no
// entry of freeLetters equals the result exactly (so "C", "" and "DE" are
// always in use).
bool IsDriveLetterUsed(std::string& letter, const std::vector<std::string>& freeLetters);
// The same against the letters that are free right now (GetFreeDriveLetters).
bool IsDriveLetterUsed(std::string& letter);

}  // namespace qd
