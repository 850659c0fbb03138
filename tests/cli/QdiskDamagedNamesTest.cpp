// qdisk on a disk file whose directory holds names that are not one path
// segment (written by a damaged or hostile build): get, ls -R and rm -r treat
// each stored name as itself, never as a path to somewhere else.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "container/CreateDisk.h"
#include "engine/SingleFileSystem.h"
#include "support/ContainerSurgery.h"
#include "support/Helpers.h"
#include "support/TempDir.h"

namespace qd {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT here returns only from Put, not from the calling test. Writes go through
// kModeCreate.
void Put(TSingleFileSystem& sfs, const std::string& path, const std::string& text) {
    const int32_t h = sfs.FileOpen(path, kModeCreate);
    ASSERT_GE(h, 0) << path;
    sfs.FileWrite(h, text.data(), int32_t(text.size()));
    sfs.FileClose(h);
}

class QdiskDamagedNames : public ::testing::Test {
protected:
    // Builds an encrypted disk with a nested folder and five files. It then rewrites two stored
    // names directly in the container: one to "..", and one to a name containing the BEL control
    // byte.
    void SetUp() override {
        test::WriteAll(passwordFile, {'p', 'w', '\n'});
        ::chmod(passwordFile.c_str(), 0600);
        ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(disk, "pw", "Work", "Q"));
        // The item handles are captured while sfs is open and used after it closes. They stay -1
        // if FindItem is never reached.
        int32_t dotdot = -1, control = -1;
        {
            TSingleFileSystem sfs(disk, kOpenExclusive, "pw");
            ASSERT_TRUE(sfs.ForceDirectories("\\Data\\docs\\sub"));
            Put(sfs, "\\Data\\docs\\keep.txt", "keep");
            Put(sfs, "\\Data\\docs\\sub\\deep.txt", "deep");
            Put(sfs, "\\Data\\outside.txt", "outside");
            Put(sfs, "\\Data\\docs\\dots.txt", "dots");
            Put(sfs, "\\Data\\docs\\ctl.txt", "ctl");
            dotdot = sfs.FindItem("\\Data\\docs\\dots.txt");
            control = sfs.FindItem("\\Data\\docs\\ctl.txt");
        }
        // This runs only after sfs has been destroyed at the end of the block above, so the engine
        // and the surgery never hold the disk open together.
        test::ContainerSurgery s(disk, "pw");
        // Read as a path, \Data\docs\.. would reach \Data, which holds outside.txt.
        s.EditItem(dotdot, [](FileRec& r) { r.SetName(".."); });
        s.EditItem(control, [](FileRec& r) { r.SetName("bell\x07name"); });
    }
    // The password file is appended after the other arguments, and the program runs with the temp
    // dir as its working directory.
    test::TRunResult Qdisk(std::vector<std::string> args) {
        args.insert(args.begin(), QDISK_BINARY);
        args.push_back("--password-file");
        args.push_back(passwordFile);
        return test::RunProgram(dir.Path().string(), args);
    }
    test::TempDir dir;
    // Members are initialised in declaration order, so dir exists before these paths are built
    // from it.
    std::string disk = dir / "n.dsk";
    std::string passwordFile = dir / "pw";
};

TEST_F(QdiskDamagedNames, GetSkipsAnUnusableNameCopiesTheRestAndFails) {
    const std::string out = dir / "out";
    fs::create_directory(out);
    // The command-line path /docs names the folder created above as \Data\docs.
    const auto r = Qdisk({"get", disk, "/docs", out});
    // The run reports failure because one entry was skipped, yet the other entries, including the
    // control-character name, are still copied.
    EXPECT_NE(0, r.Status);
    EXPECT_NE(std::string::npos, r.Err.find("skipped \"..\"")) << r.Err;
    EXPECT_EQ("keep", test::Slurp(out + "/docs/keep.txt"));
    EXPECT_EQ("deep", test::Slurp(out + "/docs/sub/deep.txt"));
    EXPECT_EQ("ctl", test::Slurp(out + "/docs/bell\x07name"));
    // Nothing was written beside the output folder.
    EXPECT_FALSE(fs::exists(dir / "outside.txt"));
    EXPECT_FALSE(fs::exists(out + "/outside.txt"));
}

TEST_F(QdiskDamagedNames, ListingEscapesControlCharacters) {
    const auto r = Qdisk({"ls", disk, "/docs"});
    EXPECT_EQ(0, r.Status) << r.Err;
    // The BEL byte must appear as the four-character escape \x07, never raw.
    EXPECT_NE(std::string::npos, r.Out.find("bell\\x07name")) << r.Out;
    EXPECT_EQ(std::string::npos, r.Out.find('\x07'));
    // A single-file listing still works with damaged siblings in the same folder.
    const auto one = Qdisk({"ls", "-l", disk, "/docs/keep.txt"});
    EXPECT_EQ(0, one.Status) << one.Err;
    EXPECT_NE(std::string::npos, one.Out.find("keep.txt")) << one.Out;
}

TEST_F(QdiskDamagedNames, RecursiveRemoveRefusesAndDeletesNothing) {
    // The recursive remove refuses as a whole, rather than deleting the usable entries first.
    const auto r = Qdisk({"rm", "-r", disk, "/docs"});
    EXPECT_NE(0, r.Status);
    EXPECT_NE(std::string::npos, r.Err.find("cannot be used in a path")) << r.Err;
    TSingleFileSystem sfs(disk, kOpenRead, "pw");
    // This is the file the ".." entry would reach if it were followed.
    EXPECT_TRUE(sfs.FileExists("\\Data\\outside.txt")) << "a file outside the folder was deleted";
    EXPECT_TRUE(sfs.FileExists("\\Data\\docs\\keep.txt"));
    EXPECT_TRUE(sfs.FileExists("\\Data\\docs\\sub\\deep.txt"));
}

}  // namespace
}  // namespace qd
