// qdisk as a user meets it: --version, a missing disk file reported before
// any password is asked, files with a password of their own (cat, get, put,
// mount with --file-password-file), `unmount` of a folder named like a
// letter and --letter, a busy drive refused unless --force, and a dead mount
// left by a killed drive process detached by the next mount.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "engine/SingleFileSystem.h"
#include "platform/DriveLetters.h"
#include "platform/MountInfo.h"
#include "platform/MountPoints.h"
#include "support/Helpers.h"
#include "support/TempDir.h"

extern char** environ;

namespace qd {
namespace {

using test::TempDir;
using test::WriteAll;

bool IsMounted(const std::string& path) {
    for (const auto& m : ReadMountInfo())
        if (m.MountPoint == path) return true;
    return false;
}

class QdiskUx : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QDISK_MOUNT_ROOT", (dir / "root").c_str(), 1);
        WriteAll(pw, {'p', 'w', '\n'});
        WriteAll(filePw, {'f', 'i', 'l', 'e', '-', 'p', 'w', '\n'});
        WriteAll(wrongFilePw, {'n', 'o', '\n'});
        // Password files only their owner reads draw no warning.
        for (const std::string* f : {&pw, &filePw, &wrongFilePw}) ::chmod(f->c_str(), 0600);
        ASSERT_EQ(0, Qdisk({"create", disk, "--drive-letter", "T", "--password-file", pw}).Status);
    }
    void TearDown() override {
        for (const auto& m : mounted)
            if (IsMounted(m)) Qdisk({"unmount", m, "--force"});
        // Whatever is still mounted below the scratch folder (a failed test,
        // a killed server) is detached, so no test leaves a mount behind.
        const std::string root = dir.Path().string() + "/";
        for (const std::string& m : MountedPaths())
            if (m.rfind(root, 0) == 0 && ::umount2(m.c_str(), MNT_DETACH) != 0)
                test::RunProgram(dir.Path().string(), {"fusermount3", "-u", "-z", m});
    }
    // Runs qdisk in a session of its own: there is no terminal to ask, so a
    // prompt can never wait for a user.
    test::TRunResult Qdisk(std::vector<std::string> args) {
        args.insert(args.begin(), {"setsid", "-w", QDISK_BINARY});
        return test::RunProgram(dir.Path().string(), std::move(args));
    }
    // A file with a password of its own inside the disk.
    void AddSecretFile() {
        TSingleFileSystem fs(disk, kOpenReadWrite, "pw");
        ASSERT_GE(fs.FileCreate("\\Data\\secret.txt", "file-pw"), 0);
        int32_t h = fs.FileOpen("\\Data\\secret.txt", kOpenReadWrite, "file-pw");
        ASSERT_GE(h, 0);
        ASSERT_EQ(6, fs.FileWrite(h, "hidden", 6));
        fs.FileClose(h);
    }
    std::string Mount(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"mount", disk, "--password-file", pw};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = Qdisk(args);
        EXPECT_EQ(0, r.Status) << r.Err;
        const std::string mp = (dir / "root") + "/T";
        mounted.push_back(mp);
        return mp;
    }

    TempDir dir;
    std::string disk = dir / "ux.dsk";
    std::string pw = dir / "pw";
    std::string filePw = dir / "file-pw";
    std::string wrongFilePw = dir / "wrong-file-pw";
    std::vector<std::string> mounted;
};

TEST_F(QdiskUx, VersionIsTheProjectVersion) {
    auto r = Qdisk({"--version"});
    EXPECT_EQ(0, r.Status) << r.Err;
    EXPECT_TRUE(std::regex_match(r.Out, std::regex("qdisk [0-9]+\\.[0-9]+(\\.[0-9]+)*\n"))) << r.Out;
}

