/*
 * Tests of the directory manager over a freshly created page file, covering slot and page
 * bookkeeping, lookups, open counts, renames, folder removal, the current directory and item
 * passwords. The fixture holds the page file, free space manager and directory manager as a stack
 * that Open tears down and rebuilds, so reopening proves a change reached the container. Several
 * tests snapshot the raw container bytes to show that an operation wrote nothing.
 */
#include "engine/DIRManager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/FreeSpaceManager.h"
#include "engine/PageFileManager.h"
#include "platform/Exception.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::ReadAll;
using test::TempDir;

// A container with a directory manager over it, reopenable.
class DirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary is built with kModeCreate only to create the container and is destroyed at
        // the end of the statement, so Open can then open the same file with the same settings.
        TPageFileManager(name, -1, 8, 4096, false, "", "", "pw", kModeCreate);
        Open();
    }
    void Open(TOpenMode mode = kOpenExclusive) {
        // Released in reverse order of construction, because the directory manager refers to both
        // the page file and the free space manager, and the free space manager refers to the page
        // file.
        dirs.reset();
        fsm.reset();
        pf.reset();
        pf = std::make_unique<TPageFileManager>(name, -1, 8, 4096, false, "", "", "pw", mode);
        fsm = std::make_unique<TFreeSpaceManager>(*pf);
        dirs = std::make_unique<TDIRManager>(*pf, *fsm);
    }
    // Returns the Link field of a page's header, the next page in its chain; a failed read is
    // recorded as a test failure.
    int32_t LinkOf(int32_t pageNo) {
        TPageRecord page;
        EXPECT_TRUE(pf->ReadPage(page, pageNo, false, "", 0));
        return page.Header.Link;
    }

    TempDir dir;
    std::string name = dir / "c.dsk";
    std::unique_ptr<TPageFileManager> pf;
    std::unique_ptr<TFreeSpaceManager> fsm;
    std::unique_ptr<TDIRManager> dirs;
};

// Seven items fit in one directory page, so the eighth adds a second page, which is linked from
// the first page's header and listed second in DirPages. Reopening and looking names up in upper
// case shows that the chain persisted and that lookups ignore case.
TEST_F(DirTest, EighthItemChainsASecondPage) {
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(dirs->CreateDir("\\d" + std::to_string(i)));
        EXPECT_EQ(1, pf->DirPageCount());
    }
    int32_t first = pf->FirstDirPage();
    int32_t linkBefore = LinkOf(first);
    ASSERT_TRUE(dirs->CreateDir("\\d7"));
    EXPECT_EQ(2, pf->DirPageCount());
    EXPECT_EQ(8, pf->DirSlotCount());
    EXPECT_NE(linkBefore, LinkOf(first));
    EXPECT_EQ(dirs->DirPages()[1], LinkOf(first));
    Open();
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(dirs->DirectoryExists("\\D" + std::to_string(i))) << i;
}

// Removing \a frees slot 0 without shrinking the slot count of 2, and the next item takes that
// slot instead of appending. Both the slot count and the page count stay unchanged.
TEST_F(DirTest, DeletedSlotsAreReusedFirst) {
    ASSERT_TRUE(dirs->CreateDir("\\a"));
    ASSERT_TRUE(dirs->CreateDir("\\b"));
    ASSERT_TRUE(dirs->RemoveDir("\\a"));
    EXPECT_EQ(2, pf->DirSlotCount());
    int32_t item = dirs->CreateFileItem("\\f", "", "", "");
    EXPECT_EQ(0, item);
    EXPECT_EQ(2, pf->DirSlotCount());
    EXPECT_EQ(1, pf->DirPageCount());
    Open();
    EXPECT_EQ(0, dirs->FindItem("\\f"));
    EXPECT_EQ(1, dirs->FindItem("\\b"));
}

