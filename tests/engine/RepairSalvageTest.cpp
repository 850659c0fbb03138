// Repair of directories that are valid page by page but wrong in structure:
// parent cycles, names that are not one path segment, names shared within a
// folder. Every item with readable data comes out whole, nothing lands
// outside the place repair chose for it, and every move is logged.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/PageFileManager.h"
#include "engine/SFSHugeFile.h"
#include "engine/SingleFileSystem.h"
#include "platform/Exception.h"
#include "support/ContainerSurgery.h"
#include "support/TempDir.h"

namespace qd {
namespace {

std::string Text(TSingleFileSystem& fs, const std::string& path) {
    const int32_t h = fs.FileOpen(path, kOpenRead);
    if (h < 0) return "<missing>";
    std::string out(size_t(fs.FileSeek(h, 0, soEnd)), '\0');
    fs.FileSeek(h, 0, soBeginning);
    fs.FileRead(h, out.data(), int32_t(out.size()));
    fs.FileClose(h);
    return out;
}

void Put(TSingleFileSystem& fs, const std::string& path, const std::string& text) {
    const int32_t h = fs.FileOpen(path, kModeCreate);
    ASSERT_GE(h, 0) << path;
    fs.FileWrite(h, text.data(), int32_t(text.size()));
    fs.FileClose(h);
}

class RepairSalvageTest : public ::testing::Test {
protected:
    void SetUp() override {
        TSingleFileSystem fs(name, kModeCreate, "pw");
        Put(fs, "\\Config.ini", "Work\r\nF\r\n");
        ASSERT_TRUE(fs.ForceDirectories("\\Data\\A"));
        ASSERT_TRUE(fs.ForceDirectories("\\Data\\B"));
        Put(fs, "\\Data\\A\\x.txt", "in A");
        Put(fs, "\\Data\\B\\y.txt", "in B");
        Put(fs, "\\Data\\a.txt", "first");
        Put(fs, "\\Data\\b.bin", "second");
        for (const char* path : {"\\Data\\A", "\\Data\\B", "\\Data\\a.txt", "\\Data\\b.bin", "\\Data\\A\\x.txt"})
            item[path] = fs.FindItem(path);
    }
    void Damage(const std::function<void(test::ContainerSurgery&)>& damage) {
        test::ContainerSurgery s(name, "pw");
        damage(s);
    }
    std::string Repair(TSingleFileSystem& fs) {
        std::string log;
        EXPECT_TRUE(fs.Repair(log, true)) << log;
        // Whatever went in, what comes out is sound.
        for (const std::string& problem : fs.CheckConsistency()) ADD_FAILURE() << "after repair: " << problem;
        return log;
    }
    test::TempDir dir;
    std::string name = dir / "s.dsk";
    std::map<std::string, int32_t> item;
};

TEST_F(RepairSalvageTest, AParentCycleIsBrokenIntoTheRecoveryFolder) {
    Damage([&](test::ContainerSurgery& s) {
        s.EditItem(item["\\Data\\A"], [&](FileRec& r) { r.ParentID = item["\\Data\\B"]; });
        s.EditItem(item["\\Data\\B"], [&](FileRec& r) { r.ParentID = item["\\Data\\A"]; });
    });
    TSingleFileSystem fs(name, kOpenExclusive, "pw");
    fs.RecoveryFolder = "\\Data\\Recovered";
    const std::string log = Repair(fs);
    EXPECT_NE(std::string::npos, log.find("moved to \"\\Data\\Recovered\"")) << log;
    // The cycle is cut where the walk met it: A in the recovery folder, B in A.
    EXPECT_EQ("in A", Text(fs, "\\Data\\Recovered\\A\\x.txt"));
    EXPECT_EQ("in B", Text(fs, "\\Data\\Recovered\\A\\B\\y.txt"));
    EXPECT_EQ("first", Text(fs, "\\Data\\a.txt"));
    EXPECT_EQ("Work\r\nF\r\n", Text(fs, "\\Config.ini"));
    // Nothing but Config.ini and Data at the root: no tree built outside.
    int roots = 0;
    TSearchRec sr;
    for (int32_t rc = fs.FindFirst("\\*.*", faAnyFile, sr); rc == 0; rc = fs.FindNext(sr)) ++roots;
    fs.FindClose(sr);
    EXPECT_EQ(2, roots);
}

TEST_F(RepairSalvageTest, NamesThatAreNotOneSegmentAreRenamedNotResolved) {
    struct Row {
        std::string Stored;
    } rows[] = {{".."}, {"."}, {""}, {"..\\Config.ini"}, {"x/y"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Stored);
        SetUp();
        Damage([&](test::ContainerSurgery& s) { s.EditItem(item["\\Data\\b.bin"], [&](FileRec& r) { r.SetName(row.Stored); }); });
        TSingleFileSystem fs(name, kOpenExclusive, "pw");
        const std::string log = Repair(fs);
        const std::string renamed = "\\Data\\Recovered item " + std::to_string(item["\\Data\\b.bin"]);
        EXPECT_NE(std::string::npos, log.find("unusable name")) << log;
        EXPECT_EQ("second", Text(fs, renamed));
        EXPECT_EQ("Work\r\nF\r\n", Text(fs, "\\Config.ini")) << "the settings file was replaced";
        EXPECT_EQ("first", Text(fs, "\\Data\\a.txt"));
    }
}

TEST_F(RepairSalvageTest, TwoItemsOfOneNameAreBothKept) {
    Damage([&](test::ContainerSurgery& s) { s.EditItem(item["\\Data\\b.bin"], [&](FileRec& r) { r.SetName("A.TXT"); }); });
    TSingleFileSystem fs(name, kOpenExclusive, "pw");
    const std::string log = Repair(fs);
    EXPECT_NE(std::string::npos, log.find("shares its name")) << log;
    EXPECT_EQ("first", Text(fs, "\\Data\\a.txt"));
    EXPECT_EQ("second", Text(fs, "\\Data\\A.TXT (item " + std::to_string(item["\\Data\\b.bin"]) + ")"));
}

TEST_F(RepairSalvageTest, FoldersKeepTheirTimesAndAttributes) {
    int64_t written = 0;
    {
        TSingleFileSystem fs(name, kOpenExclusive, "pw");
        const int64_t t = 130000000000000000LL;
        ASSERT_TRUE(fs.SetFileTimes("\\Data\\A", &t, &t, &t));
        ASSERT_EQ(0, fs.FileSetAttr("\\Data\\A", faDirectory | faHidden));
        written = fs.ReadItem(fs.FindItem("\\Data\\A")).LastWriteTime;
    }
    TSingleFileSystem fs(name, kOpenExclusive, "pw");
    EXPECT_EQ("", Repair(fs));
    const FileRec a = fs.ReadItem(fs.FindItem("\\Data\\A"));
    // Fields are copied out of the packed record before the checks take
    // references to them.
    const int64_t lastWrite = a.LastWriteTime, creation = a.CreationTime;
    const uint32_t attr = a.Attr;
    EXPECT_EQ(written, lastWrite);
    EXPECT_EQ(130000000000000000LL, creation);
    EXPECT_NE(0u, attr & faHidden);
}

// A recorded size far beyond the file's pages never sizes the rebuilt file:
// strict repair drops the file, a lenient rebuild keeps what its pages hold
// and says it was cut; the new container stays small either way.
TEST_F(RepairSalvageTest, AMadeUpSizeNeverSizesTheRebuiltFile) {
    Damage([&](test::ContainerSurgery& s) {
        s.EditItem(item["\\Data\\b.bin"], [](FileRec& r) { r.Size = 100'000'000'000'000LL; });
    });
    const std::string damaged = name + ".copy";
    std::filesystem::copy_file(name, damaged);
    {
        TSingleFileSystem fs(name, kOpenExclusive, "pw");
        const std::string log = Repair(fs);
        EXPECT_NE(std::string::npos, log.find("\"\\Data\\b.bin\" deleted")) << log;
        EXPECT_FALSE(fs.FileExists("\\Data\\b.bin"));
        EXPECT_EQ("first", Text(fs, "\\Data\\a.txt"));
    }
    EXPECT_LT(std::filesystem::file_size(name), 1u << 20);
    TSingleFileSystem fs(damaged, kOpenExclusive, "pw");
    std::string log;
    ASSERT_TRUE(fs.RepairFile(log, false, false, "", "", "")) << log;
    EXPECT_NE(std::string::npos, log.find("truncated to 4064 bytes")) << log;
    const std::string kept = Text(fs, "\\Data\\b.bin");
    ASSERT_EQ(4064u, kept.size());
    EXPECT_EQ("second", kept.substr(0, 6));
    EXPECT_LT(std::filesystem::file_size(damaged), 1u << 20);
}

// One directory page that does not check out loses only its own items:
// repair opens the container in salvage mode, keeps everything else, puts
// items whose folder was on the lost page in the recovery folder, and says
// what was lost.
TEST_F(RepairSalvageTest, ADamagedDirectoryPageLosesOnlyItsOwnItems) {
    {
        TSingleFileSystem fs(name, kOpenExclusive, "pw");
        ASSERT_TRUE(fs.CreateDir("\\Data\\C"));  // slot 8: the second directory page
        ASSERT_TRUE(fs.DeleteFile("\\Data\\a.txt"));
        Put(fs, "\\Data\\C\\z.txt", "in C");  // takes a.txt's slot on the first page
        ASSERT_EQ(item["\\Data\\a.txt"], fs.FindItem("\\Data\\C\\z.txt"));
    }
    int32_t second = -1;
    {
        test::ContainerSurgery s(name, "pw");
        second = s.DirPage(1);
    }
    {
        std::fstream io(name, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(std::streamoff(kVolumeHeaderSize) + std::streamoff(second) * 4096 + kPageHeaderSize + 700);
        io.put('\x5A');
    }
    EXPECT_THROW(TSingleFileSystem(name, kOpenExclusive, "pw"), Exception);
    TSingleFileSystem fs(name, kOpenExclusive, "pw", "", "", 0, TStorageEnv::Default(), TOpenPurpose::Salvage);
    fs.RecoveryFolder = "\\Data\\Recovered";
    const std::string log = Repair(fs);
    EXPECT_NE(std::string::npos, log.find("Directory page " + std::to_string(second) + " could not be read")) << log;
    EXPECT_EQ("in A", Text(fs, "\\Data\\A\\x.txt"));
    EXPECT_EQ("in B", Text(fs, "\\Data\\B\\y.txt"));
    EXPECT_EQ("Work\r\nF\r\n", Text(fs, "\\Config.ini"));
    EXPECT_EQ("in C", Text(fs, "\\Data\\Recovered\\z.txt"));
    EXPECT_FALSE(fs.FileExists("\\Data\\b.bin")) << "b.bin was on the lost page";
}

// Allocation maps that do not check out keep the container from opening for
// use, but a salvage rebuild does not need them: everything is saved and
// the new container has maps of its own.
TEST_F(RepairSalvageTest, DamagedAllocationMapsDoNotStopARepair) {
    int32_t pfs = -1;
    {
        test::ContainerSurgery s(name, "pw");
        pfs = s.Pages().FirstExtentPage();  // the first PFS page opens the first extent
    }
    {
        std::fstream io(name, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(std::streamoff(kVolumeHeaderSize) + std::streamoff(pfs) * 4096 + kPageHeaderSize + 3);
        io.put('\x77');
    }
    EXPECT_THROW(TSingleFileSystem(name, kOpenExclusive, "pw"), Exception);
    TSingleFileSystem fs(name, kOpenExclusive, "pw", "", "", 0, TStorageEnv::Default(), TOpenPurpose::Salvage);
    Repair(fs);
    EXPECT_EQ("in A", Text(fs, "\\Data\\A\\x.txt"));
    EXPECT_EQ("first", Text(fs, "\\Data\\a.txt"));
    EXPECT_EQ("second", Text(fs, "\\Data\\b.bin"));
}

// A page count in the header that is stale or made up: a salvage takes the
// count from what the file holds, and every file is saved.
TEST_F(RepairSalvageTest, AWrongPageCountInTheHeaderLosesNothing) {
    const std::string pristine = name + ".pristine";
    std::filesystem::copy_file(name, pristine);
    for (const int32_t count : {3, -100}) {
        SCOPED_TRACE(count);
        std::filesystem::remove(name);
        std::filesystem::copy_file(pristine, name);
        Damage([&](test::ContainerSurgery& s) {
            s.Pages().SetPageCount(count);
            s.SaveHeader();
        });
        EXPECT_THROW(TSingleFileSystem(name, kOpenExclusive, "pw"), Exception);
        TSingleFileSystem fs(name, kOpenExclusive, "pw", "", "", 0, TStorageEnv::Default(), TOpenPurpose::Salvage);
        Repair(fs);
        EXPECT_EQ("in A", Text(fs, "\\Data\\A\\x.txt"));
        EXPECT_EQ("in B", Text(fs, "\\Data\\B\\y.txt"));
        EXPECT_EQ("first", Text(fs, "\\Data\\a.txt"));
        EXPECT_EQ("second", Text(fs, "\\Data\\b.bin"));
    }
}

}  // namespace
}  // namespace qd
