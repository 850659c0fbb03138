// Runs the built qdisk binary the way a user or a script does.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/Helpers.h"
#include "support/TempDir.h"

// Passed to posix_spawn below so the spawned qdisk inherits this process's environment.
extern char** environ;

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::Pattern;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;

using Result = test::TRunResult;
using test::Slurp;

// Runs qdisk with the arguments; stdin from `input`, output captured.
Result RunQdisk(const TempDir& dir, std::vector<std::string> args, const std::string& input = "") {
    // QDISK_BINARY becomes argv[0]. Every run uses the temp dir as its working directory.
    args.insert(args.begin(), QDISK_BINARY);
    return test::RunProgram(dir.Path().string(), args, input);
}

class Qdisk : public ::testing::Test {
protected:
    // Every test starts from a fresh disk named Work with letter Q. It is created through the
    // binary using the password s3cret.
    void SetUp() override {
        WriteAll(passwordFile, {'s', '3', 'c', 'r', 'e', 't', '\n'});
        ::chmod(passwordFile.c_str(), 0600);  // a password file only its owner reads draws no warning
        Result r = RunQdisk(dir, {"create", disk, "--drive-name", "Work", "--drive-letter", "Q",
                             "--password-file", passwordFile});
        ASSERT_EQ(0, r.Status) << r.Err;
    }
    // The password option goes after the positional arguments; qdisk accepts options in that
    // position.
    Result Do(std::vector<std::string> args) {
        args.push_back("--password-file");
        args.push_back(passwordFile);
        return RunQdisk(dir, args);
    }
    TempDir dir;
    // Initialised after dir because of declaration order, which is what lets dir / "t.dsk" work.
    std::string disk = dir / "t.dsk";
    std::string passwordFile = dir / "pw";
};

// Both listings are sorted because recursive_directory_iterator gives no fixed order. Folders are
// compared only by kind, files by content and modification time.
void ExpectSameTree(const fs::path& a, const fs::path& b) {
    std::vector<std::string> left, right;
    for (auto& e : fs::recursive_directory_iterator(a)) left.push_back(fs::relative(e.path(), a).string());
    for (auto& e : fs::recursive_directory_iterator(b)) right.push_back(fs::relative(e.path(), b).string());
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    ASSERT_EQ(left, right);
    for (const auto& rel : left) {
        fs::path x = a / rel, y = b / rel;
        ASSERT_EQ(fs::is_directory(x), fs::is_directory(y)) << rel;
        if (fs::is_directory(x)) continue;
        EXPECT_EQ(ReadAll(x.string()), ReadAll(y.string())) << rel;
        struct stat sx, sy;
        ASSERT_EQ(0, ::stat(x.c_str(), &sx));
        ASSERT_EQ(0, ::stat(y.c_str(), &sy));
        EXPECT_EQ(sx.st_mtim.tv_sec, sy.st_mtim.tv_sec) << rel;
        // Times are compared in 100-nanosecond units: 123456789 ns and 123456799 ns both give
        // 1234567, so they count as equal.
        EXPECT_EQ(sx.st_mtim.tv_nsec / 100, sy.st_mtim.tv_nsec / 100) << rel;
    }
}

TEST_F(Qdisk, PutsATreeAndGetsItBackByteForByte) {
    fs::path src = dir / "src";
    fs::create_directories(src / "nested" / "deeper");
    fs::create_directories(src / "empty folder");
    WriteAll((src / "empty").string(), std::vector<uint8_t>());
    WriteAll((src / "one").string(), {42});
    WriteAll((src / "nested" / "page").string(), Pattern(4064, 1));
    WriteAll((src / "nested" / "page plus one").string(), Pattern(4065, 2));
    // 10 MB needs more than the 1016 data pages one map page lists.
    WriteAll((src / "nested" / "deeper" / "big.bin").string(), Pattern(10'000'000, 3));
    // Putting src into / stores it as /src. The paths below rely on that.
    Result put = Do({"put", disk, src.string(), "/"});
    ASSERT_EQ(0, put.Status) << put.Err;

    Result ls = Do({"ls", disk, "/src/nested", "-l"});
    ASSERT_EQ(0, ls.Status) << ls.Err;
    // The -l listing must show the 4065-byte size, and names containing spaces must come through.
    EXPECT_NE(std::string::npos, ls.Out.find("4065"));
    EXPECT_NE(std::string::npos, ls.Out.find("page plus one"));

    Result get = Do({"get", disk, "/src", dir / "back"});
    ASSERT_EQ(0, get.Status) << get.Err;
    ExpectSameTree(src, dir / "back");

    // cat accepts a backslash separator and a path with no leading slash.
    Result cat = Do({"cat", disk, "src\\one"});
    ASSERT_EQ(0, cat.Status);
    EXPECT_EQ(std::string(1, char(42)), cat.Out);

    Result info = Do({"info", disk});
    ASSERT_EQ(0, info.Status) << info.Err;
    EXPECT_NE(std::string::npos, info.Out.find("Drive name:    Work"));
    EXPECT_NE(std::string::npos, info.Out.find("Drive letter:  Q"));
    // Five files: empty, one, page, page plus one and big.bin. Four folders: src, nested, deeper
    // and empty folder.
    EXPECT_NE(std::string::npos, info.Out.find("Files:         5"));
    EXPECT_NE(std::string::npos, info.Out.find("Folders:       4"));
    EXPECT_NE(std::string::npos, info.Out.find("Encrypted:     yes"));
}

