#pragma once
// The settings text kept as "\Config.ini" in each container's root: the
// drive name, CR LF, the drive letter. Lines end at CR, LF or CR LF when
// read; a zero byte ends the text; at most the first 1000 bytes are read.

#include <string>

#include "container/Layout.h"

namespace qd {

class TSingleFileSystem;

constexpr const char* kDefaultDriveName = "Quorrel Disk";
constexpr int kConfigReadLimit = 1000;

struct TDriveSettings {
    std::string DriveName;
    std::string DriveLetter;
};

// name CR LF letter, plus CR LF when finalLineBreak is set.
std::string BuildSettingsText(const std::string& driveName, const std::string& driveLetter,
                              bool finalLineBreak);
TDriveSettings ParseSettingsText(const std::string& text);

// The first bytes (at most 1000) of "\Config.ini"; empty when it cannot be
// read or a page of it fails its check. The one reader of the settings file:
// the drive session calls it under its lock.
std::string ReadConfigText(TSingleFileSystem& fs);
// Overwrites the start of the existing "\Config.ini" (never shortening it);
// false when the file cannot be opened or positioned or the text was not
// written whole. The one writer of the settings file.
bool WriteConfigText(TSingleFileSystem& fs, const std::string& text);

}  // namespace qd
