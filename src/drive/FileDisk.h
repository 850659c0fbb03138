#pragma once
// TFileDisk: one open container shown as a drive. Owns the drive's session,
// the options record and the operations table handed to the virtual-drive
// library, and the drive thread that stays inside EfsMain while the drive is
// mounted. The callbacks that fill the table are in DriveCallbacks.cpp.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "drive/SingleFile.h"
#include "drive/efs/Efs.h"

namespace qd {

class TFileDisk {
public:
    // Opens the drive's session on the container (read and write, exclusive);
    // the drive is not mounted yet. mountPoint empty: the letter's mount point.
    // No copy of the password is kept: once the container is open only its
    // page key (in secure memory) remains.
    TFileDisk(const std::string& driveName, const std::string& driveLetter, const std::string& fileName,
              const std::string& password, const std::string& mountPoint = "");
    // Stops the drive if it runs, waits for the drive thread, closes the container.
    ~TFileDisk();
    TFileDisk(const TFileDisk&) = delete;
    TFileDisk& operator=(const TFileDisk&) = delete;

    // Whether the session could open the container (see Session().ErrorCode()).
    bool SessionOpen() const { return FSessionOpen; }

    // Starts the drive thread, which mounts the drive.
    void Start();
    // Waits until the drive is mounted (0) or the mount failed (an errno).
    int WaitMounted();
    // Asks the library to end the mount; returns at once.
    void Stop();
    // Waits until the drive thread has left EfsMain (the drive is gone).
    void WaitFor();
    bool Running() const;

    // The access-time rule of the drive, before Start: "noatime",
    // "relatime" (the default) or "strictatime"; false for any other text.
    bool SetAccessTimes(const std::string& rule);

    // Called on the drive thread when the mount ends, whoever ended it.
    std::function<void()> OnEnded;

    const std::string& DriveName() const { return FDriveName; }
    const std::string& DriveLetter() const { return FDriveLetter; }
    const std::string& DiskFileName() const { return FDiskFileName; }
    std::string MountPoint() const;
    TSingleFile& Session() { return *FSession; }
    TEfsOptions& Options() { return FOptions; }
    TEfsOperations& Operations() { return FOperations; }

    // The drive object behind a request of the library.
    static TFileDisk* FromInfo(const TEfsFileInfo* info);

private:
    static void MountResult(TEfsOptions* options, int error);

    std::string FDriveName;
    std::string FDriveLetter;
    std::string FDiskFileName;
    std::string FMountPoint;
    std::string FAccessTimes = "relatime";
    std::thread FDriveThread;
    std::unique_ptr<TSingleFile> FSession;
    TEfsOptions FOptions;
    TEfsOperations FOperations{};
    bool FSessionOpen = false;

    mutable std::mutex FStateLock;
    std::condition_variable FStateChanged;
    bool FMountReported = false;
    int FMountError = 0;
    bool FRunning = false;
};

// Fills an operations table with the drive's callbacks (slot 10 stays null).
void FillDriveOperations(TEfsOperations& operations);

}  // namespace qd
