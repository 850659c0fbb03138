#pragma once
// The mounts of this process's mount namespace, from /proc/self/mountinfo.

#include <string>
#include <vector>

namespace qd {

struct TMountEntry {
    std::string MountPoint;  // unescaped
    std::string Type;        // file-system type, e.g. "ext4", "fuse.qdisk"
    std::string Source;      // mount source, e.g. the drive name of a FUSE mount
    std::string Options;     // super-block options, e.g. "rw,user_id=0,group_id=0"
};

std::vector<TMountEntry> ReadMountInfo();

}  // namespace qd
