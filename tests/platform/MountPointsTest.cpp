// Drive-letter normalisation, open files below a folder as the process table
// shows them, and the dead-mount check on folders that are not mounts.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/DriveLetters.h"
#include "platform/MountPoints.h"
#include "support/TempDir.h"

namespace qd {
namespace {

// Only a single ASCII letter survives, after surrounding spaces and tabs are trimmed, and it comes
// out upper-case; two letters, a digit, a trailing colon, an inner space, a non-ASCII byte and '{'
// all give the empty string.
TEST(NormalizeDriveLetter, OneUpperCaseLetterOrNothing) {
    struct Case {
        const char* In;
        const char* Out;
    };
    const Case cases[] = {{"e", "E"},   {"E", "E"},   {" e ", "E"}, {"\tz", "Z"}, {"a", "A"},
                          {"ef", ""},   {"EF", ""},   {"", ""},     {"  ", ""},   {"4", ""},
                          {"e:", ""},   {"\xe9", ""}, {"{", ""},    {"e f", ""}};
    for (const auto& c : cases) EXPECT_EQ(c.Out, NormalizeDriveLetter(c.In)) << "\"" << c.In << "\"";
}

TEST(NormalizeDriveLetter, MountPointsUseTheNormalisedLetter) {
    ::setenv("QDISK_MOUNT_ROOT", "/mnt/qroot", 1);
    EXPECT_EQ("/mnt/qroot/E", MountPointFor("e"));
    EXPECT_EQ("/mnt/qroot/E", MountPointFor(" E"));
    EXPECT_EQ(MountPointFor("E"), MountPointFor("e"));
    ::unsetenv("QDISK_MOUNT_ROOT");
}

TEST(OpenFiles, DescriptorsAndWorkingFoldersBelowAFolderAreCountedPerProcess) {
    test::TempDir dir;
    const std::string inside = dir / "inside";
    std::filesystem::create_directories(inside + "/sub");
    test::WriteAll(inside + "/sub/a.txt", {'a'});
    test::WriteAll(dir / "outside.txt", {'b'});
    EXPECT_EQ(0, FindOpenFilesBelow(inside).Count);

    const int a = ::open((inside + "/sub/a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    const int b = ::open((dir / "outside.txt").c_str(), O_RDONLY | O_CLOEXEC);
    const int folder = ::open(inside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(folder, 0);
    // Three descriptors are open now, and only a and folder are at or below inside.
    TOpenFiles open = FindOpenFilesBelow(inside);
    EXPECT_EQ(2, open.Count) << "the file below and the folder itself, not the file beside it";
    ASSERT_EQ(1u, open.Holders.size());
    EXPECT_EQ(::getpid(), open.Holders[0].Pid);
    EXPECT_EQ(2, open.Holders[0].Count);
    EXPECT_FALSE(open.Holders[0].Program.empty());
    EXPECT_EQ(open.Holders[0].Program + " (PID " + std::to_string(::getpid()) + ")", DescribeHolders(open));
    // A folder whose name only starts like the one asked for is not below it.
    EXPECT_EQ(0, FindOpenFilesBelow(inside + "/su").Count);
    // FindOpenFile counts the descriptors on one file, wherever that file lives.
    EXPECT_EQ(1, FindOpenFile(inside + "/sub/a.txt").Count);
    EXPECT_EQ(1, FindOpenFile(dir / "outside.txt").Count);

    // The working folder counts too.
    const auto saved = std::filesystem::current_path();
    // Moving the working folder into inside/sub adds one more holder entry, so the count rises
    // from 2 to 3.
    std::filesystem::current_path(inside + "/sub");
    EXPECT_EQ(3, FindOpenFilesBelow(inside).Count);
    std::filesystem::current_path(saved);

    ::close(a);
    ::close(b);
    ::close(folder);
    // Once the working folder is restored and all three descriptors are closed, the count is back
    // to 0 and the description is empty.
    EXPECT_EQ(0, FindOpenFilesBelow(inside).Count);
    EXPECT_EQ("", DescribeHolders(FindOpenFilesBelow(inside)));
}

TEST(OpenFiles, CountText) {
    EXPECT_EQ("1 file is open", OpenFilesText(1));
    EXPECT_EQ("2 files are open", OpenFilesText(2));
}

// A plain temp folder and a missing path are both not dead mounts, and DetachDeadMount must leave
// the folder in place.
TEST(DeadMount, AnOrdinaryFolderIsNeitherDeadNorDetached) {
    test::TempDir dir;
    EXPECT_FALSE(IsDeadMount(dir.Path().string()));
    EXPECT_FALSE(IsDeadMount(dir / "missing"));
    EXPECT_FALSE(DetachDeadMount(dir.Path().string()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));
}

}  // namespace
}  // namespace qd
