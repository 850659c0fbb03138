#include "app/support/AppHelpers.h"

#include "app/logic/DriveSettings.h"
#include "engine/SingleFileSystem.h"

namespace qd::test {

std::string ConfigText(const std::string& disk, const std::string& password) {
    TSingleFileSystem fs(disk, 0, password);
    return ReadConfigText(fs);
}

}  // namespace qd::test
