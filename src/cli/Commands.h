#pragma once
// The commands of qdisk. Each raises TCliError (or lets an engine exception
// through) on failure; main turns that into one line on stderr.

#include <string>

#include <vector>

#include "cli/PasswordSource.h"

namespace qd::cli {

struct TCreateOptions {
    std::string DiskFile;
    std::string DriveName;
    std::string DriveLetter;  // empty: the first free letter
    bool Force = false;
};

void CmdCreate(const TCreateOptions& options, const TPasswordOptions& password);
void CmdInfo(const std::string& disk, const TPasswordOptions& password);
void CmdList(const std::string& disk, const std::string& path, bool longFormat, bool recursive,
             const TPasswordOptions& password);
// Symbolic links are skipped with a notice unless dereference (-L) is set.
void CmdPut(const std::string& disk, const std::vector<std::string>& sources, const std::string& dest,
            bool dereference, const TPasswordOptions& password);
void CmdGet(const std::string& disk, const std::vector<std::string>& sources, const std::string& dest,
            const TPasswordOptions& password);
void CmdCat(const std::string& disk, const std::string& path, const TPasswordOptions& password);
void CmdMkdir(const std::string& disk, const std::string& path, bool parents,
              const TPasswordOptions& password);
void CmdRemove(const std::string& disk, const std::string& path, bool recursive,
               const TPasswordOptions& password);
void CmdMove(const std::string& disk, const std::string& from, const std::string& to,
             const TPasswordOptions& password);

void CmdRepair(const std::string& disk, const TPasswordOptions& password);
void CmdChangePassword(const std::string& disk, const TPasswordOptions& password,
                       const std::string& newPasswordFile);
// Prints the settings; with a name or letter given, stores them.
void CmdSettings(const std::string& disk, const std::string* driveName, const std::string* driveLetter,
                 const TPasswordOptions& password);

// Serves the disk as a drive at its letter's mount point (or mountPoint);
// returns once the drive is ready unless foreground is set.
// options: the mount's -o text, one access-time rule ("noatime", "relatime",
// the default, or "strictatime").
void CmdMount(const std::string& disk, const std::string& mountPoint, const std::string& letter,
              bool foreground, const TPasswordOptions& password, const std::string& options = "");
// Returns when the drive is gone and its container closed.
void CmdUnmount(const std::string& mountPointOrLetter);
void CmdListMounts();

}  // namespace qd::cli
