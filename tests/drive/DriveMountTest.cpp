// A real container mounted as a drive (TFileDisk over FUSE), used with
// ordinary POSIX calls: what programs that rely on local-disk semantics get.
// Open files that are renamed (under any spelling, or through a folder above
// them), unlinked or replaced; one inode number per item, stable across cache
// drops and remounts; the errors a local disk gives; a crash of the serving
// process with a deleted file still open.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "container/CreateDisk.h"
#include "drive/FileDisk.h"
#include "drive/SingleFile.h"
#include "engine/FreeSpaceManager.h"
#include "engine/SingleFileSystem.h"
#include "platform/MountPoints.h"
#include "support/Helpers.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::TempDir;

// 0 for success, else the errno of the call.
int Err(long rc) { return rc < 0 ? errno : 0; }

std::string ReadFd(int fd) {
    std::string out(1 << 16, '\0');
    const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
}

bool Put(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    return ::close(fd) == 0 && ok;
}

std::string Get(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<" + std::string(std::strerror(errno)) + ">";
    std::string text = ReadFd(fd);
    ::close(fd);
    return text;
}

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.insert(e->d_name);
        ::closedir(dir);
    }
    return names;
}

// d_ino of name in folder, 0 when not listed.
ino_t ListedIno(const std::string& folder, const std::string& name) {
    ino_t ino = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (name == e->d_name) ino = e->d_ino;
        ::closedir(dir);
    }
    return ino;
}

ino_t InoOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A fresh container mounted at <tmp>/mnt for each test.
class DriveMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::FuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened";
        ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(disk, "pw", "Mount Test", "E"));
        Mount();
    }
    void TearDown() override { Unmount(); }
    void Mount() {
        drive = std::make_unique<TFileDisk>("Mount Test", "E", disk, "pw", mnt);
        ASSERT_TRUE(drive->SessionOpen());
        drive->Start();
        ASSERT_EQ(0, drive->WaitMounted());
    }
    void Unmount() { drive.reset(); }
    void Remount() {
        Unmount();
        Mount();
    }
    std::string P(const std::string& name) const { return mnt + "/" + name; }

    TempDir dir;
    const std::string disk = dir / "d.dsk";
    const std::string mnt = dir / "mnt";
    std::unique_ptr<TFileDisk> drive;
};

struct PosixCase {
    const char* What;
    std::function<int()> Call;  // 0, an errno, or -1 when the data seen is wrong
    int Expected;
};

