/*
 * Opens a disk file for a command in four stages, each with its own message: a stat for existence
 * and type, a trial open in the command's share mode, a password check against the header, then
 * the full engine open. An engine exception in the last stage is reported as damage, so lock,
 * permission and password failures stay distinct from it.
 */
#include "cli/DiskAccess.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "container/DriveSettings.h"
#include "cli/CliError.h"
#include "cli/FilePassword.h"
#include "engine/KeyRecord.h"
#include "engine/SingleFileSystem.h"
#include "platform/Exception.h"
#include "platform/File.h"

namespace qd::cli {

std::unique_ptr<TSingleFileSystem> OpenDisk(const std::string& diskFile, const std::string& password,
                                            TAccess access) {
    struct stat st;
    if (::stat(diskFile.c_str(), &st) != 0) {
        if (errno == EACCES) throw TCliError("permission denied: " + diskFile);
        throw TCliError("no such disk file: " + diskFile);
    }
    if (!S_ISREG(st.st_mode)) throw TCliError("not a disk file: " + diskFile);
    {
        TPlatformFile probe;
        // Opened as the command will use it, so a read-only or foreign disk
        // file is reported as such and not later as damaged.
        const bool writes = access != TAccess::Read;
        // Writing commands ask for an exclusive share, so another holder shows up as EWOULDBLOCK;
        // the probe closes at the end of this block, before the engine opens the file.
        if (!probe.Open(diskFile, !writes, writes ? TShareMode::Exclusive : TShareMode::Shared, false)) {
            if (errno == EWOULDBLOCK) throw TCliError("the disk file is in use by another program: " + diskFile);
            if (errno == EACCES || errno == EPERM || errno == EROFS)
                throw TCliError("permission denied: " + diskFile);
            throw TCliError("cannot open " + diskFile + ": " + std::strerror(errno));
        }
    }
    bool passwordOk;
    try {
        // An exception here means the header could not be read, which is kept apart from a false
        // result for a wrong password.
        passwordOk = CheckPassword(diskFile, password, TStorageEnv::Default(),
                                   access == TAccess::Repair ? TOpenPurpose::Salvage : TOpenPurpose::Use);
    } catch (const Exception&) {
        throw TCliError("not a disk file, or its header is damaged: " + diskFile);
    }
    if (!passwordOk) throw TCliError("wrong password for " + diskFile);
    try {
        auto fs = std::make_unique<TSingleFileSystem>(
            diskFile, access == TAccess::Read ? kOpenReadShared : kOpenExclusive, password, "", "", 0,
            TStorageEnv::Default(), access == TAccess::Repair ? TOpenPurpose::Salvage : TOpenPurpose::Use);
        // Files with a password of their own ask the --file-password-file
        // source or the terminal.
        AttachFilePasswords(*fs);
        return fs;
    } catch (const Exception& e) {
        // Any exception from the engine open or from attaching file passwords ends here as a
        // damage message.
        throw TCliError("the disk file " + diskFile + " is damaged (" + e.what() + "); repair it");
    }
}

std::string DrivePath(const std::string& userPath) {
    const std::string path = MapDrivePath(userPath);
    // Only the root loses its trailing backslash; every other mapped path is returned unchanged.
    return path == std::string(kDataFolder) + '\\' ? std::string(kDataFolder) : path;
}

}  // namespace qd::cli
