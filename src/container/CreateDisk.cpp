/*
 * Makes a new container and leaves nothing behind on failure. It refuses when an existing file at
 * the path cannot be opened exclusively. Otherwise it creates the container under the password,
 * writes the settings text and the data folder through WriteInitialConfig, flushes, and deletes
 * the file at the path if any step failed.
 */
#include "container/CreateDisk.h"

#include <exception>
#include <memory>

#include "container/DriveSettings.h"
#include "engine/PageFileManager.h"
#include "engine/SingleFileSystem.h"
#include "platform/File.h"

namespace qd {

// Each step runs only after the one before it succeeded. The handle is closed whether or not the
// write or the folder creation failed.
bool WriteInitialConfig(TSingleFileSystem& fs, const std::string& settingsText) {
    bool ok = fs.FileCreate(kConfigFileName) >= 0;
    int32_t h = -1;
    if (ok) {
        h = fs.FileOpen(kConfigFileName, kOpenReadWrite);
        ok = h >= 0;
    }
    // A short write counts as a failure.
    if (ok) ok = fs.FileWrite(h, settingsText.data(), int32_t(settingsText.size())) ==
                 int32_t(settingsText.size());
    if (ok) ok = fs.CreateDir(kDataFolder);
    if (h >= 0) fs.FileClose(h);
    return ok;
}

TCreateDiskOutcome CreateDiskFile(const std::string& fileName, const std::string& password,
                                  const std::string& driveName, const std::string& driveLetter,
                                  std::string* errorMessage) {
    if (FileExists(fileName)) {
        // A disk file that is connected (held open by another process) is
        // neither replaced nor removed.
        TPlatformFile probe;
        // A failed exclusive open is taken to mean the file is in use, and the function returns
        // before the file is deleted.
        if (!probe.Open(fileName, true, TShareMode::Exclusive, false)) {
            if (errorMessage) *errorMessage = "The file " + fileName + " is in use.";
            return TCreateDiskOutcome::CreateError;
        }
    }
    TCreateDiskOutcome outcome = TCreateDiskOutcome::Created;
    try {
        // The file system lives only inside the try block, so it is destroyed before the delete
        // that follows.
        auto fs = std::make_unique<TSingleFileSystem>(fileName, kModeCreate, password, "", "", 0);
        if (!WriteInitialConfig(*fs, BuildSettingsText(driveName, driveLetter, false)))
            outcome = TCreateDiskOutcome::ConfigError;
        fs->Flush();
    } catch (const std::exception& e) {
        if (errorMessage) *errorMessage = e.what();
        outcome = TCreateDiskOutcome::CreateError;
    }
    // Deletes on both ConfigError and CreateError. This includes a file that was already at
    // fileName before the call.
    if (outcome != TCreateDiskOutcome::Created && FileExists(fileName)) DeleteFileName(fileName);
    return outcome;
}

}  // namespace qd