TEST_F(DriveMountTest, PosixCasesAnswerAsOnALocalDisk) {
    auto check = [](bool ok) { return ok ? 0 : -1; };
    const std::vector<PosixCase> cases = {
        {"open, unlink, then read, write and fstat through the descriptor",
         [&] {
             if (!Put(P("u1"), "data")) return -1;
             const int fd = ::open(P("u1").c_str(), O_RDWR);
             if (::unlink(P("u1").c_str()) != 0) return errno;
             struct stat st;
             bool ok = ::access(P("u1").c_str(), F_OK) != 0 && ReadFd(fd) == "data";
             ok = ok && ::pwrite(fd, "more", 4, 4) == 4 && ::fstat(fd, &st) == 0 && st.st_size == 8 &&
                  st.st_nlink == 0 && ReadFd(fd) == "datamore" && ::fsync(fd) == 0 && ::ftruncate(fd, 2) == 0 &&
                  ReadFd(fd) == "da";
             // The name is free at once for a new file.
             ok = ok && Put(P("U1"), "new") && Get(P("u1")) == "new" && ReadFd(fd) == "da";
             ::close(fd);
             return check(ok && Get(P("u1")) == "new");
         },
         0},
        {"rename over an open file keeps its data for the descriptor",
         [&] {
             if (!Put(P("src"), "SOURCE") || !Put(P("dst"), "TARGET")) return -1;
             const int fd = ::open(P("dst").c_str(), O_RDONLY);
             if (::rename(P("src").c_str(), P("DST").c_str()) != 0) return errno;
             const bool ok = ReadFd(fd) == "TARGET" && Get(P("dst")) == "SOURCE" && !Names(mnt).count("src");
             ::close(fd);
             return check(ok);
         },
         0},
        {"rename through another spelling with descriptors open",
         [&] {
             if (!Put(P("Report.txt"), "v1")) return -1;
             const int a = ::open(P("Report.txt").c_str(), O_RDWR);
             const int b = ::open(P("REPORT.TXT").c_str(), O_RDONLY);
             if (::rename(P("REPORT.TXT").c_str(), P("final.txt").c_str()) != 0) return errno;
             bool ok = ::pwrite(a, "V2", 2, 0) == 2 && ReadFd(b) == "V2" && Get(P("FINAL.TXT")) == "V2";
             struct stat st;
             ok = ok && ::fstat(a, &st) == 0 && st.st_size == 2 && st.st_ino == InoOf(P("final.txt"));
             ::close(a);
             ::close(b);
             return check(ok);
         },
         0},
        {"a folder renamed through another spelling leaves files inside open",
         [&] {
             if (::mkdir(P("outer").c_str(), 0755) || ::mkdir(P("outer/inner").c_str(), 0755)) return errno;
             if (!Put(P("outer/inner/f"), "in")) return -1;
             const int fd = ::open(P("OUTER/Inner/F").c_str(), O_RDWR);
             if (::rename(P("Outer").c_str(), P("moved").c_str()) != 0) return errno;
             const bool ok = ::pwrite(fd, "IN", 2, 2) == 2 && ReadFd(fd) == "inIN" && Get(P("moved/INNER/f")) == "inIN";
             ::close(fd);
             return check(ok && !Names(mnt).count("outer"));
         },
         0},
        {"case-only rename of a folder",
         [&] {
             if (::mkdir(P("docs").c_str(), 0755) != 0 || !Put(P("docs/a"), "a")) return -1;
             if (::rename(P("docs").c_str(), P("Docs").c_str()) != 0) return errno;
             return check(Names(mnt).count("Docs") && !Names(mnt).count("docs") && Get(P("Docs/a")) == "a");
         },
         0},
        {"case-only rename of a file",
         [&] {
             if (!Put(P("lower.txt"), "x")) return -1;
             if (::rename(P("lower.txt").c_str(), P("Lower.TXT").c_str()) != 0) return errno;
             return check(Names(mnt).count("Lower.TXT") && !Names(mnt).count("lower.txt"));
         },
         0},
        {"every spelling and the listing show one inode number",
         [&] {
             if (!Put(P("Same.txt"), "s")) return -1;
             const ino_t ino = InoOf(P("Same.txt"));
             return check(ino != 0 && InoOf(P("SAME.TXT")) == ino && InoOf(P("same.txt")) == ino &&
                          ListedIno(mnt, "Same.txt") == ino);
         },
         0},
        {"rename keeps the item's modification time",
         [&] {
             if (!Put(P("old-mtime"), "t")) return -1;
             const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
             if (::utimensat(AT_FDCWD, P("old-mtime").c_str(), times, 0) != 0) return errno;
             if (::rename(P("old-mtime").c_str(), P("still-old").c_str()) != 0) return errno;
             struct stat st;
             return ::stat(P("still-old").c_str(), &st) != 0 ? errno : check(st.st_mtime == 1000000000);
         },
         0},
        {"a folder's modification time follows entries added, renamed and removed",
         [&] {
             if (::mkdir(P("watched").c_str(), 0755) != 0) return errno;
             const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
             struct stat st;
             auto touched = [&] {
                 const bool moved = ::stat(P("watched").c_str(), &st) == 0 && st.st_mtime > 1000000000;
                 ::utimensat(AT_FDCWD, P("watched").c_str(), times, 0);
                 return moved;
             };
             ::utimensat(AT_FDCWD, P("watched").c_str(), times, 0);
             bool ok = Put(P("watched/e"), "1") && touched();
             ok = ok && ::rename(P("watched/e").c_str(), P("watched/f").c_str()) == 0 && touched();
             ok = ok && ::unlink(P("watched/f").c_str()) == 0 && touched();
             return check(ok);
         },
         0},
        {"every attribute change moves the change time, an access time alone included",
         [&] {
             if (!Put(P("ctime"), "c")) return -1;
             struct stat a, b, c;
             const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
             const timespec atimeOnly[2] = {{1100000000, 0}, {0, UTIME_OMIT}};
             if (::utimensat(AT_FDCWD, P("ctime").c_str(), old, 0) != 0 || ::stat(P("ctime").c_str(), &a) != 0)
                 return errno;
             if (::utimensat(AT_FDCWD, P("ctime").c_str(), atimeOnly, 0) != 0 || ::stat(P("ctime").c_str(), &b) != 0)
                 return errno;
             if (::chmod(P("ctime").c_str(), 0444) != 0 || ::stat(P("ctime").c_str(), &c) != 0) return errno;
             auto later = [](const timespec& x, const timespec& y) {
                 return x.tv_sec > y.tv_sec || (x.tv_sec == y.tv_sec && x.tv_nsec > y.tv_nsec);
             };
             return check(a.st_ctime > 1000000000 && b.st_atime == 1100000000 && b.st_mtime == 1000000000 &&
                          later(b.st_ctim, a.st_ctim) && later(c.st_ctim, b.st_ctim));
         },
         0},
        {"a name over 255 bytes", [&] { return Err(::open(P(std::string(256, 'n')).c_str(), O_CREAT | O_WRONLY, 0644)); },
         ENAMETOOLONG},
        {"a folder name over 255 bytes", [&] { return Err(::mkdir(P(std::string(300, 'd')).c_str(), 0755)); },
         ENAMETOOLONG},
        {"a size beyond what the drive can hold",
         [&] {
             if (!Put(P("huge"), "")) return -1;
             return Err(::truncate(P("huge").c_str(), 999999999999999LL));
         },
         EFBIG},
        {"the reserved folder name at the root", [&] { return Err(::mkdir(P("Recycled").c_str(), 0755)); }, EACCES},
        {"rename of a folder into itself", [&] {
             if (::mkdir(P("self").c_str(), 0755) != 0) return errno;
             return Err(::rename(P("self").c_str(), P("self/below").c_str()));
         },
         EINVAL},
    };
    for (const PosixCase& c : cases) EXPECT_EQ(c.Expected, c.Call()) << c.What;
}

