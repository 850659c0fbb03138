// qdisk mount, unmount and list: a disk file served as a drive by a process
// of its own (in the background unless --foreground), the way the main
// window's connect flow does it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

#include "container/DriveSettings.h"
#include "cli/CliError.h"
#include "cli/Commands.h"
#include "cli/DiskAccess.h"
#include "cli/FilePassword.h"
#include "cli/Preflight.h"
#include "cli/MountRegistry.h"
#include "drive/FileDisk.h"
#include "engine/KeyRecord.h"
#include "engine/SingleFileSystem.h"
#include "platform/DriveLetters.h"
#include "platform/SecureMemory.h"

extern char** environ;

namespace qd::cli {
namespace {

TEfsOptions* gServedOptions = nullptr;


// Ctrl-C and SIGTERM end the mount cleanly: the library notices the stop
// request, unmounts, and the container is closed before the process exits.
extern "C" void OnStopSignal(int) {
    if (gServedOptions) gServedOptions->StopRequest.store(1);
}

std::string AbsolutePath(const std::string& path) {
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real)) return real;
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

bool IsMounted(const std::string& mountPoint) {
    for (const auto& m : MountedPaths())
        if (m == mountPoint) return true;
    return false;
}

// A descriptor that names one process for good (pidfd): signals sent
// through it never reach another process that took the number meanwhile,
// and it turns readable when the process has ended, reaped or not. -1 where
// the kernel has no pidfds.
int OpenProcess(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool SignalProcess(int pidfd, pid_t pid, int signal) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 || errno == ESRCH;
#endif
    return ::kill(pid, signal) == 0 || errno == ESRCH;
}

// Waits up to limitMs for the process to end: on its pidfd, or without one
// until the mount has gone (kill(pid, 0) would also succeed for a process
// that has ended but was not reaped).
bool WaitForEnd(int pidfd, const std::string& mountPoint, int limitMs) {
    if (pidfd >= 0) {
        pollfd fd{pidfd, POLLIN, 0};
        for (;;) {
            const int ready = ::poll(&fd, 1, limitMs);
            if (ready < 0 && errno == EINTR) continue;
            return ready > 0;
        }
    }
    for (int waited = 0; waited < limitMs && IsMounted(mountPoint); waited += 20) ::usleep(20000);
    return !IsMounted(mountPoint);
}

struct TMountReport {
    int Error = 0;        // errno of the mount, 0 when the drive is up
    int SessionCode = 0;  // the session's open outcome when it failed
};

std::string DescribeFailure(const TMountReport& r, const std::string& disk, const std::string& mountPoint) {
    if (r.SessionCode == kOpenNotFound) return "no such disk file: " + disk;
    if (r.SessionCode == kOpenInvalidPassword) return "wrong password for " + disk;
    if (r.SessionCode == kOpenNoDataFolder) return "the disk file " + disk + " has no data folder and none could be made";
    if (r.SessionCode != 0) return "the disk file is in use by another program, or damaged: " + disk;
    if (r.Error == EBUSY) return "the mount point is busy: " + mountPoint;
    if (r.Error == ENOTEMPTY) return "the mount point is not an empty folder: " + mountPoint;
    return "cannot mount " + disk + " at " + mountPoint + ": " + std::strerror(r.Error);
}

// The serving process guards the key it holds for the whole mount: no core
// dump and no ptrace by other processes of the user (not dumpable), secure
// memory locked again after fork, and a working folder that pins no file
// system and receives no core file.
void HardenServingProcess() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    RelockSecureMemory();
    if (::chdir("/") != 0) {
    }
}

