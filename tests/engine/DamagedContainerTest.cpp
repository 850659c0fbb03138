// Containers that are valid page by page but wrong in structure, as a buggy
// or hostile build could leave them: opening them must end with a clear
// error before anything is written, never a hang, a crash, a huge
// allocation or a write over another item's pages.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/FreeSpaceManager.h"
#include "engine/KeyRecord.h"
#include "engine/PageFileManager.h"
#include "engine/SingleFileSystem.h"
#include "platform/Exception.h"
#include "support/ContainerSurgery.h"
#include "support/Helpers.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::ContainerSurgery;
using test::MessageOf;

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t((i * 131 + seed * 7919) >> 3);
    return out;
}

std::string FileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DamagedContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TSingleFileSystem fs(name, kModeCreate, "right");
        Write(fs, "\\a.txt", Bytes(3 * kPds + 100, 1));
        Write(fs, "\\b.bin", Bytes(2 * kPds, 2));
        ASSERT_TRUE(fs.CreateDir("\\docs"));
        // Enough items for a second directory page.
        for (int i = 0; i < 8; ++i) Write(fs, "\\docs\\f" + std::to_string(i), Bytes(10, uint32_t(i)));
    }
    static void Write(TSingleFileSystem& fs, const std::string& path, const std::vector<uint8_t>& data) {
        const int32_t h = fs.FileOpen(path, kModeCreate);
        ASSERT_GE(h, 0) << path;
        ASSERT_EQ(int32_t(data.size()), fs.FileWrite(h, data.data(), int32_t(data.size())));
        fs.FileClose(h);
    }
    static std::vector<uint8_t> Read(TSingleFileSystem& fs, const std::string& path, bool& ok) {
        const int32_t h = fs.FileOpen(path, kOpenRead);
        ok = h >= 0;
        if (!ok) return {};
        const int64_t size = fs.FileSeek(h, 0, soEnd);
        fs.FileSeek(h, 0, soBeginning);
        std::vector<uint8_t> out(static_cast<size_t>(size));
        try {
            ok = fs.FileRead(h, out.data(), int32_t(size)) == int32_t(size) && fs.LastError() == TEngineError::Ok;
        } catch (const Exception&) {
            ok = false;  // the engine raises on a damaged page map
        }
        fs.FileClose(h);
        return out;
    }
    // First map page and first data page of a file.
    std::pair<int32_t, int32_t> PagesOf(const std::string& path) {
        int32_t map = -1;
        {
            TSingleFileSystem fs(name, kOpenRead, "right");
            map = fs.ReadItem(fs.FindItem(path)).FirstMapPageNo;
        }
        int32_t first = 0;
        {
            ContainerSurgery s(name, "right");
            const auto data = s.ReadData(map);
            std::memcpy(&first, data.data(), 4);
        }
        return {map, first};
    }
    static constexpr int32_t kPds = 4096 - kPageHeaderSize;
    test::TempDir dir;
    std::string name = dir / "d.dsk";
};

// About one wrong password in 65,536 passes the key record's 16-bit check.
// Such a password must still be refused, and the file stay as it was.
TEST_F(DamagedContainerTest, AWrongPasswordThatPassesTheKeyCheckIsStillWrong) {
    uint8_t record[kKeyRecordSize];
    {
        TPageFileManager pf(name, -1, 8, 4096, false, "", "", "right", kOpenRead);
        std::memcpy(record, pf.KeyRecord(), sizeof record);
    }
    std::string colliding;
    for (int i = 0; i < 4'000'000 && colliding.empty(); ++i) {
        const std::string guess = "guess" + std::to_string(i);
        TSecureString key;
        if (UnsealKey(record, guess, key)) colliding = guess;
    }
    ASSERT_FALSE(colliding.empty()) << "no password passing the 16-bit check was found";
    const std::string before = FileBytes(name);
    EXPECT_FALSE(CheckPassword(name, colliding));
    EXPECT_NE(std::string::npos, MessageOf([&] { TSingleFileSystem fs(name, kOpenExclusive, colliding); })
                                     .find("invalid password"));
    EXPECT_EQ(before, FileBytes(name));
    EXPECT_TRUE(CheckPassword(name, "right"));
}