// OpenItem returns -1 for a folder or a missing path, and GetOpenCount returns -1 for an unknown
// item.
TEST_F(DirTest, OpenItemRules) {
    ASSERT_TRUE(dirs->CreateDir("\\d"));
    ASSERT_GE(dirs->CreateFileItem("\\d\\f", "", "", ""), 0);
    TSecureString key;
    EXPECT_EQ(-1, dirs->OpenItem("\\d", "", key));
    EXPECT_EQ(-1, dirs->OpenItem("\\nope", "", key));
    int32_t item = dirs->OpenItem("\\d\\f", "", key);
    ASSERT_GE(item, 0);
    EXPECT_EQ(1, dirs->GetOpenCount(item));
    dirs->CloseItem(item);
    EXPECT_EQ(0, dirs->GetOpenCount(item));
    EXPECT_EQ(-1, dirs->GetOpenCount(999));

    // Closing everything before the snapshot lets the read-only open below be judged against the
    // container as it was left on disk.
    dirs.reset();
    fsm.reset();
    pf.reset();
    auto before = ReadAll(name);
    Open(kOpenRead);  // read only: the access time is not written
    EXPECT_GE(dirs->OpenItem("\\d\\f", "", key), 0);
    dirs.reset();
    fsm.reset();
    pf.reset();
    EXPECT_EQ(before, ReadAll(name));
}

// A case-only rename is allowed. Renaming onto an existing item or from an open one is refused,
// and missing parent folders of the target are created. FindItem gives -2 for a path that is gone.
TEST_F(DirTest, RenameRules) {
    ASSERT_TRUE(dirs->ForceDirectories("\\Docs"));
    ASSERT_GE(dirs->CreateFileItem("\\Docs\\a.txt", "", "", ""), 0);
    ASSERT_GE(dirs->CreateFileItem("\\Docs\\other.txt", "", "", ""), 0);
    EXPECT_TRUE(dirs->RenameFile("\\Docs\\a.txt", "\\Docs\\A.TXT"));
    EXPECT_EQ("\\Docs\\A.TXT", dirs->GetItemPath(dirs->FindItem("\\docs\\a.txt")));
    EXPECT_FALSE(dirs->RenameFile("\\Docs\\A.TXT", "\\Docs\\other.txt"));
    TSecureString key;
    int32_t open = dirs->OpenItem("\\Docs\\other.txt", "", key);
    EXPECT_FALSE(dirs->RenameFile("\\Docs\\other.txt", "\\Docs\\x.txt"));
    dirs->CloseItem(open);
    EXPECT_TRUE(dirs->RenameFile("\\Docs\\A.TXT", "\\New\\Sub\\b.txt"));
    EXPECT_TRUE(dirs->DirectoryExists("\\New\\Sub"));
    EXPECT_GE(dirs->FindItem("\\New\\Sub\\b.txt"), 0);
    EXPECT_EQ(-2, dirs->FindItem("\\Docs\\A.TXT"));
    // A folder moves with its subtree, but never into it.
    EXPECT_TRUE(dirs->RenameFile("\\New", "\\Docs\\New"));
    EXPECT_GE(dirs->FindItem("\\Docs\\New\\Sub\\b.txt"), 0);
    EXPECT_FALSE(dirs->RenameFile("\\Docs", "\\Docs\\New\\Docs"));
    EXPECT_FALSE(dirs->RenameFile("\\Docs", "\\Docs\\Missing\\Deeper"));
    EXPECT_EQ(-2, dirs->FindItem("\\Docs\\Missing")) << "no folder created for a refused move";
    // The adjacent literals join into "\\Docs\\X", a direct child of the folder being moved.
    EXPECT_FALSE(dirs->RenameFile("\\Docs", "\\Docs"  "\\X"));
    Open();
    EXPECT_GE(dirs->FindItem("\\Docs\\New\\Sub\\b.txt"), 0);
}

