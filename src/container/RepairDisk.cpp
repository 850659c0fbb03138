#include "container/RepairDisk.h"

#include "container/CreateDisk.h"
#include "container/DriveSettings.h"
#include "container/Layout.h"
#include "engine/SingleFileSystem.h"

namespace qd {
namespace {

constexpr const char* kCrLf = "\r\n";

}  // namespace

bool RestoreLayout(TSingleFileSystem& fs, std::string& log) {
    bool ok = true;
    if (fs.DirectoryExists(kConfigFileName)) {
        // A folder took the settings file's name: it keeps its contents
        // under another name, so nothing in it is lost.
        const std::string moved = std::string(kConfigFileName) + ".folder";
        ok = fs.RenameFile(kConfigFileName, moved) && ok;
        log += std::string("Folder \"") + kConfigFileName + "\" renamed to \"" + moved + "\"." + kCrLf;
    }
    if (!fs.FileExists(kConfigFileName)) {
        const int32_t item = fs.FileCreate(kConfigFileName);
        const int32_t h = item >= 0 ? fs.FileOpen(kConfigFileName, kOpenReadWrite) : -1;
        if (h >= 0) {
            const std::string text = BuildSettingsText(kDefaultDriveName, "", true);
            ok = fs.FileWrite(h, text.data(), int32_t(text.size())) == int32_t(text.size()) && ok;
            fs.FileClose(h);
        } else {
            ok = false;
        }
        log += std::string(kSettingsRecreatedLog) + kCrLf;
    }
    if (!fs.DirectoryExists(kDataFolder)) {
        ok = fs.CreateDir(kDataFolder) && ok;
        log += std::string(kDataRecreatedLog) + kCrLf;
    }
    return ok;
}

bool RepairDisk(TSingleFileSystem& fs, std::string& log) {
    // Items cut off from the root are put where the drive shows them.
    fs.RecoveryFolder = std::string(kDataFolder) + "\\Recovered";
    if (!fs.Repair(log, true)) return false;
    return RestoreLayout(fs, log);
}

}  // namespace qd