TEST_F(DriveMountTest, InodeNumbersStayAcrossCacheDropsAndRemounts) {
    ASSERT_EQ(0, ::mkdir(P("keep").c_str(), 0755));
    ASSERT_TRUE(Put(P("keep/file.txt"), "k"));
    const ino_t folder = InoOf(P("keep"));
    const ino_t file = InoOf(P("keep/file.txt"));
    ASSERT_NE(0u, folder);
    ASSERT_NE(folder, file);
    // As root the kernel's caches can be dropped; elsewhere only the remount
    // below shows the numbers come from the container.
    if (::geteuid() == 0) {
        const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY);
        if (fd >= 0) {
            EXPECT_EQ(1, ::write(fd, "3", 1));
            ::close(fd);
        }
        EXPECT_EQ(folder, InoOf(P("KEEP")));
        EXPECT_EQ(file, InoOf(P("keep/FILE.txt")));
    }
    Remount();
    EXPECT_EQ(folder, InoOf(P("Keep")));
    EXPECT_EQ(file, InoOf(P("keep/file.TXT")));
    EXPECT_EQ(file, ListedIno(P("keep"), "file.txt"));
    // A new item in a freed slot is a new file: it never takes the number back.
    ASSERT_EQ(0, ::unlink(P("keep/file.txt").c_str()));
    ASSERT_TRUE(Put(P("keep/other.txt"), "o"));
    EXPECT_NE(file, InoOf(P("keep/other.txt")));
}

// Pages of the container in use.
int32_t UsedPages(TSingleFileSystem& fs) {
    int32_t used = 0;
    const int32_t last = fs.FreeSpace().LastUsedPage();
    for (int32_t p = 0; p <= last; ++p) used += fs.FreeSpace().IsPageFree(p) ? 0 : 1;
    return used;
}

