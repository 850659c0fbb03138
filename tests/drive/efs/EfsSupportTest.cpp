// The parts of the drive library that need no mount: the
// spelling-insensitive key and the table of kernel nodes.

#include <gtest/gtest.h>

#include <algorithm>

#include "drive/efs/EfsNodes.h"
#include "drive/efs/EfsSupport.h"
#include "platform/Time.h"

namespace qd::efs {
namespace {

// Names are UTF-8 bytes; folding must merge letter case beyond ASCII, including final and capital
// sigma, yet keep "a" and "ä" apart, so accents are not stripped.
TEST(EfsNamesTest, SpellingsOfOneNameFoldToOneKey) {
    EXPECT_EQ(FoldName("Report.TXT"), FoldName("report.txt"));
    EXPECT_EQ(FoldName("\xC3\x84rger"), FoldName("\xC3\xA4RGER"));   // Ä / ä
    EXPECT_EQ(FoldName("\xCF\x82"), FoldName("\xCE\xA3"));            // final sigma / capital sigma
    EXPECT_NE(FoldName("report1"), FoldName("report2"));
    EXPECT_NE(FoldName("a"), FoldName("\xC3\xA4"));
}

// Each nanosecond value is a multiple of 100 and one time lies before the Unix epoch, so the round
// trip must reproduce both fields exactly, including a negative second.
TEST(EfsNamesTest, TimesConvertExactlyBothWays) {
    for (const timespec ts : {timespec{1700000000, 123456700}, timespec{-1, 999999900}, timespec{0, 0}}) {
        const timespec back = FileTimeToTimespec(TimespecToFileTime(ts));
        EXPECT_EQ(ts.tv_sec, back.tv_sec);
        EXPECT_EQ(ts.tv_nsec, back.tv_nsec);
    }
    EXPECT_EQ(kFileTimeUnixEpoch, TimespecToFileTime(timespec{0, 0}));
}

// Each comma and each backslash gets a preceding backslash: ", " becomes "\, " and a single
// backslash becomes two.
TEST(EfsNamesTest, OptionValuesEscapeCommasAndBackslashes) {
    EXPECT_EQ("My\\, Drive \\\\ 2", EscapeOptionValue("My, Drive \\ 2"));
}

// ------------------------------------------------------------ nodes

class EfsNodeTableTest : public ::testing::Test {
protected:
    // The UTF-16 spelling is a byte-by-byte widening of the name, so only ASCII names fit here;
    // Lookups is raised so the later Forget(node, 1) calls have a count to take back.
    TNode* Bind(TNode* parent, const std::string& name, bool dir = false) {
        TNode* node = nodes_.Bind(parent, name, std::u16string(name.begin(), name.end()), dir);
        ++node->Lookups;
        return node;
    }
    std::u16string Path(const TNode* node) {
        std::u16string path;
        EXPECT_TRUE(nodes_.PathOf(node, path));
        return path;
    }
    // Sorted so comparisons do not depend on the order the table returns spellings in.
    std::vector<TNode*> Spellings(const TNode* node) {
        std::vector<TNode*> out;
        nodes_.Spellings(node, out);
        std::sort(out.begin(), out.end());
        return out;
    }
    TNodeTable nodes_;
};

// "Docs" and "docs" are separate nodes, so "a.txt" and "A.TXT" beneath them get different inodes
// yet are each other's spellings; a path is built from the node's own spellings, and the root's
// path is a single backslash.
TEST_F(EfsNodeTableTest, SpellingsAreFoundThroughDifferentlySpelledFolders) {
    TNode* docs = Bind(nodes_.Root(), "Docs", true);
    TNode* docsLower = Bind(nodes_.Root(), "docs", true);
    TNode* a = Bind(docs, "a.txt");
    TNode* aUpper = Bind(docsLower, "A.TXT");
    TNode* other = Bind(docsLower, "b.txt");
    EXPECT_NE(a->Ino, aUpper->Ino);
    EXPECT_EQ(Bind(docs, "a.txt"), a);  // the same spelling is the same node
    std::vector<TNode*> both{a, aUpper};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, Spellings(a));
    EXPECT_EQ(both, Spellings(aUpper));
    EXPECT_EQ(std::vector<TNode*>{other}, Spellings(other));
    EXPECT_EQ(u"\\docs\\A.TXT", Path(aUpper));
    EXPECT_EQ(u"\\", Path(nodes_.Root()));
}

// The move renames and reparents the folder only, yet the file two levels down reports the new
// path, and the folded name "new" finds the renamed folder.
TEST_F(EfsNodeTableTest, AMovedFolderCarriesItsChildren) {
    TNode* dir = Bind(nodes_.Root(), "old", true);
    TNode* sub = Bind(dir, "sub", true);
    TNode* file = Bind(sub, "f");
    TNode* target = Bind(nodes_.Root(), "target", true);
    nodes_.Move(dir, target, "New", u"New");
    EXPECT_EQ(u"\\target\\New\\sub\\f", Path(file));
    EXPECT_EQ(nullptr, nodes_.Child(nodes_.Root(), "old"));
    EXPECT_EQ(dir, nodes_.Child(target, "New"));
    std::vector<TNode*> out;
    nodes_.Spellings(target, "new", out);
    EXPECT_EQ(std::vector<TNode*>{dir}, out);
}

// A retired folder drops out of name lookup and a same-named bind gets a new inode. Its file's
// path is refused unless the third argument allows deleted ancestors. A node is freed only when
// forgotten, not open and without children: the folder survives its Forget while the file exists,
// the file survives while OpenCached is raised, and releasing the file frees both.
TEST_F(EfsNodeTableTest, RetiredNodesAreStaleAndFreedWhenForgotten) {
    TNode* dir = Bind(nodes_.Root(), "d", true);
    TNode* file = Bind(dir, "f");
    const uint64_t dirIno = dir->Ino, fileIno = file->Ino;
    nodes_.Retire(dir, true);
    std::u16string path;
    EXPECT_FALSE(nodes_.PathOf(file, path));  // under a deleted folder
    EXPECT_TRUE(nodes_.PathOf(file, path, true));
    EXPECT_EQ(nullptr, nodes_.Child(nodes_.Root(), "d"));
    EXPECT_NE(Bind(nodes_.Root(), "d", true)->Ino, dirIno);  // a new folder of that name is a new node

    nodes_.Forget(dir, 1);
    EXPECT_NE(nullptr, nodes_.Find(dirIno));  // its child still holds it
    ++file->OpenCached;
    nodes_.Forget(file, 1);
    EXPECT_NE(nullptr, nodes_.Find(fileIno));  // open
    --file->OpenCached;
    nodes_.Release(file);
    EXPECT_EQ(nullptr, nodes_.Find(fileIno));
    EXPECT_EQ(nullptr, nodes_.Find(dirIno));
}

// Binding an existing name with the other kind marks the old node Deleted and puts a new node
// under that name.
TEST_F(EfsNodeTableTest, ANameThatChangedKindGetsANewNode) {
    TNode* file = Bind(nodes_.Root(), "x");
    const uint64_t ino = file->Ino;
    TNode* dir = Bind(nodes_.Root(), "x", true);
    EXPECT_NE(ino, dir->Ino);
    EXPECT_TRUE(nodes_.Find(ino)->Deleted);
    EXPECT_EQ(dir, nodes_.Child(nodes_.Root(), "x"));
}

}  // namespace
}  // namespace qd::efs