// Serves the drive until it is unmounted. report receives the mount outcome.
// The password is wiped as soon as the container is open: from then on only
// the page key (in secure memory) is held.
int Serve(const std::string& disk, std::string& password, const TDriveSettings& settings,
          const std::string& mountPoint, const std::string& accessTimes,
          const std::function<void(const TMountReport&)>& report) {
    TMountReport outcome;
    const std::string diskPath = AbsolutePath(disk);
    HardenServingProcess();
    {
        TFileDisk drive(settings.DriveName, settings.DriveLetter, diskPath, password, mountPoint);
        WipeString(password);
        drive.SetAccessTimes(accessTimes);  // checked by CmdMount
        // Files with a password of their own get it from --file-password-file
        // or, in the foreground on a terminal, from a prompt.
        if (TSingleFileSystem* fs = drive.Session().FileSystem()) AttachFilePasswords(*fs);
        if (!drive.SessionOpen()) {
            outcome.SessionCode = drive.Session().ErrorCode();
            report(outcome);
            return 1;
        }
        gServedOptions = &drive.Options();
        struct sigaction sa = {};
        sa.sa_handler = OnStopSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
        drive.Start();
        outcome.Error = drive.WaitMounted();
        if (outcome.Error == 0) {
            try {
                WriteMountRecord({::getpid(), ProcessStartTime(::getpid()), mountPoint, settings.DriveLetter,
                                  settings.DriveName, diskPath});
            } catch (const TCliError&) {
                // Checked before the mount; without a record `qdisk unmount`
                // still unmounts through fusermount3.
            }
        }
        report(outcome);
        drive.WaitFor();
        RemoveMountRecord(mountPoint);
        gServedOptions = nullptr;
        // As at disconnect: the drive name and letter go back into the disk
        // file, through the session that is still open (no password needed).
        if (outcome.Error == 0)
            drive.Session().WriteConfigText(BuildSettingsText(settings.DriveName, settings.DriveLetter, true));
    }  // the drive object closes the container here
    return outcome.Error != 0 ? 1 : 0;
}

std::string FreeLettersText() {
    std::string text;
    for (const auto& l : GetFreeDriveLetters()) text += (text.empty() ? "" : " ") + l;
    return text.empty() ? "none" : text;
}

}  // namespace

void CmdMount(const std::string& disk, const std::string& mountPointOption, const std::string& letterOption,
              bool foreground, const TPasswordOptions& passwordOptions, const std::string& options) {
    const std::string accessTimes = options.empty() ? "relatime" : options;
    if (accessTimes != "noatime" && accessTimes != "relatime" && accessTimes != "strictatime")
        throw TCliError("unknown mount option \"" + options + "\"; use noatime, relatime or strictatime");
    std::string password = ReadPassword(passwordOptions, false);
    struct PasswordWipe {
        std::string& p;
        ~PasswordWipe() { WipeString(p); }
    } wipe{password};

    TDriveSettings settings;
    {
        auto fs = OpenDisk(disk, password, TAccess::Write);  // clear messages for every open failure
        settings = ParseSettingsText(ReadConfigText(*fs));
    }
    if (!letterOption.empty()) settings.DriveLetter = letterOption;
    std::string mountPoint;
    if (mountPointOption.empty()) {
        // One upper-case letter names the folder; a dead mount a crashed
        // drive process left there is detached first (said on stderr).
        std::string letter = NormalizeDriveLetter(settings.DriveLetter);
        if (!letter.empty()) RecoverDeadMount(MountPointFor(letter));
        if (letter.empty() || IsDriveLetterUsed(letter))
            throw TCliError(fmt::format("the drive letter \"{}\" is in use or not a letter from D to Z; free letters: {}",
                                        settings.DriveLetter, FreeLettersText()));
        settings.DriveLetter = letter;
        mountPoint = MountPointFor(letter);
        ::mkdir(MountRoot().c_str(), 0755);
        ::mkdir(mountPoint.c_str(), 0755);
    } else {
        mountPoint = mountPointOption;
        RecoverDeadMount(mountPoint);
        ::mkdir(mountPoint.c_str(), 0755);
    }
    mountPoint = AbsolutePath(mountPoint);
    if (IsMounted(mountPoint)) throw TCliError("the mount point is busy: " + mountPoint);
    CheckRegistryFolder();  // a records folder that is not private is refused before anything is mounted

    if (foreground) {
        TMountReport failure;
        int rc = Serve(disk, password, settings, mountPoint, accessTimes, [&](const TMountReport& r) {
            if (r.Error == 0 && r.SessionCode == 0)
                std::cerr << "qdisk: " << disk << " mounted at " << mountPoint << " (Ctrl-C unmounts)\n";
            else
                failure = r;
        });
        if (rc != 0) throw TCliError(DescribeFailure(failure, disk, mountPoint));
        return;
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw TCliError(std::string("cannot start the drive: ") + std::strerror(errno));
    std::cout.flush();
    pid_t pid = ::fork();
    if (pid < 0) throw TCliError(std::string("cannot start the drive: ") + std::strerror(errno));
    if (pid == 0) {
        ::close(fds[0]);
        ::setsid();
        int code = Serve(disk, password, settings, mountPoint, accessTimes, [&](const TMountReport& r) {
            if (::write(fds[1], &r, sizeof r) != ssize_t(sizeof r)) {
            }
            ::close(fds[1]);
            // The drive runs on without a terminal.
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                if (null > 2) ::close(null);
            }
        });
        ::_exit(code);
    }
    ::close(fds[1]);
    TMountReport report;
    ssize_t got;
    do {
        got = ::read(fds[0], &report, sizeof report);
    } while (got < 0 && errno == EINTR);
    ::close(fds[0]);
    if (got != ssize_t(sizeof report)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw TCliError("the drive process ended before the drive was ready");
    }
    if (report.Error != 0 || report.SessionCode != 0) {
        ::waitpid(pid, nullptr, 0);
        throw TCliError(DescribeFailure(report, disk, mountPoint));
    }
    std::cout << disk << " mounted at " << mountPoint << "\n";
}

