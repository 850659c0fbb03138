#pragma once
// Where each live item of a container goes when the container is rebuilt.
// Items are placed by item number, never by resolving stored names as paths:
//  - every folder comes before what it holds, so a folder always exists by
//    the time its items are made;
//  - an item whose parent chain does not reach the root through live folders
//    (a cycle, a parent that is deleted, missing or a file) starts a subtree
//    under the recovery folder;
//  - a name that cannot be one path segment (empty, ".", "..", holding "\"
//    or "/") is replaced, and two items of one folder whose names compare
//    equal are kept apart by renaming the later one.
// Every such move and rename is logged. The walk visits each item once, so
// it ends on any directory, however damaged.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/FileRec.h"

namespace qd {

struct TRepairPlacement {
    int32_t Item = -1;       // the item of the old container; -1 for the recovery folder itself
    std::string Path;        // its path in the rebuilt container
    bool IsDirectory = false;
};

// items: the directory's slots (deleted ones included). recoveryFolder: a
// path such as "\Data\Recovered"; made (as the first placement) only when
// something needs it. log receives one CR LF-ended line per move or rename.
std::vector<TRepairPlacement> PlanRepair(const std::vector<FileRec>& items, const std::string& recoveryFolder,
                                         std::string& log);

}  // namespace qd
