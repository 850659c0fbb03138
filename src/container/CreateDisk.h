#pragma once
// Making a new disk file: the container under the disk password, the
// settings file "\Config.ini" with the drive name and letter, and the empty
// folder "\Data" that the drive shows. Shared by the create dialog and the
// command-line tool.

#include <string>

namespace qd {

class TSingleFileSystem;

enum class TCreateDiskOutcome {
    Created,
    CreateError,   // the container itself could not be created
    ConfigError,   // the settings file or the data folder could not be written
};

// Writes "\Config.ini" holding settingsText and creates "\Data".
bool WriteInitialConfig(TSingleFileSystem& fs, const std::string& settingsText);

// Creates the disk file; on any failure removes whatever file is at fileName.
// errorMessage receives the cause when the container could not be created.
TCreateDiskOutcome CreateDiskFile(const std::string& fileName, const std::string& password,
                                  const std::string& driveName, const std::string& driveLetter,
                                  std::string* errorMessage = nullptr);

}  // namespace qd
