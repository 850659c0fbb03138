// A disk file connected as a real drive (FUSE), used with ordinary tools.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "support/Helpers.h"
#include "support/TempDir.h"


namespace qd {
namespace {

namespace fs = std::filesystem;
using test::Pattern;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;

using RunResult = test::TRunResult;

// Runs any program, not only qdisk, with the temp dir as its working directory.
RunResult Exec(const TempDir& dir, std::vector<std::string> args) {
    return test::RunProgram(dir.Path().string(), std::move(args));
}

class MountTest : public ::testing::Test {
protected:
    // Without FUSE the test is skipped before anything is created. QDISK_MOUNT_ROOT is set so that
    // letter mounts land under dir/root, as MountsAtTheLetterAndRefusesALetterInUse expects at
    // root/T.
    void SetUp() override {
        if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
        ::setenv("QDISK_MOUNT_ROOT", (dir / "root").c_str(), 1);
        WriteAll(pw, {'p', 'w', '\n'});
        ::chmod(pw.c_str(), 0600);
        Create(disk);
    }
    // Unmounts every mount point still recorded, so a failed test leaves no FUSE mount behind. The
    // results are ignored.
    void TearDown() override {
        for (const auto& m : mounted) Qdisk({"unmount", m});
    }
    // The password is appended only on request; unmount and list run without one.
    RunResult Qdisk(std::vector<std::string> args, bool withPassword = false) {
        if (withPassword) {
            args.push_back("--password-file");
            args.push_back(pw);
        }
        args.insert(args.begin(), QDISK_BINARY);
        return Exec(dir, args);
    }
    void Create(const std::string& file) {
        RunResult r = Qdisk({"create", file, "--drive-name", "Test Drive", "--drive-letter", "T"}, true);
        ASSERT_EQ(0, r.Status) << r.Err;
    }
    // A mount point is recorded only when the mount succeeded, so TearDown never unmounts a path
    // that was never mounted. The path is returned either way.
    std::string Mount(const std::string& file, const std::string& name = "mnt") {
        std::string mp = dir / name;
        RunResult r = Qdisk({"mount", file, mp}, true);
        EXPECT_EQ(0, r.Status) << r.Err;
        if (r.Status == 0) mounted.push_back(mp);
        return mp;
    }
    // Removing the path from mounted stops TearDown from unmounting it a second time.
    void Unmount(const std::string& mp) {
        RunResult r = Qdisk({"unmount", mp});
        EXPECT_EQ(0, r.Status) << r.Err;
        mounted.erase(std::remove(mounted.begin(), mounted.end(), mp), mounted.end());
    }

