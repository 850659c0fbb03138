#pragma once
// Repair of a disk file as the tools offer it: the engine's strict rebuild,
// then the layout the drive needs put back when the damage took it: the
// settings file "\Config.ini" (recreated with the default drive name and no
// letter) and the folder "\Data". Everything put back is logged, so a
// repair that changed anything never reads as "no problems found".

#include <string>

namespace qd {

class TSingleFileSystem;

// The line logged when the settings file had to be made anew.
inline constexpr const char* kSettingsRecreatedLog =
    "Settings file \"\\Config.ini\" was lost and is recreated with default settings; set the drive letter again.";
inline constexpr const char* kDataRecreatedLog = "Folder \"\\Data\" was lost and is recreated empty.";

// Repairs fs (the engine's strict mode) and restores the layout. False when
// the rebuild failed (log says why); the layout is then left as it was.
bool RepairDisk(TSingleFileSystem& fs, std::string& log);

// Restores a missing settings file or data folder in an open container;
// appends a line to log for each. False when one could not be made.
bool RestoreLayout(TSingleFileSystem& fs, std::string& log);

}  // namespace qd