TEST_F(QdiskUx, AMissingOrUnreadableDiskFileIsReportedBeforeAnyPassword) {
    const std::string missing = dir / "missing.dsk";
    const std::vector<std::vector<std::string>> commands = {
        {"info", missing},          {"ls", missing},         {"cat", missing, "/a"},
        {"get", missing, "/a", "."}, {"put", missing, pw, "/"}, {"mkdir", missing, "/x"},
        {"rm", missing, "/x"},      {"mv", missing, "/a", "/b"}, {"repair", missing},
        {"passwd", missing},        {"settings", missing},   {"mount", missing}};
    for (const auto& args : commands) {
        // No password option and no terminal: asking first would fail with
        // "no terminal to ask for the password".
        auto r = Qdisk(args);
        EXPECT_EQ(1, r.Status) << args[0];
        EXPECT_EQ("qdisk: no such disk file: " + missing + "\n", r.Err) << args[0];
    }
    auto folder = Qdisk({"info", dir.Path().string()});
    EXPECT_NE(std::string::npos, folder.Err.find("is a folder")) << folder.Err;
    if (::geteuid() != 0) {  // root reads any file
        ::chmod(disk.c_str(), 0);
        auto r = Qdisk({"info", disk});
        EXPECT_NE(std::string::npos, r.Err.find("permission denied: " + disk)) << r.Err;
        ::chmod(disk.c_str(), 0600);
    }
}

TEST_F(QdiskUx, FilesWithTheirOwnPasswordFromAFile) {
    AddSecretFile();
    // cat
    auto r = Qdisk({"cat", disk, "/secret.txt", "--password-file", pw, "--file-password-file", filePw});
    EXPECT_EQ(0, r.Status) << r.Err;
    EXPECT_EQ("hidden", r.Out);
    // Without the password (and no terminal), or with a wrong one: refused.
    for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                  std::vector<std::string>{"--file-password-file", wrongFilePw}}) {
        std::vector<std::string> args = {"cat", disk, "/secret.txt", "--password-file", pw};
        args.insert(args.end(), extra.begin(), extra.end());
        r = Qdisk(args);
        EXPECT_EQ(1, r.Status);
        EXPECT_EQ("", r.Out);
        EXPECT_NE(std::string::npos, r.Err.find("cannot open")) << r.Err;
        EXPECT_EQ(std::string::npos, r.Err.find("file-pw")) << "no password is printed";
    }
    // get
    const std::string out = dir / "out";
    std::filesystem::create_directory(out);
    r = Qdisk({"get", disk, "/secret.txt", out, "--password-file", pw, "--file-password-file", filePw});
    EXPECT_EQ(0, r.Status) << r.Err;
    EXPECT_EQ("hidden", test::Slurp(out + "/secret.txt"));
    // put over it
    const std::string local = dir / "secret.txt";
    test::WriteAll(local, {'n', 'e', 'w'});
    r = Qdisk({"put", disk, local, "/", "--password-file", pw, "--file-password-file", filePw});
    EXPECT_EQ(0, r.Status) << r.Err;
    r = Qdisk({"cat", disk, "/secret.txt", "--password-file", pw, "--file-password-file", filePw});
    EXPECT_EQ(0, r.Status) << r.Err;
    EXPECT_EQ("new", r.Out);
}

TEST_F(QdiskUx, AMountedDriveOpensFilesWithTheirOwnPasswordFromTheFile) {
    if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
    AddSecretFile();
    std::string mp = Mount({"--file-password-file", filePw});
    EXPECT_EQ("hidden", test::Slurp(mp + "/secret.txt"));
    ASSERT_EQ(0, Qdisk({"unmount", mp}).Status);
    // Without the file the drive refuses the open.
    mp = Mount();
    const int fd = ::open((mp + "/secret.txt").c_str(), O_RDONLY | O_CLOEXEC);
    test::FdGuard fdGuard{fd};
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(EACCES, errno);
}