TEST_F(Qdisk, WrongPasswordFailsCleanlyAndChangesNothing) {
    ASSERT_EQ(0, Do({"put", disk, passwordFile, "/p"}).Status);
    // Snapshot of the raw bytes, compared after the wrong-password runs. mkdir and rm would write
    // if they got past the password check.
    auto before = ReadAll(disk);
    WriteAll(dir / "wrong", {'n', 'o', '\n'});
    ::chmod((dir / "wrong").c_str(), 0600);
    for (auto cmd : {"ls", "info", "mkdir", "rm"}) {
        std::vector<std::string> args = {cmd, disk};
        // mkdir and rm need a target path; ls and info do not.
        if (std::string(cmd) == "mkdir" || std::string(cmd) == "rm") args.push_back("/p");
        args.push_back("--password-file");
        args.push_back(dir / "wrong");
        Result r = RunQdisk(dir, args);
        EXPECT_NE(0, r.Status) << cmd;
        EXPECT_EQ("qdisk: wrong password for " + disk + "\n", r.Err) << cmd;
    }
    EXPECT_EQ(before, ReadAll(disk));
    // With --password-stdin the password is read from stdin, trailing newline included. The
    // listing is the single file put as /p.
    Result viaStdin = RunQdisk(dir, {"ls", disk, "--password-stdin"}, "s3cret\n");
    EXPECT_EQ(0, viaStdin.Status) << viaStdin.Err;
    EXPECT_EQ("p\n", viaStdin.Out);
}

TEST_F(Qdisk, FailuresEndWithOneClearLine) {
    // 10000 bytes of pattern data make a file with no valid disk header.
    WriteAll(dir / "foreign.dsk", Pattern(10000));
    struct Case {
        std::vector<std::string> Args;
        std::string Message;
    } cases[] = {
        {{"ls", dir / "none.dsk"}, "qdisk: no such disk file: " + (dir / "none.dsk") + "\n"},
        {{"ls", dir / "foreign.dsk"}, "qdisk: not a disk file, or its header is damaged: " + (dir / "foreign.dsk") + "\n"},
        {{"cat", disk, "/missing"}, "qdisk: no such file: /missing\n"},
        {{"get", disk, "/missing", dir / "x"}, "qdisk: no such file or folder: /missing\n"},
        {{"mkdir", disk, "/a/b"}, "qdisk: no such folder: /a\n"},
        {{"create", disk}, "qdisk: " + disk + " already exists (use --force to replace it)\n"},
        {{"put", disk, dir / "pw", "/bad:name"}, "qdisk: cannot store /bad:name: a disk file cannot hold that name\n"},
    };
    for (const auto& c : cases) {
        Result r = Do(c.Args);
        // Each failure exits with status 1 and writes exactly one "qdisk: " line to stderr.
        EXPECT_EQ(1, r.Status) << c.Args[0];
        EXPECT_EQ(c.Message, r.Err) << c.Args[0];
    }
}

TEST_F(Qdisk, FolderOperations) {
    // -p creates the missing parents a and b.
    ASSERT_EQ(0, Do({"mkdir", disk, "/a/b/c", "-p"}).Status);
    ASSERT_EQ(0, Do({"put", disk, passwordFile, "/a/b/c/file"}).Status);
    // Without -r, removing a folder that is not empty fails with status 1.
    Result notEmpty = Do({"rm", disk, "/a"});
    EXPECT_EQ(1, notEmpty.Status);
    EXPECT_EQ(0, Do({"mv", disk, "/a/b", "/moved"}).Status);
    // Moving a folder into its own subtree is refused.
    EXPECT_EQ(1, Do({"mv", disk, "/moved", "/moved/c/inside"}).Status);
    Result ls = Do({"ls", disk, "-R"});
    // Each folder's listing is a "/path:" header, its entries and a blank line. /a is empty
    // because b was moved out of it.
    EXPECT_EQ("/:\na\nmoved\n\n/a:\n\n/moved:\nc\n\n/moved/c:\nfile\n", ls.Out);
    EXPECT_EQ(0, Do({"rm", disk, "/moved", "-r"}).Status);
    EXPECT_EQ("a\n", Do({"ls", disk}).Out);
    // Replacing a file keeps the old content until the new one is complete.
    WriteAll(dir / "v2", {'2'});
    ASSERT_EQ(0, Do({"put", disk, dir / "v2", "/a/f"}).Status);
    WriteAll(dir / "v3", {'3', '3'});
    // Putting to an existing name replaces the file. The later ls shows no leftover second entry.
    ASSERT_EQ(0, Do({"put", disk, dir / "v3", "/a/f"}).Status);
    EXPECT_EQ("33", Do({"cat", disk, "/a/f"}).Out);
    EXPECT_EQ("f\n", Do({"ls", disk, "/a"}).Out);
}

