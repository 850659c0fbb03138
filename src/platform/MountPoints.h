#pragma once
// What is going on at a mount point, seen from the process table and the
// mount table: which processes hold files open below a folder (their open
// descriptors and working folders under /proc), and whether a FUSE mount has
// lost its serving process ("dead": every access fails with ENOTCONN), with a
// way to detach such a mount. Only processes this user may inspect are seen.

#include <string>
#include <vector>

namespace qd {

// One process holding files below a folder.
struct TOpenFileHolder {
    int Pid = 0;
    std::string Program;  // its short name (/proc/PID/comm), "" when unknown
    int Count = 0;        // open descriptors and working folder at or below the folder
};

struct TOpenFiles {
    int Count = 0;  // the sum over Holders
    std::vector<TOpenFileHolder> Holders;
};

// Open descriptors (files, folders) and working folders at or below `folder`,
// by process, the calling process included. Only the folder's parent is
// resolved (realpath), so the file system mounted on the folder is not asked
// anything.
TOpenFiles FindOpenFilesBelow(const std::string& folder);
// Processes with `file` itself open (a disk file held by another program).
TOpenFiles FindOpenFile(const std::string& file);

// "bash (PID 12), vi (PID 40)"; "" when there is none.
std::string DescribeHolders(const TOpenFiles& files);
// "1 file is open" / "3 files are open".
std::string OpenFilesText(int count);

// True when `path` is a mount point whose file system no longer answers
// (stat fails with ENOTCONN or ECONNABORTED): a FUSE drive whose serving
// process died.
bool IsDeadMount(const std::string& path);
// Detaches a dead mount at `path` lazily (umount2 with MNT_DETACH, or the
// setuid helper fusermount3 -u -z when that is not allowed); true when
// there was one and it is gone now. A live mount is never touched.
bool DetachDeadMount(const std::string& path);

}  // namespace qd
