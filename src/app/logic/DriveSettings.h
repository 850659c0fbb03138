#pragma once
// The settings text kept as "\Config.ini" in each container's root: the
// drive name, CR LF, the drive letter. Lines end at CR, LF or CR LF when
// read; a zero byte ends the text; at most the first 1000 bytes are read.

#include <string>

namespace qd {

class TSingleFileSystem;

constexpr const char* kConfigFileName = "\\Config.ini";
constexpr const char* kDataFolder = "\\Data";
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

// The first bytes (at most 1000) of "\Config.ini"; empty when it cannot be read.
std::string ReadConfigText(TSingleFileSystem& fs);
// Overwrites the start of the existing "\Config.ini" (never shortening it);
// false when the file cannot be opened or positioned.
bool WriteConfigText(TSingleFileSystem& fs, const std::string& text);

}  // namespace qd
