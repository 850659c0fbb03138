// The life of a mount: where it appears and under which name, how it ends
// (stop request, unmount from outside, busy), how a failed mount is
// reported, and how many requests are served at once.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "drive/efs/FakeDrive.h"
#include "platform/DriveLetters.h"
#include "platform/MountInfo.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using namespace std::chrono_literals;
using test::FakeDrive;
using test::MountedDrive;
using test::TempDir;

// Resolves symlinks and relative parts so the path can be compared with mount table entries, which
// hold resolved paths; when realpath fails (for example the path does not exist) the path is
// returned as given.
std::string RealPath(const std::string& path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) ? std::string(real) : path;
}

// Exact string comparison against each resolved mount path, so a path counts as mounted only if it
// resolves to precisely a listed mount point.
bool IsMounted(const std::string& path) {
    const std::string real = RealPath(path);
    for (const std::string& mounted : MountedPaths())
        if (mounted == real) return true;
    return false;
}

using MountEntry = TMountEntry;

// The mount at path, from the mount table.
std::optional<MountEntry> FindMount(const std::string& path) {
    // Resolved for the same reason as in IsMounted; the first matching entry is returned.
    const std::string real = RealPath(path);
    for (const auto& m : ReadMountInfo())
        if (m.MountPoint == real) return m;
    return std::nullopt;
}

// Every test is skipped when /dev/fuse cannot be opened; dir_ is the temporary directory under
// which each test makes its mount points.
class EfsMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::FuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened";
    }
    TempDir dir_;
};

// The volume name holds a comma and a backslash, the characters mount options use as separator and
// escape, so the source field only reads back unchanged if the mount escapes them. The options
// must lack allow_other and carry the current user's id, and the mount result must be reported
// once.
TEST_F(EfsMountTest, ShowsTheVolumeNameAndServesOnlyItsUser) {
    FakeDrive drive;
    drive.VolumeName = u"Work, Home\\Q";
    MountedDrive mount(drive, dir_ / "mnt");
    ASSERT_EQ(0, mount.MountResult());
    auto entry = FindMount(mount.MountPoint());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ("fuse.qdisk", entry->Type);
    EXPECT_EQ("Work, Home\\Q", entry->Source);
    EXPECT_EQ(std::string::npos, entry->Options.find("allow_other")) << entry->Options;
    EXPECT_NE(std::string::npos, entry->Options.find("user_id=" + std::to_string(::getuid()))) << entry->Options;
    EXPECT_EQ(1, drive.MountResultCount());
}

TEST_F(EfsMountTest, StopRequestUnmountsAndReturnsWithinASecond) {
    FakeDrive drive;
    MountedDrive mount(drive, dir_ / "mnt");
    ASSERT_EQ(0, mount.MountResult());
    ASSERT_TRUE(IsMounted(mount.MountPoint()));
    {
        // The write goes through the mount before the stop, so the last check shows the data
        // reached the drive.
        std::ofstream out(mount.MountPoint() + "/file");
        out << "data";
    }
    // Only the flag ends the mount here; the test issues no unmount of its own.
    drive.Options.StopRequest = 1;
    EXPECT_TRUE(mount.ReturnsWithin(1000ms));
    EXPECT_EQ(0, mount.Join());
    EXPECT_FALSE(IsMounted(mount.MountPoint()));
    EXPECT_EQ(1u, drive.CallsOf(21).size());
    EXPECT_EQ(1, drive.MountResultCount());
    EXPECT_EQ("data", drive.Find("\\file")->Data);
}

