/*
 * Exercises container repair and password change on a TSingleFileSystem, where a rebuild must
 * either finish or leave the original disk file unchanged byte for byte. The RepairTest fixture
 * creates a container under password "old" holding nested folders, files spanning several pages,
 * an empty file, a deleted file and a file with its own password. Each test reopens that container
 * through Open, optionally routing storage through a fault-injecting environment, and checks the
 * result with ExpectContent and LeftoversExist. ReadFile and WriteFile move whole files through
 * the handle API. Failure cases compare raw disk bytes from before and after.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "engine/KeyRecord.h"
#include "engine/PageFileManager.h"
#include "engine/SingleFileSystem.h"
#include "platform/Exception.h"
#include "support/FaultyEnv.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::Pattern;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;

// Data bytes per page as these tests assume it; sizes such as 3 * kPds + 11 make a file fill three
// pages and spill 11 bytes into a fourth.
constexpr int32_t kPds = 4064;

// Returns an empty vector when the open fails, which looks the same as an empty file, so callers
// that must tell them apart check FileExists as well.
std::vector<uint8_t> ReadFile(TSingleFileSystem& fs, const std::string& path, const std::string& pw = "") {
    int32_t h = fs.FileOpen(path, kOpenRead, pw);
    if (h < 0) return {};
    // The size comes from seeking to the end, and the second seek rewinds before the single read
    // of the whole file.
    int64_t size = fs.FileSeek(h, 0, soEnd);
    fs.FileSeek(h, 0, soBeginning);
    std::vector<uint8_t> out(static_cast<size_t>(size));
    fs.FileRead(h, out.data(), int32_t(size));
    fs.FileClose(h);
    return out;
}

// Because the ASSERTs sit in a void helper, a failure aborts only this helper and the calling test
// carries on.
void WriteFile(TSingleFileSystem& fs, const std::string& path, const std::vector<uint8_t>& data,
               const std::string& pw = "") {
    int32_t h = fs.FileOpen(path, kModeCreate, pw);
    ASSERT_GE(h, 0);
    ASSERT_EQ(int32_t(data.size()), fs.FileWrite(h, data.data(), int32_t(data.size())));
    fs.FileClose(h);
}

// A container with folders, files of several sizes and a file with a
// password of its own.
class RepairTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The container is closed when SetUp returns, so every test starts from what is on disk.
        TSingleFileSystem fs(name, kModeCreate, "old");
        ASSERT_TRUE(fs.ForceDirectories("\\Data\\docs\\deep"));
        WriteFile(fs, "\\Config.ini", {'Q', '\r', '\n', 'E'});
        WriteFile(fs, "\\Data\\docs\\a.bin", Pattern(3 * kPds + 11, 1));
        WriteFile(fs, "\\Data\\docs\\deep\\b.bin", Pattern(5000, 2));
        WriteFile(fs, "\\Data\\empty", {});
        // This file has its own password, "mine", which ReadFile must pass and which a change of
        // the container password must leave alone.
        WriteFile(fs, "\\Data\\own", Pattern(2 * kPds, 3), "mine");
        WriteFile(fs, "\\Data\\gone", Pattern(100, 4));
        // Written and then deleted, so the container holds a deleted item that repair must not
        // bring back.
        ASSERT_TRUE(fs.DeleteFile("\\Data\\gone"));
    }
    std::unique_ptr<TSingleFileSystem> Open(const std::string& pw = "old", TOpenMode mode = kOpenExclusive,
                                            TStorageEnv& env = TStorageEnv::Default()) {
        // The env parameter lets a test route all storage through a FaultyEnv; kOpenExclusive is
        // the default because repair and password change both refuse a read-only open.
        return std::make_unique<TSingleFileSystem>(name, mode, pw, "", "", 0, env);
    }
    void ExpectContent(TSingleFileSystem& fs) {
        EXPECT_EQ(Pattern(3 * kPds + 11, 1), ReadFile(fs, "\\Data\\docs\\a.bin"));
        EXPECT_EQ(Pattern(5000, 2), ReadFile(fs, "\\Data\\docs\\deep\\b.bin"));
        EXPECT_TRUE(fs.FileExists("\\Data\\empty"));
        EXPECT_FALSE(fs.FileExists("\\Data\\gone"));
        // The own-password file is read with "mine", not with the container password.
        EXPECT_EQ(Pattern(2 * kPds, 3), ReadFile(fs, "\\Data\\own", "mine"));
    }
    bool LeftoversExist() {
        // These are the work and backup file names the tests watch for; either one surviving means
        // the rebuild did not clean up.
        return std::filesystem::exists(name + "_new") || std::filesystem::exists(name + "0");
    }
    TempDir dir;
    std::string name = dir / "c.dsk";
};

TEST_F(RepairTest, RepairKeepsEverythingAndTheKey) {
    auto fs = Open();
    // 172 bytes is the key-record size compared throughout; equality after repair shows that the
    // rebuild keeps the container key instead of making a new one.
    uint8_t recordBefore[172];
    std::memcpy(recordBefore, fs->PageFile().KeyRecord(), 172);
    FileRec before = fs->ReadItem(fs->FindItem("\\Data\\docs\\a.bin"));
    std::vector<double> progress;
    fs->OnProgressCancel = [&](TSingleFileSystem&, bool&, double p) { progress.push_back(p); };
    // Pre-filled so that the empty check below proves Repair clears the log rather than appending
    // to it.
    std::string log = "old log";
    ASSERT_TRUE(fs->Repair(log, true)) << log;
    EXPECT_EQ("", log);
    ASSERT_FALSE(progress.empty());
    // On success the last progress report is exactly 100.
    EXPECT_EQ(100, progress.back());
    EXPECT_FALSE(LeftoversExist());
    ExpectContent(*fs);
    EXPECT_EQ(0, std::memcmp(recordBefore, fs->PageFile().KeyRecord(), 172));
    FileRec after = fs->ReadItem(fs->FindItem("\\Data\\docs\\a.bin"));
    EXPECT_EQ(int64_t(before.LastWriteTime), int64_t(after.LastWriteTime));
    EXPECT_EQ(int64_t(before.CreationTime), int64_t(after.CreationTime));
    EXPECT_TRUE(fs->Exclusive()) << "reopened with the sharing it had";
    // Closing and reopening from disk checks that the file now on disk holds the content, not only
    // the in-memory state.
    fs.reset();
    ExpectContent(*Open());
}

TEST_F(RepairTest, OnlyDeletedItemsRepairToAnEmptyContainer) {
    std::string other = dir / "e.dsk";
    uint8_t record[172];
    {
        // This container is made with a page size of 1024, so the check below shows that repair
        // keeps a non-default page size as well as the key record.
        TSingleFileSystem fs(other, kModeCreate, false, "pw", "", "", 0, 1024, 8, -1);
        WriteFile(fs, "\\x", Pattern(3000));
        ASSERT_TRUE(fs.DeleteFile("\\x"));
        std::memcpy(record, fs.PageFile().KeyRecord(), 172);
    }
    TSingleFileSystem fs(other, kOpenExclusive, "pw");
    std::string log;
    ASSERT_TRUE(fs.Repair(log, true)) << log;
    EXPECT_EQ(1024, fs.PageFile().PageSize());
    EXPECT_EQ(0, std::memcmp(record, fs.PageFile().KeyRecord(), 172));
    EXPECT_FALSE(fs.FileExists("\\x"));
    TSearchRec sr;
    // A nonzero FindFirst result means nothing was found, so the root is empty.
    EXPECT_NE(0, fs.FindFirst("\\*.*", faAnyFile, sr));
    fs.FindClose(sr);
}

// Flips one stored byte of the first data page of a file.
void DamageFirstPage(const std::string& name, const std::string& path) {
    // The first four bytes of the file's first map page hold the page number of its first data
    // page.
    int32_t pageNo;
    {
        TSingleFileSystem fs(name, kOpenExclusive, "old");
        FileRec rec = fs.ReadItem(fs.FindItem(path));
        TPageRecord map;
        fs.PageFile().InitPage(map);
        ASSERT_TRUE(fs.PageFile().ReadPage(map, rec.FirstMapPageNo));
        std::memcpy(&pageNo, map.Data, 4);
        fs.PageFile().FreePage(map);
    }
    auto bytes = ReadAll(name);
    // The raw offset assumes 280 bytes ahead of page zero and 4096-byte pages whose data starts 32
    // bytes in (4096 - kPds). Flipping bit 0x20 of data byte 7 breaks that page without changing
    // the file size.
    bytes[280 + size_t(pageNo) * 4096 + 32 + 7] ^= 0x20;
    WriteAll(name, bytes);
}

TEST_F(RepairTest, StrictModeDropsADamagedFileOtherwiseItIsKept) {
    DamageFirstPage(name, "\\Data\\docs\\a.bin");
    std::string saved = dir / "saved.dsk";
    // The damaged image is saved so that the non-strict run below starts from the same damaged
    // bytes and not from the strict run's result.
    std::filesystem::copy_file(name, saved);
    {
        auto fs = Open();
        std::string log;
        ASSERT_TRUE(fs->Repair(log, true));
        // With strict set, a file with a bad page is deleted and its path is logged.
        EXPECT_EQ("File \"\\Data\\docs\\a.bin\" deleted. \r\n", log);
        EXPECT_FALSE(fs->FileExists("\\Data\\docs\\a.bin"));
        EXPECT_EQ(Pattern(5000, 2), ReadFile(*fs, "\\Data\\docs\\deep\\b.bin"));
    }
    std::filesystem::remove(name);
    std::filesystem::copy_file(saved, name);
    auto fs = Open();
    std::string log;
    ASSERT_TRUE(fs->Repair(log, false));
    EXPECT_EQ("", log);
    auto content = ReadFile(*fs, "\\Data\\docs\\a.bin");
    ASSERT_EQ(size_t(3 * kPds + 11), content.size());
    auto expected = Pattern(3 * kPds + 11, 1);
    // Non-strict repair keeps the file at full size and copies the bad first page as stored; only
    // the bytes from kPds onward are required to match.
    EXPECT_NE(expected, content) << "the damaged page is copied as it was";
    EXPECT_TRUE(std::equal(expected.begin() + kPds, expected.end(), content.begin() + kPds));
}

// Ranges a file never wrote (a gap behind a write past the end, a cut and
// regrown tail) read as zeros before and after a repair, whatever
// encryption their pages are stored with.
TEST_F(RepairTest, RepairKeepsTheZeroRangesOfHealthyFiles) {
    std::vector<uint8_t> gap, regrown;
    {
        auto fs = Open();
        int32_t h = fs->FileOpen("\\Data\\gap.bin", kModeCreate);
        ASSERT_GE(h, 0);
        const auto tail = Pattern(500, 7);
        // Seeking to 12000 and writing 500 bytes leaves bytes 0..11999 never written.
        ASSERT_EQ(12000, fs->FileSeek(h, 12000, soBeginning));
        ASSERT_EQ(500, fs->FileWrite(h, tail.data(), 500));
        fs->FileClose(h);
        h = fs->FileOpen("\\Data\\regrown.bin", kModeCreate);
        const auto body = Pattern(3 * kPds, 8);
        ASSERT_EQ(int32_t(body.size()), fs->FileWrite(h, body.data(), int32_t(body.size())));
        // Shrinking to 100 and growing to 5 * kPds leaves everything from byte 100 onward
        // unwritten since the cut, even though pages held pattern data there before.
        ASSERT_EQ(100, fs->FileSetSize(h, 100));
        ASSERT_EQ(5 * kPds, fs->FileSetSize(h, 5 * kPds));
        fs->FileClose(h);
        gap = ReadFile(*fs, "\\Data\\gap.bin");
        regrown = ReadFile(*fs, "\\Data\\regrown.bin");
    }
    ASSERT_EQ(std::vector<uint8_t>(12000, 0), std::vector<uint8_t>(gap.begin(), gap.begin() + 12000));
    ASSERT_EQ(std::vector<uint8_t>(5 * kPds - 100, 0), std::vector<uint8_t>(regrown.begin() + 100, regrown.end()));
    // The same container is rebuilt twice: first by a plain repair, then by a password change to
    // the same "old" password, each run working on the result of the previous one.
    for (const bool changePassword : {false, true}) {
        SCOPED_TRACE(changePassword ? "password change" : "repair");
        auto fs = Open();
        std::string log;
        // The true change flag makes RepairFile a password change; strict is off, so no file is
        // dropped.
        ASSERT_TRUE(fs->RepairFile(log, false, changePassword, "old", "", "")) << log;
        EXPECT_EQ(gap, ReadFile(*fs, "\\Data\\gap.bin"));
        EXPECT_EQ(regrown, ReadFile(*fs, "\\Data\\regrown.bin"));
        ExpectContent(*fs);
    }
}

// A password change re-encrypts every page it reads; a page that fails its
// check would come out as wrong data that checks out. The change refuses,
// names the file, and leaves the disk file as it was.
TEST_F(RepairTest, PasswordChangeRefusesADamagedContainer) {
    DamageFirstPage(name, "\\Data\\docs\\a.bin");
    const auto before = ReadAll(name);
    {
        auto fs = Open();
        // ChangePassword and RepairFile with the change flag must both refuse the damaged
        // container.
        EXPECT_FALSE(fs->ChangePassword("new", "", ""));
        std::string log;
        EXPECT_FALSE(fs->RepairFile(log, false, true, "new", "", ""));
        EXPECT_NE(std::string::npos, log.find("a.bin")) << log;
        EXPECT_NE(std::string::npos, log.find("repair the disk file first")) << log;
    }
    EXPECT_FALSE(LeftoversExist());
    // Byte equality with the damaged image shows that the refusal wrote nothing to the disk file.
    EXPECT_EQ(before, ReadAll(name));
}

TEST_F(RepairTest, CancelLeavesTheOldFileAlone) {
    auto before = ReadAll(name);
    // cancelAt 0 cancels at the very first progress report and 3 at the fourth, so cancellation is
    // tried both before and after some items were copied.
    for (int cancelAt : {0, 3}) {
        auto fs = Open();
        int calls = 0;
        // calls++ == cancelAt sets cancel to true on exactly one report; every earlier report
        // leaves it false.
        fs->OnProgressCancel = [&](TSingleFileSystem&, bool& cancel, double) { cancel = calls++ == cancelAt; };
        std::string log;
        EXPECT_FALSE(fs->Repair(log, true));
        // The log is replaced, not appended to, with this single line.
        EXPECT_EQ("RepairFile cancelled. Original file restored.\r\n", log);
        EXPECT_FALSE(LeftoversExist());
        fs.reset();
        EXPECT_EQ(before, ReadAll(name)) << cancelAt;
        ExpectContent(*Open("old", kOpenRead));  // read only: access times stay
    }
}

// A large file reports progress while it is copied (the window showing the
// progress stays alive), with percentages that only grow, and a cancel
// request made in the middle of the file ends the rebuild there.
TEST_F(RepairTest, LargeFileReportsProgressWhileCopiedAndCanBeCancelledInside) {
    // 5000 full pages, so that copying this one file spans several progress reports.
    const auto big = Pattern(5000 * kPds, 7);
    {
        auto fs = Open();
        WriteFile(*fs, "\\Data\\big.bin", big);
    }
    auto before = ReadAll(name);
    std::vector<double> progress;
    {
        auto fs = Open();
        fs->OnProgressCancel = [&](TSingleFileSystem&, bool&, double p) { progress.push_back(p); };
        std::string log;
        ASSERT_TRUE(fs->Repair(log, true)) << log;
        EXPECT_EQ(big, ReadFile(*fs, "\\Data\\big.bin"));
    }
    // The item count is read from the rebuilt container.
    const int32_t items = Open()->ItemCount();
    // One report per item and the final 100, plus at least four inside the file.
    EXPECT_GE(progress.size(), size_t(items) + 1 + 4);
    // is_sorted with the default order allows equal neighbours, so percentages may repeat but
    // never fall.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_LE(0, progress.front());
    EXPECT_EQ(100, progress.back());

    // Cancelled at the second report made inside the big file.
    before = ReadAll(name);
    auto fs = Open();
    int insideReports = 0;
    double last = -1;
    fs->OnProgressCancel = [&](TSingleFileSystem&, bool& cancel, double p) {
        // Reports between items are whole multiples of 100 / items.
        bool inside = std::abs(p * items / 100 - std::round(p * items / 100)) > 1e-9;
        // Only the second inside report cancels, so one inside report has already passed and the
        // cancel lands in the middle of the file.
        if (inside && ++insideReports == 2) cancel = true;
        last = p;
    };
    std::string log;
    EXPECT_FALSE(fs->Repair(log, true));
    EXPECT_EQ(2, insideReports);
    // Once cancelled, the final report of 100 is never made.
    EXPECT_LT(last, 100);
    EXPECT_EQ("RepairFile cancelled. Original file restored.\r\n", log);
    EXPECT_FALSE(LeftoversExist());
    // The same object still reads the big file after the cancel.
    EXPECT_EQ(big, ReadFile(*fs, "\\Data\\big.bin"));
    fs.reset();
    // before was taken again after the successful repair, so this compares against the repaired
    // image.
    EXPECT_EQ(before, ReadAll(name));
}

// Failures injected at many points of the rebuild: the old container stays
// byte for byte as it was and no "_new" file is left.
TEST_F(RepairTest, InjectedFailuresNeverTouchTheOldFile) {
    auto before = ReadAll(name);
    // A rebuild of a copy counts the writes a whole password change makes.
    int64_t total = 0;
    {
        std::string copy = dir / "copy.dsk";
        std::filesystem::copy_file(name, copy);
        // A FaultPlan with no failure set only counts writes; it is used on a copy so the real
        // container stays as before.
        test::FaultPlan counting;
        test::FaultyEnv env(counting);
        TSingleFileSystem fs(copy, kOpenExclusive, "old", "", "", 0, env);
        // Writes made by the open itself are subtracted, so total counts only the rebuild.
        const int64_t beforeRebuild = counting.Writes;
        std::string log;
        ASSERT_TRUE(fs.RepairFile(log, false, true, "new", "", "")) << log;
        total = counting.Writes - beforeRebuild;
    }
    ASSERT_GT(total, 20);
    // Each write fails once (a transient error) or stays failing (a dead disk).
    for (int64_t failAt = 0; failAt < 2 * total; ++failAt) {
        SCOPED_TRACE(failAt);
        test::FaultPlan plan;
        test::FaultyEnv env(plan);
        std::unique_ptr<TSingleFileSystem> fs;
        try {
            fs = Open("old", kOpenExclusive, env);
        } catch (const std::exception& e) {
            // If the open throws, the test ends, since no rebuild can be tried.
            FAIL() << "open before attempt " << failAt << " of " << total << ": " << e.what();
        }
        {
            // A failAt below total fails every write from that point on. From total upward, failAt
            // % total picks the same points again and FailWritesUntil limits the failure to one
            // write. With total = 30, failAt 5 fails rebuild write 5 and every later one, while
            // failAt 35 fails only rebuild write 5.
            plan.FailWritesFrom = plan.Writes + failAt % total;
            if (failAt >= total) plan.FailWritesUntil = plan.FailWritesFrom + 1;
            std::string log;
            EXPECT_FALSE(fs->RepairFile(log, false, true, "new", "", "")) << failAt << " of " << total;
            EXPECT_NE(std::string::npos, log.find("Critical error occured. Original file restored.\r\n")) << log;
        }
        // FailedWrites above zero proves that the injected point was actually reached.
        EXPECT_GT(plan.FailedWrites, 0) << failAt;
        EXPECT_FALSE(LeftoversExist()) << failAt;
        fs.reset();
        EXPECT_EQ(before, ReadAll(name)) << failAt;
        // Stops at the first failing point so one fault is not reported again by every later
        // iteration.
        if (HasFailure()) break;
    }
    test::FaultPlan full;
    test::FaultyEnv fullEnv(full);
    auto fs = Open("old", kOpenExclusive, fullEnv);
    // FailGrowth is set after the open, so the container opens normally and only the rebuild finds
    // the disk unable to grow.
    full.FailGrowth = true;
    {
        std::string log;
        EXPECT_FALSE(fs->Repair(log, true));
    }
    fs.reset();
    EXPECT_FALSE(LeftoversExist());
    EXPECT_EQ(before, ReadAll(name));
    // A read-only open, so the check leaves the file bytes alone.
    ExpectContent(*Open("old", kOpenRead));
}

TEST_F(RepairTest, PasswordChangeReencryptsButNotFilesWithTheirOwnPassword) {
    FileRec ownBefore;
    {
        auto fs = Open();
        ownBefore = fs->ReadItem(fs->FindItem("\\Data\\own"));
        ASSERT_TRUE(fs->ChangePassword("new", "q?", "a"));
        ExpectContent(*fs);
    }
    // CheckPassword works from the file name alone, so it tests what was written to disk.
    EXPECT_FALSE(CheckPassword(name, "old"));
    ASSERT_TRUE(CheckPassword(name, "new"));
    auto fs = Open("new");
    ExpectContent(*fs);
    FileRec ownAfter = fs->ReadItem(fs->FindItem("\\Data\\own"));
    // The own-password file keeps its key record byte for byte and its HasPassword of 1, so the
    // change did not re-key it.
    EXPECT_EQ(0, std::memcmp(ownBefore.KeyRecord, ownAfter.KeyRecord, 172));
    EXPECT_EQ(1, ownAfter.HasPassword);
    EXPECT_FALSE(std::filesystem::exists(name + "_new"));
}

TEST_F(RepairTest, ChangingToAnEmptyPasswordStoresPagesPlain) {
    {
        auto fs = Open();
        ASSERT_TRUE(fs->ChangePassword("", "", ""));
        // An empty new password leaves the container unencrypted, both on this object and after
        // reopening.
        EXPECT_FALSE(fs->IsEncrypted());
    }
    auto fs = Open("");
    EXPECT_FALSE(fs->IsEncrypted());
    ExpectContent(*fs);
    // The container-key pages are now readable without any key.
    FileRec rec = fs->ReadItem(fs->FindItem("\\Data\\docs\\deep\\b.bin"));
    TPageRecord map, data;
    fs->PageFile().InitPage(map);
    fs->PageFile().InitPage(data);
    ASSERT_TRUE(fs->PageFile().ReadPage(map, rec.FirstMapPageNo));
    int32_t first;
    std::memcpy(&first, map.Data, 4);
    // The first data page is read straight from the page file, bypassing the file API;
    // EncryptionType 0 and data equal to the first kPds pattern bytes show that it is stored
    // plain.
    ASSERT_TRUE(fs->PageFile().ReadPage(data, first, true));
    EXPECT_EQ(0, data.Header.EncryptionType);
    auto expected = Pattern(5000, 2);
    EXPECT_EQ(0, std::memcmp(expected.data(), data.Data, kPds));
    fs->PageFile().FreePage(map);
    fs->PageFile().FreePage(data);
}

TEST_F(RepairTest, SamePasswordOnlyReseals) {
    auto before = ReadAll(name);
    {
        auto fs = Open();
        ASSERT_TRUE(fs->ChangePassword("old", "Where?", "Here"));
    }
    auto after = ReadAll(name);
    ASSERT_EQ(before.size(), after.size());
    // Only the key record (and the header checksum) changed.
    for (size_t i = 0; i < before.size(); ++i) {
        // Offsets count from the 280 bytes ahead of the container header: bytes 8..11 hold the
        // header checksum and bytes 52..223 hold the 172-byte key record, so every other byte must
        // match.
        bool inHeader = i >= 280 + 8 && i < 280 + 12;
        bool inRecord = i >= 280 + 52 && i < 280 + 224;
        if (!inHeader && !inRecord) {
            ASSERT_EQ(before[i], after[i]) << "byte " << i;
        }
    }
    // The images still differ, so the reseal did write a new key record.
    EXPECT_NE(before, after);
    ExpectContent(*Open());
}

TEST_F(RepairTest, BackupNameSkipsExistingFilesAndIsRemoved) {
    // name + "0" already exists with unrelated bytes, so the backup has to use another name.
    WriteAll(name + "0", {1, 2, 3});
    auto fs = Open();
    std::string log;
    ASSERT_TRUE(fs->Repair(log, true));
    // The existing file is left as it was, and neither name + "1" nor the work file remains.
    EXPECT_EQ(std::vector<uint8_t>({1, 2, 3}), ReadAll(name + "0"));
    EXPECT_FALSE(std::filesystem::exists(name + "1"));
    EXPECT_FALSE(std::filesystem::exists(name + "_new"));
}

TEST_F(RepairTest, ReadOnlyContainersAreNotChanged) {
    // On a read-only open, both repair and password change return false.
    auto fs = Open("old", kOpenRead);
    std::string log;
    EXPECT_FALSE(fs->Repair(log, true));
    EXPECT_FALSE(fs->ChangePassword("x", "", ""));
}

}  // namespace
}  // namespace qd
