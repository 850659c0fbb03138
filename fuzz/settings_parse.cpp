// The settings text of a container ("\Config.ini"): any bytes parse into a
// name and a letter, and building the text again never fails.

#include <string>

#include "FuzzTarget.h"
#include "container/DriveSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const qd::TDriveSettings s = qd::ParseSettingsText(text);
    if (s.DriveName.size() > text.size() || s.DriveLetter.size() > text.size()) __builtin_trap();
    (void)qd::BuildSettingsText(s.DriveName, s.DriveLetter, true);
    return 0;
}