    TempDir dir;
    std::string disk = dir / "t.dsk";
    std::string pw = dir / "pw";
    std::vector<std::string> mounted;
};

// Unlike the command-line test, this compares only names and file contents, not times.
void ExpectSameTree(const fs::path& a, const fs::path& b) {
    std::vector<std::string> left, right;
    for (auto& e : fs::recursive_directory_iterator(a)) left.push_back(fs::relative(e.path(), a).string());
    for (auto& e : fs::recursive_directory_iterator(b)) right.push_back(fs::relative(e.path(), b).string());
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    ASSERT_EQ(left, right);
    for (const auto& rel : left)
        if (!fs::is_directory(a / rel)) {
            ASSERT_EQ(ReadAll((a / rel).string()), ReadAll((b / rel).string())) << rel;
        }
}

TEST_F(MountTest, CopyTreesInAndOutAndAcrossARemount) {
    std::string mp = Mount(disk);
    fs::path src = dir / "src";
    fs::create_directories(src / "a" / "b");
    WriteAll((src / "empty").string(), std::vector<uint8_t>());
    WriteAll((src / "a" / "one").string(), {7});
    WriteAll((src / "a" / "page").string(), Pattern(4064, 1));
    WriteAll((src / "a" / "b" / "big").string(), Pattern(6'000'000, 2));
    // cp -a keeps modification times, which are checked a few lines below.
    ASSERT_EQ(0, Exec(dir, {"cp", "-a", src.string(), mp + "/src"}).Status);
    ExpectSameTree(src, mp + "/src");
    ASSERT_EQ(0, Exec(dir, {"cp", "-a", mp + "/src", (dir / "out").c_str()}).Status);
    ExpectSameTree(src, dir / "out");
    // Modification times survive the trip.
    struct stat a, b;
    ASSERT_EQ(0, ::stat((src / "a" / "one").c_str(), &a));
    ASSERT_EQ(0, ::stat((mp + "/src/a/one").c_str(), &b));
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    // Nanoseconds are compared in 100-nanosecond units, so times need only agree to that
    // resolution.
    EXPECT_EQ(a.st_mtim.tv_nsec / 100, b.st_mtim.tv_nsec / 100);

    Unmount(mp);
    // Once unmounted, the mount point no longer shows the drive's contents.
    EXPECT_FALSE(fs::exists(mp + "/src"));
    mp = Mount(disk);
    ExpectSameTree(src, mp + "/src");
    // The same files are in the container for the command-line tool.
    Unmount(mp);
    // Reading through the command-line tool after unmount shows the write reached the disk file
    // itself.
    RunResult cat = Qdisk({"cat", disk, "/src/a/one"}, true);
    EXPECT_EQ(std::string(1, char(7)), cat.Out);
}

TEST_F(MountTest, TarExtractsAndDiffAgrees) {
    std::string mp = Mount(disk);
    fs::path src = dir / "tree";
    // Five folders, each holding an empty sub folder and 20 files of 100*f+d bytes. Sizes range
    // from 0 (f=0, d=0) to 1904 (f=19, d=4).
    for (int d = 0; d < 5; ++d) {
        fs::create_directories(src / ("dir" + std::to_string(d)) / "sub");
        for (int f = 0; f < 20; ++f)
            WriteAll((src / ("dir" + std::to_string(d)) / ("f" + std::to_string(f) + ".h")).string(),
                     Pattern(size_t(100 * f + d), uint32_t(d * 100 + f)));
    }
    // -C makes the archive hold the relative name tree, so extracting under mp creates mp/tree.
    ASSERT_EQ(0, Exec(dir, {"tar", "-C", dir.Path().string(), "-cf", (dir / "t.tar").c_str(), "tree"}).Status);
    RunResult x = Exec(dir, {"tar", "-C", mp, "-xf", (dir / "t.tar").c_str()});
    ASSERT_EQ(0, x.Status) << x.Err;
    // diff -r exits 0 only when both trees have the same names and contents.
    RunResult diff = Exec(dir, {"diff", "-r", src.string(), mp + "/tree"});
    EXPECT_EQ(0, diff.Status) << diff.Out;
    RunResult rm = Exec(dir, {"rm", "-r", mp + "/tree"});
    EXPECT_EQ(0, rm.Status) << rm.Err;
    EXPECT_FALSE(fs::exists(mp + "/tree"));
}

// Random writes, past the end, truncation up and down, against a model.
TEST_F(MountTest, RandomWritesAndTruncation) {
    std::string mp = Mount(disk);
    std::string file = mp + "/r.bin";
    std::vector<uint8_t> model;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The fixed seed makes every run perform the same 300 steps.
    std::mt19937 rng(5);
    for (int step = 0; step < 300; ++step) {
        // About one step in six truncates, to any size below 200000, which can be larger or
        // smaller than now.
        if (rng() % 6 == 0) {
            size_t size = rng() % 200000;
            ASSERT_EQ(0, ::ftruncate(fd, off_t(size)));
            model.resize(size);
        } else {
            // pos can be up to 19999 bytes past the end. resize fills the gap with zeros, which
            // the file must also read back.
            size_t pos = rng() % (model.size() + 20000);
            auto bytes = Pattern(rng() % 30000 + 1, uint32_t(step));
            ASSERT_EQ(ssize_t(bytes.size()), ::pwrite(fd, bytes.data(), bytes.size(), off_t(pos)));
            if (model.size() < pos + bytes.size()) model.resize(pos + bytes.size());
            std::copy(bytes.begin(), bytes.end(), model.begin() + long(pos));
        }
    }
    ::close(fd);
    // Compared once after close, then again after a remount to show the data persisted.
    EXPECT_EQ(model, ReadAll(file));
    Unmount(mp);
    mp = Mount(disk);
    EXPECT_EQ(model, ReadAll(mp + "/r.bin"));
}

TEST_F(MountTest, RenamesFollowPosix) {
    std::string mp = Mount(disk);
    fs::create_directories(mp + "/a/inner");
    fs::create_directories(mp + "/b");
    fs::create_directories(mp + "/empty");
    WriteAll(mp + "/a/f", {1});
    WriteAll(mp + "/b/g", {2});
    fs::rename(mp + "/a/f", mp + "/a/f2");                 // within a folder
    fs::rename(mp + "/a/f2", mp + "/b/f3");                // across folders
    EXPECT_EQ(std::vector<uint8_t>{1}, ReadAll(mp + "/b/f3"));
    fs::rename(mp + "/b/f3", mp + "/b/g");                 // over an existing file
    EXPECT_EQ(std::vector<uint8_t>{1}, ReadAll(mp + "/b/g"));
    EXPECT_FALSE(fs::exists(mp + "/b/f3"));
    fs::rename(mp + "/a", mp + "/empty");                  // a folder over an empty folder
    EXPECT_TRUE(fs::is_directory(mp + "/empty/inner"));
    // Renaming onto a non-empty folder gives ENOTEMPTY, a file onto a folder gives EISDIR, and a
    // folder onto a file gives ENOTDIR.
    EXPECT_EQ(-1, ::rename((mp + "/b").c_str(), (mp + "/empty").c_str()));
    EXPECT_EQ(ENOTEMPTY, errno);
    EXPECT_EQ(-1, ::rename((mp + "/b/g").c_str(), (mp + "/empty").c_str()));
    EXPECT_EQ(EISDIR, errno);
    EXPECT_EQ(-1, ::rename((mp + "/empty").c_str(), (mp + "/b/g").c_str()));
    EXPECT_EQ(ENOTDIR, errno);
    fs::rename(mp + "/b/g", mp + "/b/G");                  // another case of its own name
    EXPECT_EQ(std::vector<uint8_t>{1}, ReadAll(mp + "/b/g")) << "reachable under either spelling";
    auto names = std::vector<std::string>();
    for (auto& e : fs::directory_iterator(mp + "/b")) names.push_back(e.path().filename().string());
    // Only the new spelling G is listed; the old name g must not remain as a second entry.
    EXPECT_EQ(std::vector<std::string>{"G"}, names);
    // Case-insensitive names: written under one spelling, read under another.
    WriteAll(mp + "/Case.txt", {'n', 'e', 'w'});
    EXPECT_EQ(std::vector<uint8_t>({'n', 'e', 'w'}), ReadAll(mp + "/CASE.TXT"));
    // A colon is not allowed in a stored name, and mkdir reports EINVAL.
    EXPECT_EQ(-1, ::mkdir((mp + "/bad:name").c_str(), 0755));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(MountTest, TwoWritersAtOnce) {
    std::string mp = Mount(disk);
    // Two different 3 MB patterns are written from two threads at once. Each file must end up
    // holding only its own bytes.
    auto a = Pattern(3'000'000, 11), b = Pattern(3'000'000, 12);
    std::thread ta([&] { WriteAll(mp + "/a.bin", a); });
    std::thread tb([&] { WriteAll(mp + "/b.bin", b); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, ReadAll(mp + "/a.bin"));
    EXPECT_EQ(b, ReadAll(mp + "/b.bin"));
}

TEST_F(MountTest, ASecondMountOfTheSameDiskIsRefused) {
    Mount(disk);
    // The drive is already mounted, so a second mount is refused with "in use". list still names
    // the drive that is mounted.
    RunResult second = Qdisk({"mount", disk, dir / "other"}, true);
    EXPECT_NE(0, second.Status);
    EXPECT_NE(std::string::npos, second.Err.find("in use")) << second.Err;
    RunResult list = Qdisk({"list"});
    EXPECT_NE(std::string::npos, list.Out.find("Test Drive")) << list.Out;
}

TEST_F(MountTest, MountsAtTheLetterAndRefusesALetterInUse) {
    // With no mount point given, the drive mounts at root/T, from its letter T. It is recorded by
    // hand because the Mount helper is not used.
    RunResult r = Qdisk({"mount", disk}, true);
    ASSERT_EQ(0, r.Status) << r.Err;
    std::string mp = (dir / "root") + "/T";
    mounted.push_back(mp);
    EXPECT_TRUE(fs::is_directory(mp));
    std::string other = dir / "u.dsk";
    Create(other);
    // Create gives every disk the letter T, so the second disk clashes with the first.
    RunResult clash = Qdisk({"mount", other}, true);
    EXPECT_NE(0, clash.Status);
    EXPECT_NE(std::string::npos, clash.Err.find("free letters")) << clash.Err;
    RunResult withLetter = Qdisk({"mount", other, "--letter", "U"}, true);
    EXPECT_EQ(0, withLetter.Status) << withLetter.Err;
    mounted.push_back((dir / "root") + "/U");
    Unmount("U");
    // The letter used is written back into the disk file.
    EXPECT_NE(std::string::npos, Qdisk({"settings", other}, true).Out.find("Drive letter:  U"));
}

// A host folder too small for what is written: ENOSPC, and what was written
// before is intact after a remount.
TEST_F(MountTest, FullHostDiskGivesENOSPC) {
    std::string small = dir / "small";
    fs::create_directories(small);
    // Mounting a 24 MB tmpfs needs privilege; without it the test is skipped.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=24m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    // The tmpfs is detached when the test body ends, including on an early ASSERT return.
    struct Unmounter {
        std::string p;
        ~Unmounter() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmounter{small};
    std::string tiny = small + "/t.dsk";
    Create(tiny);
    std::string mp = Mount(tiny, "tinymnt");
    auto first = Pattern(4'000'000, 21);
    WriteAll(mp + "/first.bin", first);
    ASSERT_EQ(first, ReadAll(mp + "/first.bin"));
    int fd = ::open((mp + "/huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> chunk(1 << 20, 0x5A);
    int err = 0;
    // Writes up to 64 MB in 1 MB chunks, far more than the tmpfs holds, and stops at the first
    // error. fsync catches an error held back until the flush.
    for (int i = 0; i < 64 && err == 0; ++i)
        if (::write(fd, chunk.data(), chunk.size()) < 0) err = errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    EXPECT_EQ(ENOSPC, err);
    Unmount(mp);
    mp = Mount(tiny, "tinymnt");
    // The file written before the disk filled must read back intact after a remount.
    EXPECT_EQ(first, ReadAll(mp + "/first.bin"));
    Unmount(mp);
}

}  // namespace
}  // namespace qd