// A hidden file still keeps the folder from being removed. The folder only counts as empty once
// that record is marked Deleted through WriteItem.
TEST_F(DirTest, RemoveDirNeedsAnEmptyFolder) {
    ASSERT_TRUE(dirs->CreateDir("\\d"));
    int32_t f = dirs->CreateFileItem("\\d\\hidden", "", "", "");
    FileRec rec = dirs->ReadItem(f);
    rec.Attr = faHidden;
    dirs->WriteItem(f, rec);
    EXPECT_FALSE(dirs->RemoveDir("\\d"));
    EXPECT_FALSE(dirs->RemoveDir("\\d\\hidden")) << "not a folder";
    EXPECT_FALSE(dirs->RemoveDir("\\"));
    rec.Deleted = 1;
    dirs->WriteItem(f, rec);
    EXPECT_TRUE(dirs->RemoveDir("\\d"));
}

// Forcing paths that already exist, including with forward slashes, must leave the container byte
// for byte unchanged. A file standing where a folder is wanted makes CreateDir return false and
// ForceDirectories throw.
TEST_F(DirTest, ForceDirectories) {
    ASSERT_TRUE(dirs->ForceDirectories("\\a\\b\\c"));
    EXPECT_TRUE(dirs->DirectoryExists("\\a\\b"));
    dirs.reset();
    fsm.reset();
    pf.reset();
    auto before = ReadAll(name);
    Open();
    EXPECT_TRUE(dirs->ForceDirectories("\\a\\b\\c"));
    EXPECT_TRUE(dirs->ForceDirectories("/a/b"));
    dirs.reset();
    fsm.reset();
    pf.reset();
    EXPECT_EQ(before, ReadAll(name)) << "nothing written for existing folders";
    Open();
    // A file in the way of a folder is not shadowed by a folder of the same name.
    ASSERT_GE(dirs->CreateFileItem("\\a\\file", "", "", ""), 0);
    EXPECT_FALSE(dirs->CreateDir("\\a\\FILE"));
    EXPECT_THROW(dirs->ForceDirectories("\\a\\file\\x"), Exception);
}

// Relative paths resolve against the current directory, and ".." steps up from x back to \w.
// SetCurrentDir refuses a missing folder, and "\\" sets the root.
TEST_F(DirTest, CurrentDirectoryAndRelativePaths) {
    ASSERT_TRUE(dirs->ForceDirectories("\\w\\x"));
    ASSERT_TRUE(dirs->SetCurrentDir("\\w"));
    EXPECT_EQ("\\w", dirs->GetCurrentDir());
    ASSERT_GE(dirs->CreateFileItem("rel.txt", "", "", ""), 0);
    EXPECT_GE(dirs->FindItem("\\w\\rel.txt"), 0);
    EXPECT_GE(dirs->FindItem("x\\..\\rel.txt"), 0);
    EXPECT_FALSE(dirs->SetCurrentDir("\\none"));
    ASSERT_TRUE(dirs->SetCurrentDir("\\"));
    EXPECT_EQ("\\", dirs->GetCurrentDir());
}

// Item passwords are case sensitive, an item without one accepts any password, and a missing item
// fails the check. A 172-byte key record copied onto another item survives a reopen unchanged.
TEST_F(DirTest, ItemPasswords) {
    ASSERT_GE(dirs->CreateFileItem("\\p", "secret", "q", "a"), 0);
    ASSERT_GE(dirs->CreateFileItem("\\n", "", "", ""), 0);
    EXPECT_TRUE(dirs->CheckItemPassword("\\p", "secret"));
    EXPECT_FALSE(dirs->CheckItemPassword("\\p", "Secret"));
    EXPECT_TRUE(dirs->CheckItemPassword("\\n", "anything"));
    EXPECT_FALSE(dirs->CheckItemPassword("\\missing", ""));
    TSecureString key;
    ASSERT_GE(dirs->OpenItem("\\p", "secret", key), 0);
    EXPECT_EQ(33u, key.size());
    uint8_t record[172];
    ASSERT_TRUE(dirs->GetKeyRecord("\\p", record));
    dirs->SetKeyRecord("\\n", record);
    Open();
    EXPECT_TRUE(dirs->CheckItemPassword("\\p", "secret"));
    uint8_t copy[172];
    ASSERT_TRUE(dirs->GetKeyRecord("\\n", copy));
    EXPECT_EQ(0, std::memcmp(record, copy, 172));
}

}  // namespace
}  // namespace qd
