/*
 * Tests TDIRArray, a table of FileRec items addressed by item number and kept in two indexes.
 * NameIndex is ordered by CompareNames and ParentIndex by ParentID, and both hold only items not
 * marked Deleted. The DirTree fixture builds a small tree and checks path resolution, path
 * building, record changes, search slots and record filling. Free tests cover growth, bulk
 * loading, MatchesMask and SplitPath. DIRArrayModel makes random changes alongside a std::map
 * model and checks after every step that the table and both indexes agree with it; NameOrderGuard
 * fixes the collation that the index order depends on.
 */
#include "engine/DIRArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cipher/NameCompare.h"
#include "platform/Exception.h"
#include "platform/Time.h"

namespace qd {
namespace {

// The memset zeroes every byte, padding included, so later memcmp checks between records compare
// only the fields that were set. IsDirectory follows the faDirectory bit of attr.
FileRec MakeRec(const std::string& name, int32_t parent, uint32_t attr = faArchive) {
    FileRec rec;
    std::memset(&rec, 0, sizeof rec);
    rec.FirstMapPageNo = -1;
    rec.SetName(name);
    rec.ParentID = parent;
    rec.Attr = attr;
    rec.IsDirectory = (attr & faDirectory) ? 1 : 0;
    return rec;
}

// Copies the index's first ItemCount entries, which are item numbers in index order.
std::vector<int32_t> Entries(const TIntegerArray& a) {
    return std::vector<int32_t>(a.Data(), a.Data() + a.ItemCount());
}

// Returns what() of a thrown qd Exception, or "(no exception)" when f returns normally. Other
// exception types pass through.
std::string ExceptionMessage(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// Pins the process-wide name order to plain Unicode folding for the test and
// puts the previous one back afterwards.
class NameOrderGuard {
public:
    // SetNameCollation returns the collation it replaces. The destructor puts it back only when
    // one was returned.
    NameOrderGuard() : FSaved(SetNameCollation(TNameCollation::Unicode(false))) {}
    ~NameOrderGuard() {
        if (FSaved) SetNameCollation(FSaved);
    }

private:
    std::shared_ptr<const TNameCollation> FSaved;
};

// \Data            (dir)
//   Work           (dir)
//     Report
//   readme.txt
//   hidden.txt     (hidden)
//   system.sys     (system)
//   locked.txt     (read-only)
// \Other           (dir)
//   notes.txt
class DirTree : public ::testing::Test {
protected:
    // Items are numbered in the order they are added: Data 0, Work 1, Report 2, readme.txt 3,
    // Other 4, notes.txt 5, hidden.txt 6, system.sys 7, locked.txt 8. The table therefore holds
    // nine items, and searches that list results by number put hidden, system and locked after
    // readme.
    void SetUp() override {
        Data = Add("Data", kRootItem, faDirectory);
        Work = Add("Work", Data, faDirectory);
        Report = Add("Report", Work);
        Readme = Add("readme.txt", Data);
        Other = Add("Other", kRootItem, faDirectory);
        Notes = Add("notes.txt", Other);
        Hidden = Add("hidden.txt", Data, faHidden);
        System = Add("system.sys", Data, faSysFile);
        Locked = Add("locked.txt", Data, faReadOnly);
    }

    // The new record always takes the last slot, so its number is ItemCount() - 1.
    int32_t Add(const std::string& name, int32_t parent, uint32_t attr = faArchive) {
        table.AddItem(MakeRec(name, parent, attr));
        return table.ItemCount() - 1;
    }

    // Names a search returns, FindFirst through the final FindNext.
    std::vector<std::string> Search(const std::string& mask, uint32_t attr, int32_t baseDir = kRootItem) {
        // Collects names while the return code is 0 and then closes the search, even when
        // FindFirst failed, because a failed search still holds a slot.
        std::vector<std::string> names;
        TSearchRec sr;
        for (int32_t rc = table.FindFirst(mask, attr, baseDir, sr); rc == 0; rc = table.FindNext(sr))
            names.push_back(sr.Name);
        table.FindClose(sr);
        return names;
    }

    // Checks only adjacent pairs for non-decreasing order, so equal names or equal parent numbers
    // may sit side by side in any order.
    void ExpectIndexesSorted() const {
        const auto names = Entries(table.NameIndex());
        for (size_t k = 1; k < names.size(); ++k)
            EXPECT_LE(CompareNames(table.ReadItem(names[k - 1]).NameString(),
                                   table.ReadItem(names[k]).NameString()),
                      0);
        const auto parents = Entries(table.ParentIndex());
        for (size_t k = 1; k < parents.size(); ++k)
            EXPECT_LE(table.ReadItem(parents[k - 1]).ParentID, table.ReadItem(parents[k]).ParentID);
    }

    NameOrderGuard order;
    // In the growth test, capacity moves in multiples of the first argument, with steps that
    // double until they reach the second.
    TDIRArray table{7, 70};
    int32_t Data, Work, Report, Readme, Other, Notes, Hidden, System, Locked;
};

// ---- Paths -----------------------------------------------------------------------

TEST_F(DirTree, ResolvePathCases) {
    // The 259-character name is the target for an over-long path segment. The orphan's parent
    // number 1000 lies beyond the table.
    const std::string longName(259, 'L');
    const int32_t longItem = Add(longName, kRootItem);
    const int32_t orphan = Add("orphan", 1000);  // damaged parent number

    struct Case {
        std::string path;
        int32_t start;
        int32_t expected;
    };
    // -2 marks a path that is malformed or names something found nowhere, and -3 a name that
    // exists in the table but not in the directory reached. ".." climbs one level and stays at the
    // root.
    const std::vector<Case> cases = {
        {"\\", kRootItem, kRootItem},
        {"/", kRootItem, kRootItem},
        {"\\", Work, kRootItem},
        {"\\Data", Work, Data},
        {"/Data/Work", kRootItem, Work},
        {"\\Data/Work\\Report", kRootItem, Report},  // mixed separators
        {"Data\\Work", kRootItem, Work},
        {"\\Data\\Work\\", kRootItem, Work},           // one trailing separator is fine
        {"\\DATA\\wORK\\report", kRootItem, Report},   // letter case does not matter
        {"\\Data\\\\Work", kRootItem, -2},             // empty segment inside
        {"\\\\Data", kRootItem, -2},
        {"\\Data\\Work\\\\", kRootItem, -2},
        {"\\Work", kRootItem, -3},                     // exists, but in another directory
        {"\\Data\\notes.txt", kRootItem, -3},
        {"\\Nowhere", kRootItem, -2},                  // exists nowhere
        {"\\Data\\Nowhere\\Report", kRootItem, -2},
        {"\\Data\\readme.txt\\x", kRootItem, -2},
        {"", kRootItem, -2},
        {"Report", Work, Report},                      // relative to the start directory
        {"..", Work, Data},
        {"..\\..\\Other/notes.txt", Work, Notes},
        {"..", kRootItem, kRootItem},                  // the root is its own parent
        {"\\..\\Data", Report, Data},
        {".", Data, -2},                               // "." is an ordinary name
        {"Work", 100, -2},                             // start beyond the table
        {"Work", -2, -2},
        {"\\" + std::string(300, 'l'), kRootItem, longItem},  // segments are cut to 259
        {"..", orphan, -3},
    };
    // The streamed text names the path and start item of a failing case.
    for (const auto& c : cases)
        EXPECT_EQ(table.ResolvePath(c.path, c.start), c.expected) << '"' << c.path << "\" from " << c.start;
}

TEST_F(DirTree, GetItemPath) {
    // Paths are built from the stored names in their stored case, joined with backslashes.
    EXPECT_EQ(table.GetItemPath(Report), "\\Data\\Work\\Report");
    EXPECT_EQ(table.GetItemPath(Data), "\\Data");
    EXPECT_EQ(table.GetItemPath(kRootItem), "\\");
    // Item number 9, one past the last item, gives the root path.
    EXPECT_EQ(table.GetItemPath(table.ItemCount()), "\\");

    const int32_t longItem = Add(std::string(259, 'x'), Data);
    // A 259-character name shows up as only 255 characters in the built path.
    EXPECT_EQ(table.GetItemPath(longItem), "\\Data\\" + std::string(255, 'x'));

    // An item whose parent number is its own number stops the climb after one name.
    const int32_t self = Add("self", 0);
    FileRec rec = table.ReadItem(self);
    rec.ParentID = self;
    table.UpdateItem(rec, self);
    EXPECT_EQ(table.GetItemPath(self), "\\self");

    // A damaged chain that loops ends after at most one name per item.
    const int32_t a = Add("a", kRootItem);
    const int32_t b = Add("b", a);
    rec = table.ReadItem(a);
    rec.ParentID = b;
    table.UpdateItem(rec, a);
    const std::string looped = table.GetItemPath(b);
    // With the four extra adds the table holds 13 items, so the path has at most 13 separators,
    // and it must still end with b's own name.
    EXPECT_LE(std::count(looped.begin(), looped.end(), '\\'), table.ItemCount());
    EXPECT_EQ(looped.substr(looped.size() - 2), "\\b");
}

TEST_F(DirTree, HasChildren) {
    // The root has live children: Data and Other.
    EXPECT_TRUE(table.HasChildren(kRootItem));
    EXPECT_TRUE(table.HasChildren(Work));
    EXPECT_FALSE(table.HasChildren(Report));
    FileRec rec = table.ReadItem(Report);
    rec.Deleted = 1;
    table.UpdateItem(rec, Report);
    // Report was Work's only child. Once it is marked deleted it no longer counts, so Work reports
    // no children.
    EXPECT_FALSE(table.HasChildren(Work));
}

// ---- Changing items ------------------------------------------------------------------

TEST_F(DirTree, DeleteAndReviveKeepTheSlot) {
    // Deleting keeps the slot, so ItemCount stays the same, but drops the item from both indexes.
    // IndexedCount counts only indexed items.
    const int32_t count = table.ItemCount();
    const int32_t indexed = table.IndexedCount();
    FileRec rec = table.ReadItem(Readme);
    rec.Deleted = 1;
    table.UpdateItem(rec, Readme);

    EXPECT_EQ(table.ItemCount(), count);
    EXPECT_EQ(table.IndexedCount(), indexed - 1);
    EXPECT_EQ(table.ReadItem(Readme).Deleted, 1);
    for (const auto* index : {&table.NameIndex(), &table.ParentIndex()}) {
        const auto e = Entries(*index);
        EXPECT_EQ(std::count(e.begin(), e.end(), Readme), 0);
        EXPECT_EQ(int32_t(e.size()), indexed - 1);
    }
    // Deleted items are invisible to both path resolution and searches.
    EXPECT_EQ(table.ResolvePath("\\Data\\readme.txt", kRootItem), -2);
    EXPECT_EQ(Search("\\Data\\readme.txt", 0), std::vector<std::string>{});

    // A deleted slot may change while deleted without touching the indexes.
    rec.SetName("zzz");
    table.UpdateItem(rec, Readme);
    EXPECT_EQ(table.IndexedCount(), indexed - 1);

    // Reviving puts the item back under the name it has now, and the lookup in upper case finds it
    // through CompareNames.
    rec.Deleted = 0;
    rec.SetName("readme.txt");
    table.UpdateItem(rec, Readme);
    EXPECT_EQ(table.ItemCount(), count);
    EXPECT_EQ(table.IndexedCount(), indexed);
    EXPECT_EQ(table.ResolvePath("\\Data\\README.TXT", kRootItem), Readme);
    ExpectIndexesSorted();
}

// Renaming and moving Work in one update re-sorts it in both indexes. The search under \Other
// lists Archive (item 1) before notes.txt (item 5) because results come in item-number order.
TEST_F(DirTree, RenameAndMoveRepairBothIndexes) {
    FileRec rec = table.ReadItem(Work);
    rec.SetName("Archive");
    rec.ParentID = Other;
    table.UpdateItem(rec, Work);
    EXPECT_EQ(table.ResolvePath("\\Other\\archive\\Report", kRootItem), Report);  // subtree moved along
    EXPECT_EQ(table.ResolvePath("\\Data\\Work", kRootItem), -2);
    EXPECT_EQ(Search("\\Other\\*", faDirectory), (std::vector<std::string>{"Archive", "notes.txt"}));
    ExpectIndexesSorted();

    // Changing only letter case or other fields leaves the entries in place.
    const auto before = Entries(table.NameIndex());
    // CompareNames treats "ARCHIVE" and "Archive" as equal, so the index entries stay in place
    // while the stored name changes.
    rec.SetName("ARCHIVE");
    rec.Size = 99;
    table.UpdateItem(rec, Work);
    EXPECT_EQ(Entries(table.NameIndex()), before);
    EXPECT_EQ(table.ReadItem(Work).NameString(), "ARCHIVE");
}

// A record added as deleted uses a slot and stays readable by number, but it is not indexed and
// cannot be found by path.
TEST_F(DirTree, AddingADeletedRecordTakesASlotOnly) {
    FileRec rec = MakeRec("ghost", kRootItem);
    rec.Deleted = 1;
    const int32_t indexed = table.IndexedCount();
    table.AddItem(rec);
    EXPECT_EQ(table.IndexedCount(), indexed);
    EXPECT_EQ(table.ResolvePath("\\ghost", kRootItem), -2);
    EXPECT_EQ(table.ReadItem(table.ItemCount() - 1).NameString(), "ghost");
}

// SetUp made nine items, so 9 is the first invalid number. Both failing calls leave ItemCount at
// 9.
TEST_F(DirTree, InvalidItemNumbersRaise) {
    EXPECT_EQ(ExceptionMessage([&] { table.ReadItem(-1); }), "TDIRArray.ReadItem - invalid itemNo = -1");
    EXPECT_EQ(ExceptionMessage([&] { table.ReadItem(table.ItemCount()); }),
              "TDIRArray.ReadItem - invalid itemNo = 9");
    EXPECT_EQ(ExceptionMessage([&] { table.UpdateItem(MakeRec("x", -1), 9); }),
              "TDIRArray.UpdateItem - invalid itemNo = 9");
    EXPECT_EQ(ExceptionMessage([&] { table.SetSize(3); }),
              "TDIRArray.SetSize - newSize < itemCount error.  newSize = 3 itemCount = 9");
    EXPECT_EQ(table.ItemCount(), 9);
}

TEST_F(DirTree, FindPositionModes) {
    // Two items named alike in different directories.
    const int32_t second = Add("README.TXT", Other);
    const auto names = Entries(table.NameIndex());
    // These cases show the flags at work. True in the second argument searches the name index and
    // false the parent index. With the last flag set, the call returns the first entry of a run of
    // equal keys, or -1 when there is none. With the third flag set instead, it returns where the
    // key would go: IndexedCount after every name and 0 for the empty name.
    const int32_t first = table.FindPosition(MakeRec("Readme.Txt", 5), true, false, true);
    ASSERT_GE(first, 0);
    EXPECT_EQ(names[size_t(first)], Readme);  // the first of the equal run
    EXPECT_EQ(names[size_t(first) + 1], second);
    EXPECT_EQ(table.FindPosition(MakeRec("readme.txt", 0), true, true, false), first);
    EXPECT_EQ(table.FindPosition(MakeRec("readme.tx", 0), true, false, true), -1);
    EXPECT_EQ(table.FindPosition(MakeRec("zzz", 0), true, true, false), table.IndexedCount());
    EXPECT_EQ(table.FindPosition(MakeRec("", 0), true, true, false), 0);

    const auto parents = Entries(table.ParentIndex());
    // The first entry whose ParentID is Data lies at position 1 or later, and the entry before it
    // belongs to another parent.
    const int32_t p = table.FindPosition(MakeRec("", Data), false, false, true);
    ASSERT_GE(p, 1);
    EXPECT_EQ(table.ReadItem(parents[size_t(p)]).ParentID, Data);
    EXPECT_NE(table.ReadItem(parents[size_t(p - 1)]).ParentID, Data);
    EXPECT_EQ(table.FindPosition(MakeRec("", 50), false, false, true), -1);
    EXPECT_EQ(table.FindPosition(MakeRec("", 50), false, true, false), table.IndexedCount());

    // On an empty table the insert position is 0 and an exact lookup finds nothing.
    TDIRArray empty(7, 70);
    EXPECT_EQ(empty.FindPosition(MakeRec("a", -1), true, true, false), 0);
    EXPECT_EQ(empty.FindPosition(MakeRec("a", -1), true, false, true), -1);
}

// ---- Storage -----------------------------------------------------------------------------

TEST(DIRArrayStorage, GrowthStepsDoubleUpToTheMaximum) {
    // Free tests have no fixture, so the collation is pinned here as well.
    NameOrderGuard order;
    TDIRArray table(7, 70);
    std::vector<int32_t> capacities;
    for (int i = 0; i < 170; ++i) {
        const int32_t before = table.Capacity();
        table.AddItem(MakeRec("f" + std::to_string(i), kRootItem));
        if (table.Capacity() != before) capacities.push_back(table.Capacity());
    }
    // Steps of 14, 28 and 56 and then 70 twice give 0 to 14, 42, 98, 168 and 238. Every value is a
    // multiple of 7, and 170 items need the fifth step.
    EXPECT_EQ(capacities, (std::vector<int32_t>{14, 42, 98, 168, 238}));
    EXPECT_EQ(table.ItemCount(), 170);

    TSearchRec sr;
    // Leaves a search open so the test can show that SetSize(0) also releases search slots.
    table.FindFirst("*", 0, kRootItem, sr);
    table.SetSize(0);
    EXPECT_EQ(table.ItemCount(), 0);
    EXPECT_EQ(table.IndexedCount(), 0);
    EXPECT_EQ(table.Capacity(), 0);
    EXPECT_EQ(table.SearchCount(), 0);
    EXPECT_EQ(table.NameIndex().ItemCount(), 0);
    EXPECT_EQ(table.ResolvePath("\\f1", kRootItem), -2);

    // SetSize grows the slot count with zero records.
    table.SetSize(5);
    EXPECT_EQ(table.ItemCount(), 5);
    EXPECT_EQ(table.ReadItem(4).NameString(), "");
    // New slots read as all-zero records: an empty name and parent 0.
    EXPECT_EQ(int32_t(table.ReadItem(4).ParentID), 0);
}

TEST(DIRArrayStorage, BulkLoadMatchesSingleAdds) {
    NameOrderGuard order;
    std::vector<FileRec> items;
    std::mt19937 rng(5);
    const std::vector<std::string> names = {"a", "A", "b", "\xC3\xA4", "\xC3\x84", "Doc.txt", "doc.TXT", "z"};
    // Names differ only in case, in ä against Ä, or in a digit suffix, which gives many equal
    // keys. Each parent is -1 or one of the earlier item numbers.
    for (int i = 0; i < 500; ++i) {
        FileRec rec = MakeRec(names[rng() % names.size()] + std::to_string(rng() % 4),
                              i == 0 ? -1 : int32_t(rng() % uint32_t(i)) - 1,
                              rng() % 3 == 0 ? uint32_t(faDirectory) : uint32_t(faArchive));
        // About one record in seven is added as deleted and must stay out of the indexes.
        rec.Deleted = rng() % 7 == 0;
        items.push_back(rec);
    }
    TDIRArray single(7, 70);
    for (const auto& rec : items) single.AddItem(rec);
    TDIRArray bulk(7, 70);
    // The second load appends items 300 to 499 after the first 300.
    bulk.LoadItems(items.data(), 300);
    bulk.LoadItems(items.data() + 300, 200);  // appends to what is there

    EXPECT_EQ(bulk.ItemCount(), 500);
    EXPECT_EQ(bulk.IndexedCount(), single.IndexedCount());
    // Matching entry for entry also means ties between equal keys end up in the same order as with
    // single adds.
    EXPECT_EQ(Entries(bulk.NameIndex()), Entries(single.NameIndex()));
    EXPECT_EQ(Entries(bulk.ParentIndex()), Entries(single.ParentIndex()));
    EXPECT_EQ(bulk.Capacity() % 7, 0);  // whole directory pages
    EXPECT_GE(bulk.Capacity(), 500);
    const FileRec last = bulk.ReadItem(499);
    // The last record is stored byte for byte as given.
    EXPECT_EQ(std::memcmp(&last, &items[499], sizeof(FileRec)), 0);
}

// ---- Searches ----------------------------------------------------------------------------

TEST_F(DirTree, SearchAttributesSelectHiddenSystemAndDirectories) {
    using Names = std::vector<std::string>;
    // Results come in item-number order.
    EXPECT_EQ(Search("\\Data\\*", faDirectory), (Names{"Work", "readme.txt", "locked.txt"}));
    // Without faHidden or faSysFile, hidden and system files stay out, and faDirectory adds
    // folders. Plain files such as archive and read-only ones appear even with attr 0.
    EXPECT_EQ(Search("\\Data\\*", 0), (Names{"readme.txt", "locked.txt"}));
    EXPECT_EQ(Search("\\Data\\*", faHidden), (Names{"readme.txt", "hidden.txt", "locked.txt"}));
    // With faAnyFile, "*.*" lists every child, folders and hidden and system files included.
    EXPECT_EQ(Search("\\Data\\*.*", faAnyFile),
              (Names{"Work", "readme.txt", "hidden.txt", "system.sys", "locked.txt"}));
    // Forward slashes work as separators, and the mask's extension matches regardless of case.
    EXPECT_EQ(Search("/Data/*.TXT", 0), (Names{"readme.txt", "locked.txt"}));
    EXPECT_EQ(Search("\\Data\\R*", 0), (Names{"readme.txt"}));
    // A path without a leading separator starts at baseDir.
    EXPECT_EQ(Search("Work\\*", 0, Data), (Names{"Report"}));  // relative to the base directory
    EXPECT_EQ(Search("*", 0, Work), (Names{"Report"}));
    // A leading backslash starts at the root whatever baseDir is.
    EXPECT_EQ(Search("\\*", faDirectory, Work), (Names{"Data", "Other"}));
    // A mask without wildcards matches just the one name.
    EXPECT_EQ(Search("\\Data\\Work", faDirectory), (Names{"Work"}));
}

TEST_F(DirTree, FindNextRunsOutAndClosedSearchesAreGone) {
    TSearchRec sr;
    ASSERT_EQ(table.FindFirst("\\Data\\*.txt", 0, kRootItem, sr), 0);
    EXPECT_EQ(sr.Name, "readme.txt");
    EXPECT_EQ(sr.ExcludeAttr, 30u);
    // Results are fixed at FindFirst: later changes do not disturb the list.
    table.AddItem(MakeRec("late.txt", Data));
    ASSERT_EQ(table.FindNext(sr), 0);
    EXPECT_EQ(sr.Name, "locked.txt");
    // Once the list is exhausted, every further FindNext keeps returning -5.
    EXPECT_EQ(table.FindNext(sr), -5);
    EXPECT_EQ(table.FindNext(sr), -5);
    table.FindClose(sr);
    // After FindClose the same record gets -4.
    EXPECT_EQ(table.FindNext(sr), -4);
    table.FindClose(sr);  // closing twice is harmless
    sr.FindHandle = 7;
    EXPECT_EQ(table.FindNext(sr), -5);  // beyond the search slots
}

// A failed FindFirst still takes a slot: -2 for a missing directory, -5 for no match and for an
// empty folder. Handles are handed out in order as 0, 1 and 2.
TEST_F(DirTree, FailedSearchesHoldTheirSlotUntilClosed) {
    TSearchRec notFound, noMatch, emptyDir, next;
    EXPECT_EQ(table.FindFirst("\\Nowhere\\*", faAnyFile, kRootItem, notFound), -2);
    EXPECT_EQ(table.FindFirst("\\Other\\*.doc", faAnyFile, kRootItem, noMatch), -5);
    EXPECT_EQ(table.FindFirst("*", faAnyFile, Report, emptyDir), -5);
    EXPECT_EQ(notFound.FindHandle, 0);
    EXPECT_EQ(noMatch.FindHandle, 1);
    EXPECT_EQ(emptyDir.FindHandle, 2);
    EXPECT_EQ(table.SearchCount(), 3);
    EXPECT_TRUE(table.SearchTaken(0));
    EXPECT_EQ(table.FindNext(noMatch), -5);

    // Closing slot 1 frees it. The next FindFirst reuses it, so SearchCount stays 3.
    table.FindClose(noMatch);
    EXPECT_FALSE(table.SearchTaken(1));
    EXPECT_EQ(table.FindFirst("\\*", faAnyFile, kRootItem, next), 0);
    EXPECT_EQ(next.FindHandle, 1);  // the first free slot is reused
    EXPECT_EQ(table.SearchCount(), 3);
    for (auto* sr : {&notFound, &emptyDir, &next}) table.FindClose(*sr);
    for (int32_t h = 0; h < 3; ++h) EXPECT_FALSE(table.SearchTaken(h));
}

// Sets the time zone for one test.
class TimeZone {
public:
    // Remembers whether TZ was set and to what, then sets the new zone. tzset makes the C library
    // read it again.
    explicit TimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        FHad = old != nullptr;
        if (old) FOld = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Puts the old value back, or removes TZ when it was unset, and calls tzset again.
    ~TimeZone() {
        if (FHad)
            ::setenv("TZ", FOld.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool FHad;
    std::string FOld;
};

TEST_F(DirTree, FillSearchRecCopiesTheItem) {
    struct tm t = {};
    t.tm_year = 2021 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 5;
    t.tm_min = 6;
    t.tm_sec = 9;  // DOS time keeps two-second steps: 9 -> 8
    FileRec rec = table.ReadItem(Report);
    // timegm reads the broken-down time as UTC.
    rec.LastWriteTime = UnixToFileTime(int64_t(timegm(&t)), 0);
    rec.CreationTime = rec.LastWriteTime - 1000;
    rec.LastAccessTime = rec.LastWriteTime + 1000;
    rec.Size = 0x100000005LL;
    rec.Attr = faArchive | faReadOnly;
    table.UpdateItem(rec, Report);

    // DOS date: years since 1980 shifted left by 9, the month counted from 1 shifted by 5, and the
    // day. Here that is (41 << 9) | (3 << 5) | 4.
    const uint32_t date = ((2021 - 1980) << 9) | (3 << 5) | 4;
    TSearchRec sr;
    {
        TimeZone utc("UTC0");
        table.FillSearchRec(Report, sr);
        // DOS time: hour << 11, minute << 5 and seconds / 2. Under UTC that is 5, 6 and 9 / 2 = 4.
        EXPECT_EQ(uint32_t(sr.Time), (date << 16) | (5 << 11) | (6 << 5) | 4);
    }
    {
        TimeZone plusTwo("<+02>-2");  // local time two hours ahead of UTC
        table.FillSearchRec(Report, sr);
        // The same UTC moment gives hour 7 two hours ahead, so Time holds local time while
        // FindData keeps UTC.
        EXPECT_EQ(uint32_t(sr.Time), (date << 16) | (7 << 11) | (6 << 5) | 4);
    }
    // Size keeps only the low 32 bits of 0x100000005, which is 5. Size64 returns the whole value.
    EXPECT_EQ(sr.Size, 5);
    EXPECT_EQ(sr.Attr, uint32_t(faArchive | faReadOnly));
    EXPECT_EQ(sr.Name, "Report");
    EXPECT_EQ(sr.FindData.FileAttributes, uint32_t(faArchive | faReadOnly));
    EXPECT_EQ(sr.FindData.FileSizeHigh, 1u);
    EXPECT_EQ(sr.FindData.FileSizeLow, 5u);
    EXPECT_EQ(sr.Size64(), 0x100000005LL);
    EXPECT_EQ(sr.FindData.LastWriteTime, int64_t(rec.LastWriteTime));  // UTC, unchanged
    EXPECT_EQ(sr.FindData.CreationTime, int64_t(rec.CreationTime));
    EXPECT_EQ(sr.FindData.LastAccessTime, int64_t(rec.LastAccessTime));
    // The name is compared over the full size of the record's Name array.
    EXPECT_EQ(std::memcmp(sr.FindData.FileName, rec.Name, sizeof rec.Name), 0);

    // Item 99 lies beyond the nine items and raises.
    EXPECT_EQ(ExceptionMessage([&] { table.FillSearchRec(99, sr); }),
              "TDIRArray.FillSearchRec - invalid itemNo = 99");
}

// ---- Masks and path splitting ----------------------------------------------------------

TEST(MatchesMask, Cases) {
    struct Case {
        std::string name;
        std::string mask;
        bool caseInsensitive;
        bool expected;
    };
    // "*.*" matches any name, including the empty one. '?' takes exactly one character. The last
    // case, 200 a's against many stars and a final b, fails only at the end and so goes through
    // many backtracking choices.
    const std::vector<Case> cases = {
        {"readme.txt", "*.*", false, true},
        {"readme", "*.*", false, true},  // "*.*" also takes names without a dot
        {"", "*.*", false, true},
        {"abc", "*", false, true},
        {"", "*", false, true},
        {"a", "?", false, true},
        {"", "?", false, false},
        {"ab", "?", false, false},
        {"ab", "a?", false, true},
        {"axyzb", "a*b", false, true},
        {"ab", "a*b", false, true},
        {"a", "a*b", false, false},
        {"abc", "a*b", false, false},
        {"abab", "*ab", false, true},
        {"aXbXc", "a*b*c", false, true},
        {"axb", "a*b*", false, true},
        {"a", "a**", false, false},  // an exhausted name matches only a lone "*"
        {"file.txt", "file.tx", false, false},
        {"file.tx", "file.txt", false, false},
        {"README.TXT", "readme.txt", true, true},
        {"README.TXT", "readme.txt", false, false},
        {"README.TXT", "r*.T?T", true, true},
        {"[x]", "{X}", true, true},   // '[' and '{' differ by 32 like letters do
        {"[x]", "{x}", false, false},
        {"@", "`", true, false},      // AND of 0x40 and 0x60 is 64: not a letter pair
        {"\xC0", "\xE0", true, true},
        {std::string("ab\0cd", 5), "ab", false, true},  // both end at a zero byte
        {std::string(200, 'a'), "*a*a*a*a*a*a*a*a*a*a*a*a*b", false, false},
    };
    // The streamed text names the name, the mask and the case flag of a failing case.
    for (const auto& c : cases)
        EXPECT_EQ(MatchesMask(c.name, c.mask, c.caseInsensitive), c.expected)
            << '"' << c.name << "\" / \"" << c.mask << "\" ci=" << c.caseInsensitive;
}

TEST(SplitPath, Cases) {
    struct Case {
        std::string path;
        bool found;
        std::string dir;
        std::string name;
    };
    // One trailing separator is dropped before splitting. The result is true only when a separator
    // remains, and a separator at the start gives dir "\". Another separator just before the cut
    // stays in dir: "\Data\\x" gives "\Data\".
    const std::vector<Case> cases = {
        {"", false, "", ""},
        {"name", false, "", "name"},
        {"name\\", false, "", "name"},
        {"\\", false, "", ""},
        {"\\name", true, "\\", "name"},
        {"/name", true, "\\", "name"},
        {"\\Data\\Work\\Report", true, "\\Data\\Work", "Report"},
        {"Data/Work/", true, "Data", "Work"},
        {"a\\b/c", true, "a\\b", "c"},
        {"\\Data\\\\x", true, "\\Data\\", "x"},
        {"\\Data\\*.*", true, "\\Data", "*.*"},
    };
    for (const auto& c : cases) {
        // Both outputs start as "old" so the test shows each one is overwritten even when no
        // separator is found.
        std::string dir = "old", name = "old";
        EXPECT_EQ(SplitPath(c.path, dir, name), c.found) << c.path;
        EXPECT_EQ(dir, c.dir) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
}

// ---- Randomised changes against a model ---------------------------------------------------

// Random adds, renames, moves, deletes, revivals and plain record changes,
// checked against a map from item number to record: both indexes stay sorted
// and hold exactly the live items once each, and every live item whose
// ancestors are all live is found by its full path.
class DIRArrayModel : public ::testing::TestWithParam<uint32_t> {
protected:
    // Orders by CompareNames, so a set using it keeps one entry per group of names that compare
    // equal.
    struct NameLess {
        bool operator()(const std::string& a, const std::string& b) const { return CompareNames(a, b) < 0; }
    };

    // The root is always live. Any other number must be in the model and not marked deleted.
    bool Live(int32_t item) const { return item == kRootItem || (model.count(item) && !model.at(item).Deleted); }

    // Root or a live directory below `limit`, so parent chains never loop.
    int32_t RandomParent(int32_t limit) {
        // Only numbers below limit qualify, and every caller passes the child's own number or the
        // next free one. A parent therefore always has a smaller number than its child, so
        // following ParentID always ends at the root.
        std::vector<int32_t> dirs = {kRootItem};
        for (const auto& [no, rec] : model)
            if (no < limit && !rec.Deleted && rec.IsDirectory) dirs.push_back(no);
        return dirs[rng() % dirs.size()];
    }

    std::string RandomName() {
        // The list has case variants, ä and Ä, and "straße" next to "STRASSE", so runs of equal
        // names form often.
        static const std::vector<std::string> names = {
            "a", "A", "b", "B", "ab", "AB", "Ab", "a.txt", "A.TXT", "b.txt", "\xC3\xA4", "\xC3\x84",
            "\xC3\xA4" "b", "stra\xC3\x9F" "e", "STRASSE", "_", "z"};
        return names[rng() % names.size()];
    }

    int32_t RandomItem(bool deleted) {
        // Returns -1 when no item has the wanted state, and the step is then skipped.
        std::vector<int32_t> items;
        for (const auto& [no, rec] : model)
            if (bool(rec.Deleted) == deleted) items.push_back(no);
        return items.empty() ? -1 : items[rng() % items.size()];
    }

    void CheckIndexes() {
        // Checks slot and index counts, that each index holds every live item exactly once, the
        // order of both indexes, and that every stored record is byte-identical to the model.
        ASSERT_EQ(table.ItemCount(), int32_t(model.size()));
        std::vector<int32_t> live;
        for (const auto& [no, rec] : model)
            if (!rec.Deleted) live.push_back(no);
        ASSERT_EQ(table.IndexedCount(), int32_t(live.size()));
        for (const auto* index : {&table.NameIndex(), &table.ParentIndex()}) {
            auto e = Entries(*index);
            std::sort(e.begin(), e.end());
            ASSERT_EQ(e, live);  // each live item exactly once
        }
        const auto byName = Entries(table.NameIndex());
        for (size_t k = 1; k < byName.size(); ++k)
            ASSERT_LE(CompareNames(model[byName[k - 1]].NameString(), model[byName[k]].NameString()), 0);
        const auto byParent = Entries(table.ParentIndex());
        for (size_t k = 1; k < byParent.size(); ++k)
            ASSERT_LE(model[byParent[k - 1]].ParentID, model[byParent[k]].ParentID);
        for (const auto& [no, rec] : model) {
            const FileRec stored = table.ReadItem(no);
            ASSERT_EQ(std::memcmp(&stored, &rec, sizeof rec), 0) << no;
        }
    }

    void CheckPaths() {
        // Expected resolution by the model: in each directory the lowest item
        // number among the items of an equal name.
        using Key = std::pair<int32_t, std::string>;
        std::map<Key, int32_t, std::function<bool(const Key&, const Key&)>> byDirAndName(
            [](const Key& x, const Key& y) {
                if (x.first != y.first) return x.first < y.first;
                return CompareNames(x.second, y.second) < 0;
            });
        std::set<std::string, NameLess> liveNames;
        for (const auto& [no, rec] : model)
            if (!rec.Deleted) {
                // emplace keeps the first key that compares equal, and the model iterates by
                // ascending item number, so the lowest number wins in each directory.
                byDirAndName.emplace(std::pair{rec.ParentID, rec.NameString()}, no);
                // A name that is live somewhere but missing from the directory reached resolves to
                // -3, and one live nowhere to -2.
                liveNames.insert(rec.NameString());
            }
        for (const auto& [no, rec] : model) {
            if (rec.Deleted) continue;
            std::vector<std::string> names;
            int32_t cur = no;
            bool reachable = true;
            // Climbs from the item to the root, collecting names. A deleted ancestor makes the
            // item unreachable, and it is skipped.
            for (; cur != kRootItem; cur = model[cur].ParentID) {
                if (!Live(cur)) {
                    reachable = false;
                    break;
                }
                names.insert(names.begin(), model[cur].NameString());
            }
            if (!reachable) continue;
            // With several equal names in one directory the path can lead
            // into a sibling where the next name is missing.
            std::string path;
            int32_t expected = kRootItem;
            for (const auto& n : names) {
                path += "\\" + n;
                // After the first failing step, later names only lengthen the path, and expected
                // keeps its failure code.
                if (expected < kRootItem) continue;
                const auto it = byDirAndName.find({expected, n});
                // Example: names {"a", "b"} where the a that is reached has no child b but another
                // live b exists elsewhere gives -3.
                expected = it != byDirAndName.end() ? it->second : (liveNames.count(n) ? -3 : -2);
            }
            // GetItemPath builds from the stored names in their stored case, so it must equal the
            // joined names.
            ASSERT_EQ(table.GetItemPath(no), path);
            ASSERT_EQ(table.ResolvePath(path, kRootItem), expected) << path;
            // A one-name lookup from the parent must find the lowest-numbered equal name in that
            // directory.
            ASSERT_EQ(table.ResolvePath(rec.NameString(), rec.ParentID),
                      byDirAndName.at({rec.ParentID, rec.NameString()}));
        }
    }

    NameOrderGuard order;
    TDIRArray table{7, 70};
    std::map<int32_t, FileRec> model;
    // Seeded by the test parameter, so each seed replays the same sequence of changes.
    std::mt19937 rng{GetParam()};
};

TEST_P(DIRArrayModel, IndexesFollowRandomChanges) {
    for (int step = 0; step < 2500; ++step) {
        // The op ranges give 35 percent adds (always adds while the model has fewer than five
        // items), 25 percent renames or moves, 15 percent deletes, 10 percent revivals and 15
        // percent changes to other fields.
        const uint32_t op = rng() % 100;
        if (op < 35 || model.size() < 5) {
            // The new record takes the next slot, so its number is the current ItemCount.
            const int32_t no = table.ItemCount();
            FileRec rec = MakeRec(RandomName(), RandomParent(no), rng() % 3 == 0 ? faDirectory : faArchive);
            rec.Deleted = rng() % 20 == 0;
            table.AddItem(rec);
            model[no] = rec;
        } else if (op < 60) {  // rename and / or move
            const int32_t no = RandomItem(false);
            if (no < 0) continue;
            FileRec rec = model[no];
            if (rng() % 2) rec.SetName(RandomName());
            // RandomParent(no) returns only numbers below no, so an item is never moved into its
            // own subtree, whose items all have larger numbers.
            if (rng() % 2) rec.ParentID = RandomParent(no);
            table.UpdateItem(rec, no);
            model[no] = rec;
        } else if (op < 75) {  // delete
            const int32_t no = RandomItem(false);
            if (no < 0) continue;
            FileRec rec = model[no];
            rec.Deleted = 1;
            table.UpdateItem(rec, no);
            model[no] = rec;
        } else if (op < 85) {  // revive, maybe elsewhere
            const int32_t no = RandomItem(true);
            if (no < 0) continue;
            FileRec rec = model[no];
            rec.Deleted = 0;
            rec.SetName(RandomName());
            // A revived item takes a fresh name and parent, so it goes back into both indexes at
            // new positions.
            rec.ParentID = RandomParent(no);
            table.UpdateItem(rec, no);
            model[no] = rec;
        } else {  // same keys, other fields
            const int32_t no = RandomItem(false);
            if (no < 0) continue;
            FileRec rec = model[no];
            rec.Size = int64_t(rng());
            rec.LastAccessTime = int64_t(rng());
            table.UpdateItem(rec, no);
            model[no] = rec;
        }
        CheckIndexes();
        // An ASSERT in a helper returns only from that helper, so the test checks HasFatalFailure
        // to stop.
        if (HasFatalFailure()) return;
        // Paths are checked every 250 steps, ten times in the run, because they are costly, and
        // once more at the end.
        if (step % 250 == 249) CheckPaths();
        if (HasFatalFailure()) return;
    }
    CheckPaths();

    // Loading the same records in one go gives the very same indexes.
    std::vector<FileRec> records;
    // The model iterates by item number, so the records are loaded in slot order.
    for (const auto& [no, rec] : model) records.push_back(rec);
    TDIRArray loaded(7, 70);
    loaded.LoadItems(records.data(), int32_t(records.size()));
    // Loading all records in one call must give the same entries, in the same tie order, as the
    // step-by-step changes.
    EXPECT_EQ(Entries(loaded.NameIndex()), Entries(table.NameIndex()));
    EXPECT_EQ(Entries(loaded.ParentIndex()), Entries(table.ParentIndex()));
}

// Each seed runs the whole random sequence as its own test.
INSTANTIATE_TEST_SUITE_P(Seeds, DIRArrayModel, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace qd