TEST(QdiskCreate, RefusesLongPasswordsAndLeavesNoFile) {
    TempDir dir;
    // 33 bytes without a newline is one more than the limit. create must fail before it makes the
    // disk file.
    WriteAll(dir / "pw", std::vector<uint8_t>(33, 'x'));
    Result r = RunQdisk(dir, {"create", dir / "n.dsk", "--password-file", dir / "pw"});
    EXPECT_EQ(1, r.Status);
    EXPECT_NE(std::string::npos, r.Err.find("longer than 32"));
    EXPECT_FALSE(fs::exists(dir / "n.dsk"));
    // --help needs no disk or password, exits 0 and names the put command.
    Result help = RunQdisk(dir, {"--help"});
    EXPECT_EQ(0, help.Status);
    EXPECT_NE(std::string::npos, help.Out.find("put"));
}

}  // namespace
}  // namespace qd

namespace qd {
namespace {

TEST_F(Qdisk, RepairKeepsContentAndPrintsItsLog) {
    ASSERT_EQ(0, Do({"put", disk, passwordFile, "/a"}).Status);
    Result r = Do({"repair", disk});
    ASSERT_EQ(0, r.Status) << r.Err;
    EXPECT_EQ("Repair finished: no problems found.\n", r.Out);
    EXPECT_EQ("s3cret\n", Do({"cat", disk, "/a"}).Out);
    // Neither side file named from the disk path remains after a successful repair.
    EXPECT_FALSE(fs::exists(disk + "_new"));
    EXPECT_FALSE(fs::exists(disk + "0"));
}

TEST_F(Qdisk, PasswordChange) {
    ASSERT_EQ(0, Do({"put", disk, passwordFile, "/a"}).Status);
    WriteAll(dir / "new", {'n', 'e', 'w', '\n'});
    // The current password comes from the --password-file that Do appends; the new one comes from
    // --new-password-file. The trailing newline in the new file is not part of the password, so
    // the later cat with the same file works.
    Result r = Do({"passwd", disk, "--new-password-file", dir / "new"});
    ASSERT_EQ(0, r.Status) << r.Err;
    // Do still sends the old password, which must now be rejected.
    EXPECT_EQ(1, Do({"ls", disk}).Status) << "the old password no longer opens it";
    Result withNew = RunQdisk(dir, {"cat", disk, "/a", "--password-file", dir / "new"});
    EXPECT_EQ(0, withNew.Status) << withNew.Err;
    EXPECT_EQ("s3cret\n", withNew.Out);
}

TEST_F(Qdisk, Settings) {
    Result show = Do({"settings", disk});
    ASSERT_EQ(0, show.Status) << show.Err;
    EXPECT_EQ("Drive name:    Work\nDrive letter:  Q\n", show.Out);
    ASSERT_EQ(0, Do({"settings", disk, "--drive-letter", "R"}).Status);
    EXPECT_EQ("Drive name:    Work\nDrive letter:  R\n", Do({"settings", disk}).Out);
    ASSERT_EQ(0, Do({"settings", disk, "--drive-name", "Longer drive name"}).Status);
    EXPECT_EQ("Drive name:    Longer drive name\nDrive letter:  R\n", Do({"settings", disk}).Out);
}

// Ctrl-C while a repair runs cancels it and leaves the file as it was.
TEST_F(Qdisk, InterruptCancelsARepair) {
    fs::path src = dir / "many";
    fs::create_directories(src);
    // 3000 files of 3000 bytes make the repair long enough to be interrupted mid-way.
    for (int i = 0; i < 3000; ++i) WriteAll((src / ("f" + std::to_string(i))).string(), Pattern(3000, uint32_t(i)));
    ASSERT_EQ(0, Do({"put", disk, src.string(), "/"}).Status);
    auto before = ReadAll(disk);

    // The child's stdout and stderr go to files, because this test spawns and waits on the process
    // itself instead of using RunProgram.
    std::string out = dir / ".out", err = dir / ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {QDISK_BINARY, "repair", disk, "--password-file", passwordFile};
    std::vector<char*> argv;
    // On a non-const std::string, data() gives the char* that argv needs. The vector ends with
    // nullptr.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(0, posix_spawn(&pid, QDISK_BINARY, &actions, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    // Wait until the rebuild has started (its new file appears), then interrupt.
    for (int i = 0; i < 2000 && !fs::exists(disk + "_new"); ++i) usleep(1000);
    kill(pid, SIGINT);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // If the repair wins the race and exits 0, nothing was cancelled, so the test is skipped
    // rather than failed.
    if (WEXITSTATUS(status) == 0) GTEST_SKIP() << "the repair finished before the interrupt arrived";
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, Slurp(err).find("repair cancelled; the disk file was left as it was"));
    // The disk keeps its original bytes, and the rebuild's side file is gone.
    EXPECT_EQ(before, ReadAll(disk));
    EXPECT_FALSE(fs::exists(disk + "_new"));
}

}  // namespace
}  // namespace qd