TEST(DriveCrashTest, AFileDeletedWhileOpenIsFreedByTheNextOpenAfterTheServerWasKilled) {
    if (!test::FuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened";
    TempDir dir;
    const std::string disk = dir / "d.dsk";
    const std::string mnt = dir / "mnt";
    ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(disk, "pw", "Crash", "E"));
    int32_t usedBefore = 0;
    {
        TSingleFileSystem fs(disk, kOpenReadWrite, "pw");
        usedBefore = UsedPages(fs);
    }
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t server = ::fork();
    if (server == 0) {
        ::close(ready[0]);
        TFileDisk drive("Crash", "E", disk, "pw", mnt);
        drive.Start();
        const char ok = drive.WaitMounted() == 0 ? 1 : 0;
        if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(1, ::read(ready[0], &ok, 1));
    ::close(ready[0]);
    ASSERT_EQ(1, ok);

    const std::string file = mnt + "/doomed.bin";
    const std::string data(64 * 4096, 'z');
    ASSERT_TRUE(Put(file, data));
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::unlink(file.c_str()));
    char first = 0;
    EXPECT_EQ(1, ::pread(fd, &first, 1, 0));
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    ::close(fd);  // the connection is gone: the close does not wait
    DetachDeadMount(mnt);

    // The item is still recorded in the container...
    int32_t usedWithOrphan = 0;
    {
        TSingleFileSystem fs(disk, kOpenReadWrite, "pw");
        usedWithOrphan = UsedPages(fs);
        EXPECT_GE(fs.FindItem("\\Unlinked"), 0);
    }
    EXPECT_GE(usedWithOrphan - usedBefore, 64);
    // ...until a drive session opens it.
    TSingleFile session;
    ASSERT_TRUE(session.Open(disk, "pw"));
    EXPECT_EQ(1, session.UnlinkedFreedAtOpen());
    EXPECT_EQ(0u, session.UnlinkedCount());
    EXPECT_LE(UsedPages(*session.FileSystem()), usedBefore + 1);  // at most the folder's directory page
    TDriveFileInfo info;
    EXPECT_FALSE(session.GetFileInfo("\\Data\\doomed.bin", info));
}

}  // namespace
}  // namespace qd

namespace qd {
namespace {

// The access-time rules of the mount: what a read does to the access time,
// from stored times (access, modification) and the rule.
TEST(DriveAccessTimeTest, ReadsRecordAccessTimesByTheMountsRule) {
    if (!test::FuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened";
    const time_t old = 1000000000;
    const time_t recent = ::time(nullptr) - 100;
    struct Case {
        const char* Rule;
        time_t Access;
        bool Recorded;  // the read moves the access time
    };
    const Case cases[] = {
        {"relatime", old, true},        // not after the last write
        {"relatime", recent, false},    // after the last write and less than a day old
        {"noatime", old, false},
        {"strictatime", recent, true},
    };
    TempDir dir;
    const std::string disk = dir / "a.dsk";
    const std::string mnt = dir / "mnt";
    ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(disk, "pw", "Times", "E"));
    for (const Case& c : cases) {
        TFileDisk drive("Times", "E", disk, "pw", mnt);
        ASSERT_TRUE(drive.SetAccessTimes(c.Rule));
        drive.Start();
        ASSERT_EQ(0, drive.WaitMounted()) << c.Rule;
        const std::string file = mnt + "/f";
        ASSERT_TRUE(Put(file, "data")) << c.Rule;
        const timespec times[2] = {{c.Access, 0}, {old, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
        EXPECT_EQ("data", Get(file));
        struct stat st;
        ASSERT_EQ(0, ::stat(file.c_str(), &st));
        EXPECT_EQ(c.Recorded, st.st_atime != c.Access) << c.Rule << " from " << c.Access;
    }
    TFileDisk other("Times", "E", disk, "pw", mnt);
    EXPECT_FALSE(other.SetAccessTimes("sometimes"));
}

}  // namespace
}  // namespace qd