TEST_F(QdiskUx, UnmountTakesAFolderNamedLikeALetterBeforeTheLetter) {
    if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
    // A drive at the folder "m" of the current folder, and one at letter T.
    const std::string folder = dir / "m";
    auto r = Qdisk({"mount", disk, folder, "--password-file", pw});
    ASSERT_EQ(0, r.Status) << r.Err;
    mounted.push_back(folder);
    ASSERT_TRUE(IsMounted(folder));
    r = test::RunProgram(dir.Path().string(),
                         {"sh", "-c", "cd '" + dir.Path().string() + "' && '" + QDISK_BINARY + "' unmount m"});
    EXPECT_EQ(0, r.Status) << r.Err;
    EXPECT_FALSE(IsMounted(folder)) << "the folder m, not the letter M";

    const std::string other = dir / "other.dsk";
    ASSERT_EQ(0, Qdisk({"create", other, "--drive-letter", "T", "--password-file", pw}).Status);
    r = Qdisk({"mount", other, "--password-file", pw});
    ASSERT_EQ(0, r.Status) << r.Err;
    const std::string letterPoint = (dir / "root") + "/T";
    mounted.push_back(letterPoint);
    // "t" in a folder with no "t" in it is the letter; --letter says it.
    r = test::RunProgram(dir.Path().string(),
                         {"sh", "-c", "cd '" + dir.Path().string() + "' && '" + QDISK_BINARY + "' unmount --letter t"});
    EXPECT_EQ(0, r.Status) << r.Err;
    EXPECT_FALSE(IsMounted(letterPoint));
    r = Qdisk({"unmount", folder, "--letter", "T"});
    EXPECT_EQ(1, r.Status);
    EXPECT_NE(std::string::npos, r.Err.find("not both")) << r.Err;
}

TEST_F(QdiskUx, UnmountOfABusyDriveIsRefusedUnlessForced) {
    if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
    const std::string mp = Mount();
    const int fd = ::open((mp + "/busy.txt").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    test::FdGuard fdGuard{fd};
    ASSERT_GE(fd, 0);
    auto r = Qdisk({"unmount", mp});
    EXPECT_EQ(1, r.Status);
    EXPECT_NE(std::string::npos, r.Err.find("is busy: 1 file is open on it")) << r.Err;
    EXPECT_NE(std::string::npos, r.Err.find("--force")) << r.Err;
    EXPECT_TRUE(IsMounted(mp)) << "a refused unmount changes nothing";
    EXPECT_EQ(4, ::write(fd, "open", 4)) << "the program holding the file is not cut off";
    r = Qdisk({"unmount", "--letter", "T", "--force"});
    EXPECT_EQ(0, r.Status) << r.Err;
    EXPECT_FALSE(IsMounted(mp));
}

TEST_F(QdiskUx, MountDetachesADeadMountLeftByAKilledDriveProcess) {
    if (!test::FuseAvailable()) GTEST_SKIP() << "no /dev/fuse here";
    const std::string mp = (dir / "root") + "/T";
    mounted.push_back(mp);
    // A drive served in the foreground by a process that is then killed.
    std::vector<std::string> args = {QDISK_BINARY, "mount", disk, "--foreground", "--password-file", pw};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t server;
    ASSERT_EQ(0, posix_spawn(&server, argv[0], &actions, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 500 && !IsMounted(mp); ++i) ::usleep(10000);
    ASSERT_TRUE(IsMounted(mp));
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    // The kernel ends the connection once the killed process is gone.
    for (int i = 0; i < 200 && !IsDeadMount(mp); ++i) ::usleep(10000);
    ASSERT_TRUE(IsDeadMount(mp));

    auto r = Qdisk({"mount", disk, "--password-file", pw});
    EXPECT_EQ(0, r.Status) << r.Err;
    EXPECT_NE(std::string::npos, r.Err.find("detached a dead mount at " + mp)) << r.Err;
    EXPECT_FALSE(IsDeadMount(mp));
    test::WriteAll(mp + "/after.txt", {'o', 'k'});
    EXPECT_EQ("ok", test::Slurp(mp + "/after.txt"));
}

}  // namespace
}  // namespace qd
