// qdisk: create and use Quorrel Disk files from the command line, without
// connecting them as a drive.

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <csignal>
#include <iostream>

#include "container/DriveSettings.h"
#include "cli/CliError.h"
#include "cli/Commands.h"
#include "cli/FilePassword.h"
#include "cli/Preflight.h"

using namespace qd::cli;

namespace {

// Binds both password sources of one subcommand to the shared TPasswordOptions. The excludes link
// makes CLI11 reject a command line that gives both.
void AddPasswordOptions(CLI::App* cmd, TPasswordOptions& password) {
    auto* file = cmd->add_option("--password-file", password.File,
                                 "Read the disk password from the first line of FILE")
                     ->type_name("FILE");
    auto* in = cmd->add_flag("--password-stdin", password.Stdin,
                             "Read the disk password from the first line of standard input");
    file->excludes(in);
    cmd->footer("Without --password-file or --password-stdin the password is asked on the terminal.");
}

}  // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a closed pipe (as in `qdisk cat ... | head`) fails as a
    // write error that reaches the catch below, instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"qdisk - create and use Quorrel Disk files (encrypted containers) from the command line.\n"
                 "Paths inside a disk file are paths of its drive; / and \\ both separate folders."};
    app.name("qdisk");
    // The one project version (CMake's project() VERSION).
    app.set_version_flag("--version", std::string("qdisk ") + QD_VERSION);
    app.set_help_all_flag("--help-all", "Print this help and the help of every command");
    std::string filePasswordFile;
    // Every command that takes --file-password-file writes to the same filePasswordFile. This is
    // enough because only one subcommand runs per invocation.
    auto addFilePasswordOption = [&filePasswordFile](CLI::App* cmd) {
        cmd->add_option("--file-password-file", filePasswordFile,
                        "Read the password of files that have a password of their own from the first line of "
                        "FILE (else it is asked on the terminal when there is one)")
            ->type_name("FILE");
    };
    // CLI11 takes a positive count as both minimum and maximum, so exactly one subcommand must be
    // given. The if-chain below relies on that.
    app.require_subcommand(1);

    // These variables are shared by all subcommands, since only the chosen one fills them. For
    // example, disk is the DISK of whichever command ran.
    TPasswordOptions password;
    TCreateOptions create;
    // The default is set before parsing, so --drive-name replaces it only when given.
    create.DriveName = qd::kDefaultDriveName;
    std::string disk, path, dest, from, to;
    std::vector<std::string> sources;
    bool longFormat = false, recursive = false, parents = false;

    auto* cCreate = app.add_subcommand("create", "Create a new disk file under a password");
    cCreate->add_option("DISK", create.DiskFile, "The disk file to create (.dsk)")->required();
    cCreate->add_option("--drive-name", create.DriveName, "Name of the drive (default: Quorrel Disk)");
    cCreate->add_option("--drive-letter", create.DriveLetter,
                        "Drive letter D to Z (default: the first free letter)");
    cCreate->add_flag("--force", create.Force, "Replace an existing file");
    AddPasswordOptions(cCreate, password);

    auto* cInfo = app.add_subcommand("info", "Show page size, size, encryption, counts, drive name and letter");
    cInfo->add_option("DISK", disk, "The disk file")->required();
    AddPasswordOptions(cInfo, password);

    auto* cLs = app.add_subcommand("ls", "List a folder of the drive");
    cLs->add_option("DISK", disk, "The disk file")->required();
    cLs->add_option("PATH", path, "Folder or file of the drive (default: the root)");
    cLs->add_flag("-l,--long", longFormat, "Show type, size and modification time");
    cLs->add_flag("-R,--recursive", recursive, "List sub-folders too");
    AddPasswordOptions(cLs, password);

    auto* cPut = app.add_subcommand("put", "Copy local files and folders into the drive");
    cPut->add_option("DISK", disk, "The disk file")->required();
    // Takes at least two positionals, and the last one is the destination, split off further down.
    // For example, `put d.dsk a b /x` fills sources with {a, b, /x}.
    cPut->add_option("LOCAL", sources, "Local files or folders, then the destination in the drive")
        ->required()
        ->expected(2, -1);
    bool dereference = false;
    cPut->add_flag("-L,--dereference", dereference,
                   "Copy what symbolic links point to (without it links are skipped with a notice)");
    AddPasswordOptions(cPut, password);
    addFilePasswordOption(cPut);

    auto* cGet = app.add_subcommand("get", "Copy files and folders of the drive to a local folder or file");
    cGet->add_option("DISK", disk, "The disk file")->required();
    cGet->add_option("PATH", sources, "Files or folders of the drive, then the local destination")
        ->required()
        ->expected(2, -1);
    AddPasswordOptions(cGet, password);
    addFilePasswordOption(cGet);

    auto* cCat = app.add_subcommand("cat", "Write a file of the drive to standard output");
    cCat->add_option("DISK", disk, "The disk file")->required();
    cCat->add_option("PATH", path, "File of the drive")->required();
    AddPasswordOptions(cCat, password);
    addFilePasswordOption(cCat);

    auto* cMkdir = app.add_subcommand("mkdir", "Create a folder in the drive");
    cMkdir->add_option("DISK", disk, "The disk file")->required();
    cMkdir->add_option("PATH", path, "Folder to create")->required();
    cMkdir->add_flag("-p,--parents", parents, "Create missing parent folders; no error if it exists");
    AddPasswordOptions(cMkdir, password);

    auto* cRm = app.add_subcommand("rm", "Remove a file or folder of the drive");
    cRm->add_option("DISK", disk, "The disk file")->required();
    cRm->add_option("PATH", path, "File or folder to remove")->required();
    cRm->add_flag("-r,--recursive", recursive, "Remove a folder with everything in it");
    AddPasswordOptions(cRm, password);

    auto* cMv = app.add_subcommand("mv", "Rename or move a file or folder of the drive");
    cMv->add_option("DISK", disk, "The disk file")->required();
    cMv->add_option("OLD", from, "File or folder to move")->required();
    cMv->add_option("NEW", to, "New path, or an existing folder to move into")->required();
    AddPasswordOptions(cMv, password);

    auto* cRepair = app.add_subcommand("repair", "Rebuild a damaged disk file; files with damaged pages are dropped "
                                                 "and listed. The original is kept until the rebuild is complete.");
    cRepair->add_option("DISK", disk, "The disk file")->required();
    AddPasswordOptions(cRepair, password);

    std::string newPasswordFile;
    auto* cPasswd = app.add_subcommand("passwd", "Change the password of a disk file (every page is encrypted again)");
    cPasswd->add_option("DISK", disk, "The disk file")->required();
    cPasswd->add_option("--new-password-file", newPasswordFile,
                        "Read the new password from the first line of FILE (else it is asked twice)")
        ->type_name("FILE");
    AddPasswordOptions(cPasswd, password);

    std::string driveName, driveLetter;
    auto* cSettings = app.add_subcommand("settings", "Show, or change, the drive name and letter stored in a disk file");
    cSettings->add_option("DISK", disk, "The disk file")->required();
    // The option pointers are kept so that count() can tell an option that was left out from one
    // given as an empty string.
    auto* nameOption = cSettings->add_option("--drive-name", driveName, "New drive name");
    auto* letterOption = cSettings->add_option("--drive-letter", driveLetter, "New drive letter");
    AddPasswordOptions(cSettings, password);

    std::string mountPoint, letter;
    bool foreground = false;
    auto* cMount = app.add_subcommand("mount", "Connect a disk file as a drive at its letter's mount point "
                                               "(<mount root>/<letter>, mount root $QDISK_MOUNT_ROOT or ~/QuorrelDisk)");
    cMount->add_option("DISK", disk, "The disk file")->required();
    cMount->add_option("MOUNTPOINT", mountPoint, "A folder to mount at instead of the letter's mount point");
    cMount->add_option("--letter", letter, "Drive letter to use instead of the one stored in the disk file");
    cMount->add_flag("--foreground", foreground, "Serve the drive in this process until Ctrl-C or unmount");
    std::string mountOptions;
    cMount->add_option("-o", mountOptions, "When reads record the access time: noatime, relatime (the default) or strictatime");
    AddPasswordOptions(cMount, password);
    addFilePasswordOption(cMount);

    std::string target;
    auto* cUnmount = app.add_subcommand("unmount", "Disconnect a drive; returns when it is gone and the disk file closed");
    cUnmount->add_option("MOUNTPOINT", target,
                         "Mount point (a folder; one of that name wins over a letter), or a drive letter");
    std::string unmountLetter;
    bool unmountForce = false;
    cUnmount->add_option("--letter", unmountLetter, "The drive letter of the drive to disconnect");
    cUnmount->add_flag("--force", unmountForce,
                       "Disconnect even while programs have files open on the drive (they are cut off)");

    auto* cList = app.add_subcommand("list", "Show the mounted disks");

    // On a parse error, or on --help or --version, the macro returns from main with CLI11's exit
    // code before anything below runs.
    CLI11_PARSE(app, argc, argv);

    try {
        // A disk file that cannot be read is reported before any password is
        // asked; the file-password source is read before anything starts.
        for (CLI::App* cmd : app.get_subcommands())
            if (cmd != cCreate && cmd != cUnmount && cmd != cList) CheckDiskFileReadable(disk);
        // Only commands that read file contents or mount set the source. The flag passed is true
        // for cat, get and put, and for mount only when it runs in the foreground with standard
        // input a terminal.
        if (*cCat || *cGet || *cPut || *cMount)
            SetFilePasswordSource(filePasswordFile, !*cMount || (foreground && ::isatty(0)));
        if (*cCreate) {
            CmdCreate(create, password);
        } else if (*cInfo) {
            CmdInfo(disk, password);
        } else if (*cLs) {
            CmdList(disk, path, longFormat, recursive, password);
        } else if (*cPut || *cGet) {
            // Splits the destination off the end of the positionals; the expected(2, -1) rule
            // guarantees it is there. From {a, b, /x}, dest becomes /x and sources becomes {a, b}.
            dest = sources.back();
            sources.pop_back();
            if (*cPut)
                CmdPut(disk, sources, dest, dereference, password);
            else
                CmdGet(disk, sources, dest, password);
        } else if (*cCat) {
            CmdCat(disk, path, password);
        } else if (*cMkdir) {
            CmdMkdir(disk, path, parents, password);
        } else if (*cRm) {
            CmdRemove(disk, path, recursive, password);
        } else if (*cMv) {
            CmdMove(disk, from, to, password);
        } else if (*cRepair) {
            CmdRepair(disk, password);
        } else if (*cPasswd) {
            CmdChangePassword(disk, password, newPasswordFile);
        } else if (*cMount) {
            CmdMount(disk, mountPoint, letter, foreground, password, mountOptions);
        } else if (*cUnmount) {
            // The order matters: the target is resolved first, then the busy check raises without
            // changing anything while files are open, and only then is the drive disconnected.
            const std::string mountPointToGo = ResolveUnmountTarget(target, unmountLetter);
            CheckDriveNotBusy(mountPointToGo, unmountForce);
            CmdUnmount(mountPointToGo);
        } else if (*cList) {
            CmdListMounts();
        } else if (*cSettings) {
            // Passes null for a setting that was not given, so only the options named on the
            // command line are changed.
            CmdSettings(disk, nameOption->count() ? &driveName : nullptr,
                        letterOption->count() ? &driveLetter : nullptr, password);
        }
    } catch (const std::exception& e) {
        // Any failure from the checks or commands is one line prefixed with "qdisk:" and exit
        // status 1; success returns 0.
        std::cerr << "qdisk: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