void CmdUnmount(const std::string& target) {
    std::string mountPoint;
    if (target.size() == 1 && std::isalpha(static_cast<unsigned char>(target[0])))
        mountPoint = MountPointFor(std::string(1, char(std::toupper(static_cast<unsigned char>(target[0])))));
    else
        mountPoint = target;
    mountPoint = AbsolutePath(mountPoint);
    pid_t server = 0;
    for (const auto& r : ReadMountRecords())
        if (r.MountPoint == mountPoint) server = r.Pid;
    if (server == 0 && !IsMounted(mountPoint)) throw TCliError("no disk is mounted at " + mountPoint);
    if (server != 0) {
        // The serving process unmounts, closes the container and writes the
        // settings back; the drive is gone when it has ended. It is checked
        // once more right before it is signalled.
        // The process is held by a pidfd from before the check on, so the
        // signal and the wait concern the process that was checked.
        const int pidfd = OpenProcess(server);
        bool verified = false;
        for (const auto& r : ReadMountRecords())
            if (r.MountPoint == mountPoint && r.Pid == server) verified = VerifyMountRecord(r);
        if (!verified) {
            if (pidfd >= 0) ::close(pidfd);
            throw TCliError("the drive at " + mountPoint + " changed while it was being stopped");
        }
        if (!SignalProcess(pidfd, server, SIGTERM)) {
            const int error = errno;
            if (pidfd >= 0) ::close(pidfd);
            throw TCliError("cannot stop the drive at " + mountPoint + ": " + std::strerror(error));
        }
        const bool ended = WaitForEnd(pidfd, mountPoint, 120000);
        if (pidfd >= 0) ::close(pidfd);
        if (!ended) throw TCliError("the drive at " + mountPoint + " did not stop");
        return;
    }
    // Mounted, but not by a process of ours that we know of: ask FUSE.
    std::string mp = mountPoint;
    char* argv[] = {const_cast<char*>("fusermount3"), const_cast<char*>("-u"), mp.data(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv, environ) != 0)
        throw TCliError("cannot run fusermount3 to unmount " + mountPoint);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw TCliError("cannot unmount " + mountPoint);
    for (int i = 0; i < 6000 && IsMounted(mountPoint); ++i) ::usleep(20000);
}

void CmdListMounts() {
    auto records = ReadMountRecords();
    std::cout << fmt::format("{:<32} {:<6} {:<20} {}\n", "MOUNT POINT", "LETTER", "DRIVE NAME", "DISK FILE");
    for (const auto& r : records)
        std::cout << fmt::format("{:<32} {:<6} {:<20} {}\n", r.MountPoint, r.Letter, r.DriveName, r.DiskFile);
}

}  // namespace qd::cli
