#pragma once
// The shell's one connection record: the disk file chosen last, the password
// entered for it, and the drive letter and name in use. Lives as long as the
// main window; the password is wiped when it goes.

#include <string>

#include "engine/KeyRecord.h"

namespace qd {

struct TGlobalCtx {
    std::string DiskFileName;
    std::string DiskPassword;
    std::string DriveLetter;
    std::string DriveName;
    ~TGlobalCtx() { WipeString(DiskPassword); }
};

}  // namespace qd
