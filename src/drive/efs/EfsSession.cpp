// The mount session: EfsMain mounts the drive, runs ThreadCount workers on
// the FUSE device and unmounts. Invariants: one worker at a time waits on
// the device (under FReadLock); a stop wakes all of them through an eventfd;
// the invalidator stops before the workers, and handles the kernel never
// released are closed after the device is, before the unmount callback.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "drive/efs/EfsDrive.h"
#include "platform/DriveLetters.h"
#include "platform/MountPoints.h"

namespace qd::efs {

// ------------------------------------------------------------------ session

int TDrive::PrepareMountPoint() const {
    struct stat st;
    // A leftover of a drive process that died is detached first (only a
    // dead connection, never a live mount).
    DetachDeadMount(FMountPoint);
    if (::stat(FMountPoint.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno;
        std::error_code ec;
        std::filesystem::create_directories(FMountPoint, ec);
        if (ec) return ec.value() > 0 ? ec.value() : EIO;
        if (::stat(FMountPoint.c_str(), &st) != 0) return errno;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    char real[PATH_MAX];
    const std::string resolved = ::realpath(FMountPoint.c_str(), real) ? std::string(real) : FMountPoint;
    for (const std::string& mounted : MountedPaths())
        if (mounted == resolved) return EBUSY;
    // A drive never hides what a folder holds.
    DIR* dir = ::opendir(FMountPoint.c_str());
    if (!dir) return errno;
    int error = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            error = ENOTEMPTY;
            break;
        }
    }
    ::closedir(dir);
    return error;
}

std::string TDrive::VolumeName() {
    if (!FOps->GetVolumeInformation) return {};
    char16_t volume[261] = {};
    char16_t fileSystem[33] = {};
    uint32_t serial = 0, longest = 0, flags = 0;
    TEfsFileInfo info = Info(0, false);
    if (FOps->GetVolumeInformation(volume, 260, &serial, &longest, &flags, fileSystem, 32, &info) != 0) return {};
    size_t length = 0;
    while (length < 260 && volume[length]) ++length;
    return WideToUtf8(std::u16string_view(volume, length));
}

void TDrive::WidenReadahead() const {
    // The kernel starts every FUSE mount with its default readahead window
    // (128 KiB), whatever max_readahead says; a process allowed to (root)
    // widens it to one full request. Elsewhere this quietly does nothing.
    struct stat st;
    if (::stat(FMountPoint.c_str(), &st) != 0) return;
    const std::string path = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string value = std::to_string(kMaxTransfer / 1024);
    if (::write(fd, value.data(), value.size()) < 0) {
        // Not allowed: the default window stays.
    }
    ::close(fd);
}

void TDrive::MarkEnded() {
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        FEnded = true;
    }
    FStateChanged.notify_all();
}

void TDrive::Worker() {
    fuse_buf buf{};
    for (;;) {
        int res;
        {
            // One worker at a time waits on the device and reads a request;
            // it lets the next one wait before working on its request.
            std::unique_lock<std::mutex> lock(FReadLock);
            if (FStopping) break;
            pollfd fds[2] = {{FDeviceFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                MarkEnded();
                break;
            }
            if (fds[1].revents) break;
            if (!fds[0].revents) continue;
            res = fuse_session_receive_buf(FSession, &buf);
        }
        if (res == -EAGAIN || res == -EINTR) continue;
        if (res <= 0) {
            // 0: the kernel ended the connection (unmounted from outside).
            MarkEnded();
            break;
        }
        fuse_session_process_buf(FSession, &buf);
    }
    std::free(buf.mem);
}

void TDrive::Shutdown() {
    // The invalidator may wait for a request a worker still has to answer,
    // so it stops first.
    FInvalidator.Stop();
    FStopping = true;
    const uint64_t one = 1;
    if (::write(FWakeFd, &one, sizeof one) < 0) {
        // An eventfd written once cannot be full; the workers wake either way.
    }
    for (std::thread& worker : FWorkers) worker.join();
    FWorkers.clear();
    // Closes the device, which ends the connection even while the mount is
    // busy (requests still queued fail), and detaches the mount.
    fuse_session_unmount(FSession);
    fuse_session_destroy(FSession);
    FSession = nullptr;
    ::close(FWakeFd);
    FWakeFd = -1;
    CloseLeftHandles();
    if (FOps->Unmount) {
        TEfsFileInfo info = Info(0, false);
        FOps->Unmount(&info);
    }
}

void OpInit(void* userdata, fuse_conn_info* conn) { static_cast<TDrive*>(userdata)->Init(conn); }

template <class TBody>
void Guard(fuse_req_t req, TBody&& body) {
    try {
        body(Self(req));
    } catch (...) {
        fuse_reply_err(req, EIO);
    }
}

fuse_lowlevel_ops MakeOperations() {
    fuse_lowlevel_ops ops;
    std::memset(&ops, 0, sizeof ops);
    ops.init = OpInit;
    ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
        Guard(req, [&](TDrive* d) { d->Lookup(req, parent, name); });
    };
    ops.forget = [](fuse_req_t req, fuse_ino_t ino, uint64_t count) {
        try {
            Self(req)->Forget(ino, count);
        } catch (...) {
        }
        fuse_reply_none(req);
    };
    ops.forget_multi = [](fuse_req_t req, size_t count, fuse_forget_data* forgets) {
        try {
            for (size_t i = 0; i < count; ++i) Self(req)->Forget(forgets[i].ino, forgets[i].nlookup);
        } catch (...) {
        }
        fuse_reply_none(req);
    };
    ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Getattr(req, ino, fi); });
    };
    ops.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Setattr(req, ino, attr, toSet, fi); });
    };
    ops.mknod = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
        Guard(req, [&](TDrive* d) { d->Mknod(req, parent, name, mode); });
    };
    ops.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
        Guard(req, [&](TDrive* d) { d->Mkdir(req, parent, name); });
    };
    ops.unlink = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
        Guard(req, [&](TDrive* d) { d->Unlink(req, parent, name); });
    };
    ops.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
        Guard(req, [&](TDrive* d) { d->Rmdir(req, parent, name); });
    };
    ops.symlink = [](fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); };
    ops.link = [](fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); };
    ops.rename = [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                    unsigned flags) {
        Guard(req, [&](TDrive* d) { d->Rename(req, parent, name, newParent, newName, flags); });
    };
    ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Open(req, ino, fi); });
    };
    ops.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Create(req, parent, name, fi); });
    };
    ops.read = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Read(req, ino, size, offset, fi); });
    };
    ops.write = [](fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Write(req, ino, buf, size, offset, fi); });
    };
    ops.fsync = [](fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Fsync(req, ino, fi); });
    };
    ops.release = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Release(req, ino, fi); });
    };
    ops.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Opendir(req, ino, fi); });
    };
    ops.readdir = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Readdir(req, ino, size, offset, fi, false); });
    };
    ops.readdirplus = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Readdir(req, ino, size, offset, fi, true); });
    };
    ops.releasedir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Releasedir(req, ino, fi); });
    };
    ops.statfs = [](fuse_req_t req, fuse_ino_t) { Guard(req, [&](TDrive* d) { d->Statfs(req); }); };
    return ops;
}

