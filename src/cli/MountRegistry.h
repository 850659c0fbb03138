#pragma once
// Which disks qdisk has mounted: one small record per mounted drive in a
// folder private to the user ($XDG_RUNTIME_DIR/qdisk, else /tmp/qdisk-UID),
// written by the process serving the drive and removed when it ends.

#include <string>
#include <sys/types.h>
#include <vector>

namespace qd::cli {

struct TMountRecord {
    pid_t Pid = 0;
    std::string MountPoint;
    std::string Letter;
    std::string DriveName;
    std::string DiskFile;
};

std::string RegistryFolder();
void WriteMountRecord(const TMountRecord& record);
void RemoveMountRecord(const std::string& mountPoint);
// Records whose serving process is still alive (stale ones are removed).
std::vector<TMountRecord> ReadMountRecords();

}  // namespace qd::cli