// Each row damages a fresh container one way. Damage to the container's own
// structure makes a writable open refuse it with a message naming the damage.
// A damaged page map (rows without a message) leaves the container usable,
// but every read and write of that file fails and no other item changes.
TEST_F(DamagedContainerTest, StructuralDamageIsRefusedBeforeAnythingIsWritten) {
    const std::string pristine = FileBytes(name);
    const auto [aMap, aData] = PagesOf("\\a.txt");
    const auto [bMap, bData] = PagesOf("\\b.bin");
    struct Row {
        const char* What;
        std::function<void(ContainerSurgery&)> Damage;
        const char* Message;
    } rows[] = {
        {"directory link to itself",
         [](ContainerSurgery& s) {
             const int32_t first = s.DirPage(0);
             s.EditPage(first, [&](TPageHeader& h, uint8_t*) { h.Link = first; }, s.DirBytes());
         },
         "damaged directory chain"},
        {"directory link outside the file",
         [](ContainerSurgery& s) { s.EditPage(s.DirPage(0), [](TPageHeader& h, uint8_t*) { h.Link = 1 << 30; }, s.DirBytes()); },
         "damaged directory chain"},
        {"directory page count far beyond the file",
         [](ContainerSurgery& s) { s.Pages().SetDirPageCount(200000); s.SaveHeader(); },
         "directory page count"},
        {"directory page stored plain",
         [](ContainerSurgery& s) { s.EditPage(s.DirPage(1), [](TPageHeader& h, uint8_t*) { h.EncryptionType = 0; }, s.DirBytes()); },
         "not a directory page"},
        {"directory page of another kind",
         [](ContainerSurgery& s) { s.EditPage(s.DirPage(0), [](TPageHeader& h, uint8_t*) { h.PageType = kPageTypeMap; }, s.DirBytes()); },
         "not a directory page"},
        {"page size 0x7fffffff",
         [](ContainerSurgery& s) {
             const int32_t huge = 0x7fffffff;
             std::memcpy(s.Pages().Header() + 16, &huge, 4);
             s.SaveHeader();
         },
         "page size"},
        {"page count far beyond the file",
         [](ContainerSurgery& s) { s.Pages().SetPageCount(0x7ffffff0); s.SaveHeader(); },
         "page count"},
        {"map entry naming a directory page",
         [&](ContainerSurgery& s) {
             const int32_t dirPage = s.DirPage(0);
             s.EditPage(aMap, [&](TPageHeader&, uint8_t* d) { std::memcpy(d, &dirPage, 4); });
         },
         ""},
        {"map entry 0 (the header page)",
         [&](ContainerSurgery& s) {
             const int32_t zero = 0;
             s.EditPage(aMap, [&](TPageHeader&, uint8_t* d) { std::memcpy(d + 4, &zero, 4); });
         },
         ""},
        {"map page of another kind",
         [&](ContainerSurgery& s) { s.EditPage(aMap, [](TPageHeader& h, uint8_t*) { h.PageType = kPageTypeData; }); },
         ""},
        {"a page held by two files",
         [&](ContainerSurgery& s) { s.EditPage(bMap, [&](TPageHeader&, uint8_t* d) { std::memcpy(d, &aData, 4); }); },
         "is held twice"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        {
            std::ofstream out(name, std::ios::binary | std::ios::trunc);
            out << pristine;
        }
        {
            ContainerSurgery s(name, "right");
            row.Damage(s);
        }
        const std::string damaged = FileBytes(name);
        if (*row.Message) {
            const std::string message = MessageOf([&] { TSingleFileSystem fs(name, kOpenExclusive, "right"); });
            EXPECT_NE(std::string::npos, message.find(row.Message)) << message;
            EXPECT_TRUE(damaged == FileBytes(name)) << "the refused open changed the file";
        } else {
            TSingleFileSystem fs(name, kOpenExclusive, "right");
            bool ok = true;
            Read(fs, "\\a.txt", ok);
            EXPECT_FALSE(ok) << "the damaged file read as content";
            const int32_t h = fs.FileOpen("\\a.txt", kOpenReadWrite);
            ASSERT_GE(h, 0);
            const auto junk = Bytes(2 * kPds, 77);
            int32_t written = -1;
            try {
                written = fs.FileWrite(h, junk.data(), int32_t(junk.size()));
            } catch (const Exception&) {
            }
            EXPECT_NE(int32_t(junk.size()), written) << "a write through a damaged map went through";
            fs.FileClose(h);
            bool bOk = false;
            EXPECT_TRUE(Bytes(2 * kPds, 2) == Read(fs, "\\b.bin", bOk)) << "another file changed";
            EXPECT_TRUE(bOk);
            EXPECT_TRUE(fs.DirectoryExists("\\docs"));
        }
    }
    (void)bData;
}

// A page map naming a page of another kind is never read as file content.
TEST_F(DamagedContainerTest, ADataEntryNamingAMapPageReadsAsDamage) {
    const auto [aMap, aData] = PagesOf("\\a.txt");
    const auto [bMap, bData] = PagesOf("\\b.bin");
    (void)aData;
    (void)bData;
    {
        // b's first data page becomes a's map page: valid range, wrong kind.
        ContainerSurgery s(name, "right");
        s.EditPage(bMap, [&](TPageHeader&, uint8_t* d) { std::memcpy(d, &aMap, 4); });
    }
    TSingleFileSystem fs(name, kOpenRead, "right");
    bool ok = true;
    Read(fs, "\\b.bin", ok);
    EXPECT_FALSE(ok) << "a map page was read as file content";
    const auto a = Read(fs, "\\a.txt", ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Bytes(3 * kPds + 100, 1), a);
}

// A data page wrongly marked free in the allocation map is marked in use
// again by a writable open, so a new file never takes it.
TEST_F(DamagedContainerTest, APageWronglyMarkedFreeIsNeverHandedOut) {
    const auto [aMap, aData] = PagesOf("\\a.txt");
    (void)aMap;
    {
        ContainerSurgery s(name, "right");
        TFreeSpaceManager fsm(s.Pages());
        ASSERT_FALSE(fsm.IsPageFree(aData));
        const int64_t bit = aData - s.Pages().FirstExtentPage();
        s.EditPage(fsm.PFSPageMap()[0],
                   [&](TPageHeader&, uint8_t* d) { d[bit >> 3] = uint8_t(d[bit >> 3] | (1u << (bit & 7))); },
                   fsm.PFSBytesPerPage());
        TFreeSpaceManager reread(s.Pages());
        ASSERT_TRUE(reread.IsPageFree(aData)) << "the damage did not take";
    }
    {
        // A reading open changes nothing but sees the damage.
        TSingleFileSystem fs(name, kOpenRead, "right");
        const auto problems = fs.CheckConsistency();
        ASSERT_EQ(1u, problems.size());
        EXPECT_EQ("page " + std::to_string(aData) + " is in use but marked free", problems[0]);
    }
    {
        TSingleFileSystem fs(name, kOpenExclusive, "right");
        EXPECT_FALSE(fs.FreeSpace().IsPageFree(aData));
        EXPECT_TRUE(fs.CheckConsistency().empty());
        Write(fs, "\\new.bin", Bytes(6 * kPds, 9));
    }
    TSingleFileSystem fs(name, kOpenRead, "right");
    bool ok = false;
    EXPECT_EQ(Bytes(3 * kPds + 100, 1), Read(fs, "\\a.txt", ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(Bytes(6 * kPds, 9), Read(fs, "\\new.bin", ok));
    EXPECT_FALSE(fs.FreeSpace().IsPageFree(aData));
}

}  // namespace
}  // namespace qd