int TDrive::Run() {
    if (FOptions->MountPoint && *FOptions->MountPoint) {
        FMountPoint = FOptions->MountPoint;
    } else {
        if (FOptions->DriveLetter == 0) return Report(EINVAL);
        FMountPoint = MountPointFor(WideToUtf8(std::u16string(1, FOptions->DriveLetter)));
    }
    if (int error = PrepareMountPoint()) return Report(error);

    // The volume name becomes the file-system name "df" and "mount" show.
    // Without allow_other only the mounting user reaches the drive;
    // default_permissions lets the kernel apply the modes shown (a
    // read-only file cannot be opened for writing).
    std::string volume = VolumeName();
    if (volume.empty()) volume = "qdisk";
    std::string mountOptions = "fsname=" + efs::EscapeOptionValue(volume) + ",subtype=qdisk,default_permissions";
    const std::string accessTimes = FOptions->AccessTimes ? FOptions->AccessTimes : "relatime";
    if (accessTimes != "noatime" && accessTimes != "relatime" && accessTimes != "strictatime") return Report(EINVAL);
    // The kernel mounts with relatime unless told otherwise; the drive keeps
    // the access times itself, the kernel only needs to know when it should
    // not ask for them again after a read.
    if (accessTimes == "noatime") mountOptions += ",noatime";
    const char* argv[] = {"qdisk", "-o", mountOptions.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    const fuse_lowlevel_ops ops = MakeOperations();
    FSession = fuse_session_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (!FSession) return Report(EINVAL);
    errno = 0;
    if (fuse_session_mount(FSession, FMountPoint.c_str()) != 0) {
        const int error = errno > 0 ? errno : EIO;
        fuse_session_destroy(FSession);
        FSession = nullptr;
        return Report(error);
    }
    FDeviceFd = fuse_session_fd(FSession);
    const int flags = ::fcntl(FDeviceFd, F_GETFL);
    FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (flags < 0 || ::fcntl(FDeviceFd, F_SETFL, flags | O_NONBLOCK) != 0 || FWakeFd < 0) {
        const int error = errno > 0 ? errno : EIO;
        fuse_session_unmount(FSession);
        fuse_session_destroy(FSession);
        FSession = nullptr;
        if (FWakeFd >= 0) ::close(FWakeFd);
        return Report(error);
    }

    FInvalidator.Start(FSession);
    const int threads = std::clamp<int>(FOptions->ThreadCount, 1, kMaxThreads);
    for (int i = 0; i < threads; ++i) FWorkers.emplace_back([this] { Worker(); });

    // Ready once the kernel's first request has been answered.
    bool ready;
    {
        std::unique_lock<std::mutex> lock(FStateLock);
        FStateChanged.wait_for(lock, kInitLimit, [&] { return FInitDone || FEnded; });
        ready = FInitDone && !FEnded;
    }
    if (!ready) {
        Shutdown();
        return Report(EIO);
    }
    WidenReadahead();
    Report(0);

    {
        std::unique_lock<std::mutex> lock(FStateLock);
        while (!FEnded && FOptions->StopRequest.load() == 0) FStateChanged.wait_for(lock, kStopPoll);
    }
    Shutdown();
    return 0;
}

}  // namespace qd::efs

namespace qd {

int EfsMain(TEfsOptions* options, TEfsOperations* operations) {
    if (!options) return EINVAL;
    if (!operations) {
        if (options->OnMountResult) options->OnMountResult(options, EINVAL);
        return EINVAL;
    }
    efs::TDrive drive(options, operations);
    return drive.Run();
}

}  // namespace qd