// A file and the root folder stay open, which keeps the mount busy; the stop must end it anyway.
TEST_F(EfsMountTest, StopEndsAMountThatIsStillInUse) {
    FakeDrive drive;
    MountedDrive mount(drive, dir_ / "mnt");
    ASSERT_EQ(0, mount.MountResult());
    drive.Put("\\held", "held open");
    const int file = ::open((mount.MountPoint() + "/held").c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    const int folder = ::open(mount.MountPoint().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    drive.Options.StopRequest = 1;
    EXPECT_TRUE(mount.ReturnsWithin(1000ms));
    EXPECT_EQ(0, mount.Join());
    EXPECT_FALSE(IsMounted(mount.MountPoint()));
    // What was still open fails instead of hanging.
    char buf[16];
    // After the unmount, reading the stale descriptor returns -1 at once rather than blocking.
    EXPECT_EQ(-1, ::pread(file, buf, sizeof buf, 0));
    ::close(file);
    ::close(folder);
}

TEST_F(EfsMountTest, AnUnmountFromOutsideEndsTheMount) {
    // The FUSE helper and the plain umount command are both tried; each pass gets its own mount
    // point, named after the command's length (14 for "fusermount3 -u", 6 for "umount"), so the
    // two passes never share a folder.
    for (const std::string command : {"fusermount3 -u", "umount"}) {
        SCOPED_TRACE(command);
        FakeDrive drive;
        MountedDrive mount(drive, dir_ / ("mnt-" + std::to_string(command.size())));
        ASSERT_EQ(0, mount.MountResult());
        // The path is single-quoted for the shell; std::system yields 0 only when the command
        // exits with status 0.
        ASSERT_EQ(0, std::system((command + " '" + mount.MountPoint() + "'").c_str()));
        EXPECT_TRUE(mount.ReturnsWithin(1000ms));
        EXPECT_EQ(0, mount.Join());
        EXPECT_FALSE(IsMounted(mount.MountPoint()));
        EXPECT_EQ(1u, drive.CallsOf(21).size());
    }
}

// Each case prepares a bad mount point; the expected errno must come back both as the mount result
// and from Join, be reported exactly once, leave nothing mounted, and produce no calls of kind 21.
TEST_F(EfsMountTest, AFailedMountReportsItsErrnoOnceAndReturnsIt) {
    struct Case {
        const char* What;
        std::function<std::string(const TempDir&)> Prepare;
        int Errno;
    };
    const std::vector<Case> cases = {
        {"mount point is a file", [](const TempDir& d) { test::WriteAll(d / "file", {1}); return d / "file"; },
         ENOTDIR},
        {"a parent is a file", [](const TempDir& d) { test::WriteAll(d / "plain", {1}); return d / "plain/sub"; },
         ENOTDIR},
        {"mount point not empty",
         [](const TempDir& d) {
             // A folder that already holds a file is refused with ENOTEMPTY.
             std::filesystem::create_directories(d / "full");
             test::WriteAll(d / "full/x", {1});
             return d / "full";
         },
         ENOTEMPTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        FakeDrive drive;
        const std::string point = c.Prepare(dir_);
        MountedDrive mount(drive, point);
        EXPECT_EQ(c.Errno, mount.MountResult());
        EXPECT_EQ(c.Errno, mount.Join());
        EXPECT_EQ(1, drive.MountResultCount());
        EXPECT_FALSE(IsMounted(point));
        EXPECT_TRUE(drive.CallsOf(21).empty());
    }
}

TEST_F(EfsMountTest, ASecondMountOnTheSamePointIsRefused) {
    FakeDrive first, second;
    MountedDrive mount(first, dir_ / "mnt");
    ASSERT_EQ(0, mount.MountResult());
    MountedDrive again(second, dir_ / "mnt");
    // The point is held by the first mount, so the second drive gets EBUSY both as its mount
    // result and from Join.
    EXPECT_EQ(EBUSY, again.MountResult());
    EXPECT_EQ(EBUSY, again.Join());
    // The first mount is untouched.
    first.Put("\\still", "here");
    // The file is added to the first drive after mounting and read back through the mount point;
    // operator>> stops at whitespace, which "here" has none of.
    std::ifstream in(mount.MountPoint() + "/still");
    std::string text;
    in >> text;
    EXPECT_EQ("here", text);
}

TEST_F(EfsMountTest, MountsAtTheDriveLetterFolderAndCreatesIt) {
    // The old value is copied into saved because the pointer from getenv may not stay valid once
    // setenv changes the variable.
    const char* previous = std::getenv("QDISK_MOUNT_ROOT");
    const std::string saved = previous ? previous : "";
    ::setenv("QDISK_MOUNT_ROOT", (dir_ / "root/deeper").c_str(), 1);
    {
        FakeDrive drive;
        drive.Options.DriveLetter = u'K';
        // An empty mount point means the drive letter's folder under QDISK_MOUNT_ROOT, here
        // root/deeper/K; neither root nor deeper exists beforehand, so the mount has to create the
        // missing folders.
        MountedDrive mount(drive, "");
        EXPECT_EQ(0, mount.MountResult());
        EXPECT_TRUE(IsMounted(dir_ / "root/deeper/K"));
        // Stopped inside the block so the mount is gone before the environment variable is
        // restored.
        EXPECT_EQ(0, mount.Stop());
    }
    if (previous)
        ::setenv("QDISK_MOUNT_ROOT", saved.c_str(), 1);
    else
        ::unsetenv("QDISK_MOUNT_ROOT");
}

TEST_F(EfsMountTest, ALeftoverMountOfADeadDriveIsReplaced) {
    // A mount whose server has gone (its device closed) answers ENOTCONN.
    const std::string point = dir_ / "dead";
    std::filesystem::create_directories(point);
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // rootmode gives the root's file type in octal, 40000 being a directory; fd hands the opened
    // device to the kernel as this mount's channel.
    const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                ",group_id=" + std::to_string(::getgid());
    if (::mount("dead", point.c_str(), "fuse.dead", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        ::close(fd);
        GTEST_SKIP() << "making a mount needs privileges: " << strerror(errno);
    }
    ::close(fd);
    struct stat st;
    ASSERT_EQ(-1, ::stat(point.c_str(), &st));
    ASSERT_EQ(ENOTCONN, errno);

    FakeDrive drive;
    // Mounting over the leftover must succeed, and writes through the point must reach the new
    // drive.
    MountedDrive mount(drive, point);
    ASSERT_EQ(0, mount.MountResult());
    {
        std::ofstream out(point + "/f");
        out << "alive";
    }
    EXPECT_EQ("alive", drive.Find("\\f")->Data);
    EXPECT_EQ(0, mount.Stop());
    EXPECT_FALSE(IsMounted(point));
}

// Readers block in the read slot until `target` of them are inside at once
// (or the limit passes); the largest number seen inside is kept.
class ReadGate {
public:
    ReadGate(int target, std::chrono::milliseconds limit) : FTarget(target), FLimit(limit) {}
    // Each entrant counts itself in, updates the peak, opens the gate once the target is reached
    // and wakes all waiters; FOpen never closes again, so later entrants pass straight through. If
    // the target is never reached, each reader waits the full limit.
    void Enter() {
        std::unique_lock<std::mutex> lock(FLock);
        ++FInside;
        FMost = std::max(FMost, FInside);
        if (FInside >= FTarget) FOpen = true;
        FChanged.notify_all();
        // Returns either when the gate opens or when the limit passes; in both cases the reader
        // leaves and the count drops.
        FChanged.wait_for(lock, FLimit, [&] { return FOpen; });
        --FInside;
    }
    int Most() {
        std::lock_guard<std::mutex> lock(FLock);
        return FMost;
    }

private:
    const int FTarget;
    const std::chrono::milliseconds FLimit;
    std::mutex FLock;
    std::condition_variable FChanged;
    int FInside = 0, FMost = 0;
    bool FOpen = false;
};

// Mounts a drive with the given thread count, gives it one file per reader, and routes every drive
// read through a ReadGate; returns the peak number of reads seen inside the drive at once. The
// mount point is named after the thread count, so calls with different counts use different
// folders.
int ConcurrentReaders(TempDir& dir, uint16_t threads, int readers, std::chrono::milliseconds limit) {
    FakeDrive drive;
    drive.Options.ThreadCount = threads;
    for (int i = 0; i < readers; ++i) drive.Put("\\r" + std::to_string(i), "contents " + std::to_string(i));
    MountedDrive mount(drive, dir / ("mnt" + std::to_string(threads)));
    EXPECT_EQ(0, mount.MountResult());
    ReadGate gate(readers, limit);
    // The hook captures gate by reference, so it is cleared below before gate goes out of scope
    // and before the mount stops.
    drive.OnRead = [&] { gate.Enter(); };
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < readers; ++i) {
        clients.emplace_back([&, i] {
            const std::string expected = "contents " + std::to_string(i);
            const int fd = ::open((mount.MountPoint() + "/r" + std::to_string(i)).c_str(), O_RDONLY);
            char buf[64] = {};
            // buf is zeroed and far larger than any contents string, so the bytes read stay
            // null-terminated and can be compared as a C string.
            if (fd >= 0 && ::read(fd, buf, sizeof buf) == ssize_t(expected.size()) && expected == buf) ++good;
            if (fd >= 0) ::close(fd);
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(readers, good.load());
    drive.OnRead = nullptr;
    EXPECT_EQ(0, mount.Stop());
    return gate.Most();
}

TEST_F(EfsMountTest, RequestsAreServedConcurrentlyUpToTheThreadCount) {
    // With 5 threads and 4 readers all four meet in the gate, so the peak is 4. With 2 threads and
    // 3 readers only two can be inside; the target of 3 is never met, so they wait the 1 s limit
    // and leave, then the third enters, giving a peak of 2.
    EXPECT_EQ(4, ConcurrentReaders(dir_, 5, 4, 10s));
    EXPECT_EQ(2, ConcurrentReaders(dir_, 2, 3, 1s));
}

}  // namespace
}  // namespace qd
