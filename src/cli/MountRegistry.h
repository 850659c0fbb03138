#pragma once
// Which disks qdisk has mounted: one small record per mounted drive, written
// by the process serving the drive and removed when it ends.
//
// The records live in a folder private to the user: $XDG_RUNTIME_DIR/qdisk,
// else ~/.cache/qdisk. The folder is made with mode 0700 and checked with
// lstat before every use (a folder, not a link, owned by the user, mode
// exactly 0700); any other folder is refused with TCliError. Records are
// written to a new temporary file of unpredictable name (O_CREAT|O_EXCL|
// O_NOFOLLOW) and renamed into place, so a planted link is never written
// through. A record is trusted only once verified: its process is alive, is
// a qdisk of this user started at the recorded time, and its mount point is a
// FUSE mount of this user in the mount table.

#include <string>
#include <sys/types.h>
#include <vector>

namespace qd::cli {

struct TMountRecord {
    pid_t Pid = 0;
    unsigned long long StartTime = 0;  // the process's start time (field 22 of /proc/PID/stat)
    std::string MountPoint;
    std::string Letter;
    std::string DriveName;
    std::string DiskFile;
};

// The folder's path (not checked).
std::string RegistryFolder();
// Creates the folder if missing and checks it; raises TCliError when it is
// not private to the user.
void CheckRegistryFolder();
// Start time of a live process; 0 when it cannot be read.
unsigned long long ProcessStartTime(pid_t pid);

// Raises TCliError when the folder is refused or the record cannot be written.
void WriteMountRecord(const TMountRecord& record);
void RemoveMountRecord(const std::string& mountPoint);
// Records that could be verified (see above). Records of processes that are
// gone are removed; records that are unreadable, forged or of another process
// are ignored and left alone. Raises TCliError when the folder is refused.
std::vector<TMountRecord> ReadMountRecords();
// Whether the record's process really serves its mount point.
bool VerifyMountRecord(const TMountRecord& record);

}  // namespace qd::cli
