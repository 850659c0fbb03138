/*
 * Builds and runs one mounted drive. The constructor fills the options record (letter, thread
 * count, a pointer back to this object in DriveContext, the mount-result hook) and the operations
 * table, then opens the session on the container. Start runs EfsMain on the drive thread, and
 * MountResult and the thread's exit record the outcome under FStateLock, which wakes WaitMounted.
 * Stop only sets the stop flag in the options record; WaitFor joins the thread. The destructor
 * runs both before it closes the session, because callbacks reach the session through DriveContext
 * until EfsMain returns.
 */
#include "drive/FileDisk.h"

#include "engine/KeyRecord.h"
#include "engine/SingleFileSystem.h"
#include "platform/DriveLetters.h"

namespace qd {

TFileDisk::TFileDisk(const std::string& driveName, const std::string& driveLetter,
                     const std::string& fileName, const std::string& password, const std::string& mountPoint)
    : FDriveName(driveName), FDriveLetter(driveLetter), FDiskFileName(fileName),
      FMountPoint(mountPoint) {
    // The drive mounts at the folder of the normalised letter ("e" -> E),
    // the folder MountPoint() names.
    if (std::string normal = NormalizeDriveLetter(driveLetter); !normal.empty()) FDriveLetter = normal;
    // The library takes one UTF-16 unit for the letter; an empty letter leaves it as 0.
    std::u16string letter = Utf8ToWide(FDriveLetter);
    FOptions.DriveLetter = letter.empty() ? u'\0' : letter[0];
    FOptions.ThreadCount = 5;
    // Each request hands this record back, so FromInfo and MountResult turn DriveContext back into
    // this object, which must therefore outlive the drive thread.
    FOptions.DriveContext = reinterpret_cast<uint64_t>(this);
    FOptions.StopRequest = 0;
    FOptions.MountPoint = FMountPoint.empty() ? nullptr : FMountPoint.c_str();
    FOptions.OnMountResult = &TFileDisk::MountResult;
    FillDriveOperations(FOperations);
    FSession = std::make_unique<TSingleFile>();
    FSessionOpen = FSession->Open(fileName, password);
    // The engine drops the password only after a successful open; a failed open leaves
    // FSessionOpen false and the session without a file system.
    if (FSessionOpen) FSession->FileSystem()->ForgetPassword();
}

TFileDisk::~TFileDisk() {
    Stop();
    // Joined before the session is reset, so no callback still running on the drive thread can
    // reach a destroyed session.
    WaitFor();
    FSession.reset();  // closes the container
}

bool TFileDisk::SetAccessTimes(const std::string& rule) {
    TSingleFile::TAccessTimes value;
    if (rule == "noatime")
        value = TSingleFile::TAccessTimes::Never;
    else if (rule == "relatime")
        value = TSingleFile::TAccessTimes::Relative;
    else if (rule == "strictatime")
        value = TSingleFile::TAccessTimes::Strict;
    else
        return false;
    // FOptions.AccessTimes points into the member, so the text is stored there first and the
    // pointer stays valid until the next successful call.
    FAccessTimes = rule;
    FOptions.AccessTimes = FAccessTimes.c_str();
    FSession->SetAccessTimes(value);
    return true;
}

std::string TFileDisk::MountPoint() const {
    return FMountPoint.empty() ? MountPointFor(FDriveLetter) : FMountPoint;
}

TFileDisk* TFileDisk::FromInfo(const TEfsFileInfo* info) {
    if (!info || !info->Options) return nullptr;
    return reinterpret_cast<TFileDisk*>(info->Options->DriveContext);
}

// Runs on a library thread; notifying under the lock wakes any WaitMounted.
void TFileDisk::MountResult(TEfsOptions* options, int error) {
    auto* disk = reinterpret_cast<TFileDisk*>(options->DriveContext);
    std::lock_guard<std::mutex> lock(disk->FStateLock);
    disk->FMountReported = true;
    disk->FMountError = error;
    disk->FStateChanged.notify_all();
}

void TFileDisk::Start() {
    // A second Start while the thread exists does nothing.
    if (FDriveThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        FRunning = true;
        // Cleared so WaitMounted waits for this run's report, not an earlier one.
        FMountReported = false;
    }
    FDriveThread = std::thread([this] {
        int rc = EfsMain(&FOptions, &FOperations);
        {
            std::lock_guard<std::mutex> lock(FStateLock);
            // EfsMain returned without a report: the mount counts as failed with its return code,
            // or EIO when that was 0, so a mount that never happened never reads as success.
            if (!FMountReported) {
                FMountReported = true;
                FMountError = rc != 0 ? rc : EIO;
            }
            FRunning = false;
            FStateChanged.notify_all();
        }
        // Called outside the lock, still on the drive thread.
        if (OnEnded) OnEnded();
    });
}

int TFileDisk::WaitMounted() {
    std::unique_lock<std::mutex> lock(FStateLock);
    FStateChanged.wait(lock, [this] { return FMountReported || !FRunning; });
    // Without Start, FRunning is false and this returns EIO at once.
    return FMountReported ? FMountError : EIO;
}

void TFileDisk::Stop() { FOptions.StopRequest = 1; }

void TFileDisk::WaitFor() {
    if (FDriveThread.joinable()) FDriveThread.join();
}

bool TFileDisk::Running() const {
    std::lock_guard<std::mutex> lock(FStateLock);
    return FRunning;
}

}  // namespace qd
