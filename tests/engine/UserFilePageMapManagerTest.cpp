#include "engine/UserFilePageMapManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/FreeSpaceManager.h"
#include "engine/PageFileManager.h"
#include "platform/Exception.h"
#include "support/FaultyEnv.h"
#include "support/Helpers.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::MessageOf;
using test::Items;
using test::TempDir;

constexpr int32_t kPage = 4096;
constexpr int64_t P = kPage - 32;  // page data size of the 4096-byte containers
constexpr int32_t kEntries = int32_t(P / 4);
constexpr TOpenMode kModeOpen = kOpenExclusive;



FileRec NewFile() {
    FileRec rec{};
    rec.FirstMapPageNo = -1;
    return rec;
}

// A container with the three managers a file system builds over it.
class Container {
public:
    explicit Container(int32_t pageSize = kPage, bool onDisk = false,
                       const std::string& password = "pw", TStorageEnv& env = TStorageEnv::Default())
        : FPassword(password), FOnDisk(onDisk) {
        if (onDisk) FDir = std::make_unique<TempDir>();
        FName = onDisk ? *FDir / "maps.dsk" : "maps.dsk";
        pf = std::make_unique<TPageFileManager>(FName, -1, 8, pageSize, !onDisk, "", "", FPassword,
                                                kModeCreate, env);
        Build();
    }

    // Closes everything and opens the container file again.
    void Reopen() {
        ASSERT_TRUE(FOnDisk);
        maps.reset();
        fsm.reset();
        pf.reset();
        pf = std::make_unique<TPageFileManager>(FName, -1, 8, kPage, false, "", "", FPassword,
                                                kModeOpen);
        Build();
    }

    int64_t Pds() const { return pf->PageDataSize(); }

private:
    void Build() {
        fsm = std::make_unique<TFreeSpaceManager>(*pf);
        maps = std::make_unique<TUserFilePageMapManager>(*pf, *fsm);
    }

    std::unique_ptr<TempDir> FDir;
    std::string FName;
    std::string FPassword;
    bool FOnDisk;

public:
    std::unique_ptr<TPageFileManager> pf;
    std::unique_ptr<TFreeSpaceManager> fsm;
    std::unique_ptr<TUserFilePageMapManager> maps;
};

struct Lists {
    std::vector<int32_t> maps, data;
    bool operator==(const Lists&) const = default;
};

void PrintTo(const Lists& l, std::ostream* os) {
    *os << l.maps.size() << " map pages, " << l.data.size() << " data pages";
}

Lists ListsOf(TUserFilePageMapManager& m, const FileRec& rec) {
    TIntegerArray* maps = nullptr;
    TIntegerArray* data = nullptr;
    m.GetMaps(rec, maps, data);
    return {Items(*maps), Items(*data)};
}

// The lists as stored in the container: read by a manager with an empty cache.
Lists StoredLists(Container& c, const FileRec& rec) {
    TUserFilePageMapManager fresh(*c.pf, *c.fsm);
    return ListsOf(fresh, rec);
}

// Resizes and stores the new size in the record, as the file layer does.
bool Resize(Container& c, FileRec& rec, int64_t size, bool zeroFill = true) {
    if (!c.maps->SetFileSize(rec, zeroFill, size)) return false;
    rec.Size = size;
    return true;
}

struct RawPage {
    bool ok = false;
    TPageHeader header{};
    std::vector<uint8_t> data;
    int32_t Entry(int32_t i) const {
        int32_t v;
        std::memcpy(&v, data.data() + 4 * i, 4);
        return v;
    }
};

// A page as stored, without decryption.
RawPage ReadRaw(TPageFileManager& pf, int32_t pageNo) {
    RawPage r;
    r.data.resize(static_cast<size_t>(pf.PageDataSize()));
    TPageRecord page;
    page.Data = r.data.data();
    r.ok = pf.ReadPage(page, pageNo, true, "", -1);
    r.header = page.Header;
    return r;
}

TPageHeader ReadHeaderOnly(TPageFileManager& pf, int32_t pageNo) {
    TPageRecord page;
    EXPECT_TRUE(pf.ReadPage(page, pageNo, false, "", 0));
    return page.Header;
}

void WriteHeaderOnly(TPageFileManager& pf, int32_t pageNo, const TPageHeader& header) {
    TPageRecord page;
    page.Header = header;
    ASSERT_TRUE(pf.WritePage(page, pageNo, "", 0));
}

// A reserved header byte that survives everything but a rewrite of the page.
constexpr uint8_t kMark = 0xA5;
void Mark(TPageFileManager& pf, int32_t pageNo) {
    TPageHeader h = ReadHeaderOnly(pf, pageNo);
    h.Reserved[0] = kMark;
    WriteHeaderOnly(pf, pageNo, h);
}
bool Marked(TPageFileManager& pf, int32_t pageNo) {
    return ReadHeaderOnly(pf, pageNo).Reserved[0] == kMark;
}

// Every map page of the chain is stored in plain with the right link and the
// data page numbers of its share of the list.
void ExpectChainStored(Container& c, const Lists& l) {
    const int32_t e = c.maps->EntriesPerMap();
    for (size_t m = 0; m < l.maps.size(); ++m) {
        SCOPED_TRACE("map page " + std::to_string(m));
        RawPage r = ReadRaw(*c.pf, l.maps[m]);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.header.PageType, kPageTypeMap);
        EXPECT_EQ(r.header.EncryptionType, 0);
        EXPECT_EQ(r.header.ChecksumType, 0);
        EXPECT_EQ(int32_t(r.header.Link), m + 1 < l.maps.size() ? l.maps[m + 1] : -1);
        for (size_t i = m * e; i < l.data.size() && i < (m + 1) * e; ++i)
            ASSERT_EQ(r.Entry(int32_t(i - m * e)), l.data[i]) << "entry " << i;
    }
}

std::set<int32_t> UsedPages(const Container& c) {
    std::set<int32_t> used;
    for (int32_t p = 1; p < c.pf->PageCount(); ++p)
        if (!c.fsm->IsPageFree(p)) used.insert(p);
    return used;
}

std::set<int32_t> AllocationMapPages(const TFreeSpaceManager& fsm) {
    std::set<int32_t> pages;
    for (int32_t i = 0; i < fsm.PFSPageMap().ItemCount(); ++i) pages.insert(fsm.PFSPageMap()[i]);
    for (int32_t i = 0; i < fsm.GAMPageMap().ItemCount(); ++i) {
        pages.insert(fsm.GAMPageMap()[i]);
        pages.insert(fsm.GAMPageMap()[i] + 1);
    }
    return pages;
}

// The pages in use are exactly the allocation maps and the pages of the given
// files, and no page belongs to two of them.
void ExpectPagesAccountedFor(const Container& c, const std::vector<Lists>& files) {
    std::set<int32_t> expected = AllocationMapPages(*c.fsm);
    size_t listed = expected.size();
    for (const Lists& l : files) {
        expected.insert(l.maps.begin(), l.maps.end());
        expected.insert(l.data.begin(), l.data.end());
        listed += l.maps.size() + l.data.size();
    }
    EXPECT_EQ(expected.size(), listed) << "a page is shared";
    EXPECT_EQ(UsedPages(c), expected);
    EXPECT_EQ(expected.count(0), 0u);
}

std::vector<uint8_t> ReadData(TPageFileManager& pf, int32_t pageNo, TPageHeader* header = nullptr) {
    std::vector<uint8_t> data(static_cast<size_t>(pf.PageDataSize()));
    TPageRecord page;
    page.Data = data.data();
    EXPECT_TRUE(pf.ReadPage(page, pageNo)) << "page " << pageNo;
    if (header) *header = page.Header;
    return data;
}

void WriteData(TPageFileManager& pf, int32_t pageNo, std::vector<uint8_t> data,
               uint8_t encryption = 0) {
    TPageRecord page;
    page.Header.Link = -1;
    page.Header.PageType = kPageTypeData;
    page.Header.EncryptionType = encryption;
    page.Data = data.data();
    ASSERT_TRUE(pf.WritePage(page, pageNo));
}

bool AllZero(const std::vector<uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

// ---------------------------------------------------------------------------

TEST(UserFilePageMapSizes, PagesForSizeRoundsUpWithoutOverflow) {
    Container c;
    EXPECT_EQ(c.maps->EntriesPerMap(), 1016);
    const struct {
        int64_t size, pages;
    } cases[] = {{-1, 0},          {0, 0},
                 {1, 1},           {P - 1, 1},
                 {P, 1},           {P + 1, 2},
                 {1016 * P, 1016}, {1016 * P + 1, 1017},
                 // Beyond 2^31 pages: the count itself needs 64 bits.
                 {P << 31, int64_t(1) << 31}};
    for (const auto& k : cases) EXPECT_EQ(c.maps->PagesForSize(k.size), k.pages) << k.size;

    Container small(544);
    EXPECT_EQ(small.maps->EntriesPerMap(), 128);
    EXPECT_EQ(small.maps->PagesForSize(513), 2);
}

class UserFilePageMapTest : public ::testing::Test {
protected:
    Container c;
};

TEST_F(UserFilePageMapTest, OneByteTakesOneMapPageAndOneZeroedDataPage) {
    ASSERT_EQ(c.pf->EncryptionType(), 1);  // map pages stay plain even here
    FileRec rec = NewFile();
    ASSERT_TRUE(Resize(c, rec, 1));
    EXPECT_EQ(c.maps->LastError(), TEngineError::Ok);
    ASSERT_NE(int32_t(rec.FirstMapPageNo), -1);

    const Lists l = ListsOf(*c.maps, rec);
    EXPECT_EQ(l.maps, std::vector<int32_t>{rec.FirstMapPageNo});
    ASSERT_EQ(l.data.size(), 1u);
    ExpectChainStored(c, l);
    EXPECT_EQ(StoredLists(c, rec), l);
    ExpectPagesAccountedFor(c, {l});

    TPageHeader h;
    EXPECT_TRUE(AllZero(ReadData(*c.pf, l.data[0], &h)));
    EXPECT_EQ(h.PageType, kPageTypeData);
    EXPECT_EQ(h.EncryptionType, 0);
}

// One resize of a file: which of its map pages are rewritten, and what the
// lists, the stored chain and the free-space manager say afterwards.
struct ResizeCase {
    const char* name;
    int64_t from, to;
    std::vector<int32_t> rewritten;  // indexes of old map pages rewritten
};

void PrintTo(const ResizeCase& k, std::ostream* os) { *os << k.name; }

class UserFilePageMapResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(UserFilePageMapResize, RewritesOnlyTheAffectedMapPages) {
    const ResizeCase& k = GetParam();
    Container c;
    FileRec rec = NewFile();
    ASSERT_TRUE(Resize(c, rec, k.from, false));
    const Lists before = rec.FirstMapPageNo == -1 ? Lists{} : ListsOf(*c.maps, rec);
    for (int32_t m : before.maps) Mark(*c.pf, m);

    ASSERT_TRUE(Resize(c, rec, k.to, false));
    const int64_t pages = c.maps->PagesForSize(k.to);
    if (pages == 0) {
        EXPECT_EQ(int32_t(rec.FirstMapPageNo), -1);
        EXPECT_EQ(c.maps->CachedFileCount(), 0);
        EXPECT_EQ(MessageOf([&] { ListsOf(*c.maps, rec); }),
                  "TUserFilePageMapManager.GetMaps - Invalid parameter FileRec.FirstMapPageNo");
        ExpectPagesAccountedFor(c, {});
        return;
    }
    const Lists after = ListsOf(*c.maps, rec);
    ASSERT_EQ(int64_t(after.data.size()), pages);
    EXPECT_EQ(int64_t(after.maps.size()), (pages + kEntries - 1) / kEntries);
    EXPECT_EQ(after.maps[0], int32_t(rec.FirstMapPageNo));
    // The pages the file keeps stay where they were.
    const size_t kept = std::min(before.data.size(), after.data.size());
    EXPECT_TRUE(std::equal(after.data.begin(), after.data.begin() + kept, before.data.begin()));

    for (size_t m = 0; m < before.maps.size() && m < after.maps.size(); ++m) {
        const bool rewritten = std::count(k.rewritten.begin(), k.rewritten.end(), int32_t(m)) > 0;
        EXPECT_EQ(Marked(*c.pf, before.maps[m]), !rewritten) << "map page " << m;
    }
    ExpectChainStored(c, after);
    EXPECT_EQ(StoredLists(c, rec), after);
    ExpectPagesAccountedFor(c, {after});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserFilePageMapResize,
    ::testing::Values(
        ResizeCase{"GrowWithinTheFirstMapPage", 3 * P, 10 * P + 1, {0}},
        ResizeCase{"GrowPastTheFirstMapPageRelinksIt", 1016 * P, 1016 * P + 1, {0}},
        ResizeCase{"GrowWithinTheLastMapPage", 1017 * P, 1022 * P, {1}},
        ResizeCase{"GrowAcrossTwoMapPages", 2 * P, 2033 * P, {0}},
        ResizeCase{"ShrinkWithinTheLastMapPage", 1026 * P, 1021 * P - 5, {1}},
        ResizeCase{"ShrinkOutOfTheLastMapPage", 1026 * P, 1000 * P, {0}},
        ResizeCase{"ShrinkToTheMapPageBoundary", 2040 * P, 1016 * P, {0}},
        ResizeCase{"SamePageCountChangesNothing", 5 * P, 5 * P - 3, {}},
        ResizeCase{"ShrinkToZeroFreesEverything", 1026 * P, 0, {}},
        ResizeCase{"EmptyToOneByte", 0, 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserFilePageMapTest, BrokenMapsRaise) {
    FileRec none = NewFile();
    EXPECT_EQ(MessageOf([&] { ListsOf(*c.maps, none); }),
              "TUserFilePageMapManager.GetMaps - Invalid parameter FileRec.FirstMapPageNo");
    EXPECT_EQ(MessageOf([&] { c.maps->DeletePagesFromEOF(none, 1); }),
              "TUserFilePageMapManager.DeletePagesFromEOF - File map not exists.");
    EXPECT_EQ(MessageOf([&] { c.maps->AppendPages(none, 0, true); }),
              "TUserFilePageMapManager.AppendPages - PageCount <= 0.");

    FileRec rec = NewFile();
    ASSERT_TRUE(Resize(c, rec, 1017 * P, false));
    const Lists l = ListsOf(*c.maps, rec);
    FileRec filler = NewFile();  // room in the container for a longer claim
    ASSERT_TRUE(Resize(c, filler, 1100 * P, false));
    const std::string chainMessage =
        "TUserFilePageMapManager.GetMaps - Invalid page No in map chain.";

    // The record claims more pages than the chain holds: the chain ends
    // after its second map page.
    FileRec longer = rec;
    longer.Size = 2033 * P;
    EXPECT_EQ(MessageOf([&] { StoredLists(c, longer); }), chainMessage);
    // More pages than the whole container has.
    longer.Size = int64_t(c.pf->PageCount()) * P;
    EXPECT_EQ(MessageOf([&] { StoredLists(c, longer); }), chainMessage);

    // The chain ends after the first map page.
    TPageHeader first = ReadHeaderOnly(*c.pf, l.maps[0]);
    TPageHeader cut = first;
    cut.Link = -1;
    WriteHeaderOnly(*c.pf, l.maps[0], cut);
    TUserFilePageMapManager fresh(*c.pf, *c.fsm);
    EXPECT_EQ(MessageOf([&] { ListsOf(fresh, rec); }), chainMessage);
    EXPECT_EQ(fresh.CachedFileCount(), 0);  // nothing half-read is kept
    WriteHeaderOnly(*c.pf, l.maps[0], first);
    EXPECT_EQ(ListsOf(fresh, rec), l);

    // The second map page fails its checksum.
    TPageHeader second = ReadHeaderOnly(*c.pf, l.maps[1]);
    second.Checksum ^= 1;
    WriteHeaderOnly(*c.pf, l.maps[1], second);
    EXPECT_EQ(MessageOf([&] { StoredLists(c, rec); }),
              "TUserFilePageMapManager.GetMaps - Error on reading map page.");
    // The cached lists of the manager that wrote them are still served.
    EXPECT_EQ(ListsOf(*c.maps, rec), l);
}

TEST_F(UserFilePageMapTest, NegativeSizesAndRangesAreRefused) {
    FileRec rec = NewFile();
    TIntegerArray pages;
    EXPECT_EQ(MessageOf([&] { c.maps->SetFileSize(rec, true, -1); }),
              "TUserFilePageMapManager.SetFileSize - invalid NewSize = -1");
    EXPECT_EQ(MessageOf([&] { c.maps->GetPagesForRange(rec, true, 1, -1, pages); }),
              "TUserFilePageMapManager.GetPagesForRange - invalid range, Position = -1, Count = 1");
    EXPECT_EQ(MessageOf([&] { c.maps->GetPagesForRange(rec, false, -1, 0, pages); }),
              "TUserFilePageMapManager.GetPagesForRange - invalid range, Position = 0, Count = -1");
    EXPECT_EQ(MessageOf([&] { c.maps->GetPagesForRange(rec, true, INT64_MAX, 1, pages); }),
              "TUserFilePageMapManager.GetPagesForRange - invalid range, Position = 1, Count = " +
                  std::to_string(INT64_MAX));
    EXPECT_EQ(int32_t(rec.FirstMapPageNo), -1);
    EXPECT_TRUE(UsedPages(c).empty());
}

// Data page indexes a read of [position, position + count) gets from a file
// of three pages (2 * P + 10 bytes).
struct RangeCase {
    int64_t position, count;
    std::vector<int32_t> indexes;
};

void PrintTo(const RangeCase& k, std::ostream* os) {
    *os << "position " << k.position << ", count " << k.count;
}

class UserFilePageMapRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(UserFilePageMapRange, CoversThePagesOfTheRange) {
    const RangeCase& k = GetParam();
    Container c;
    FileRec rec = NewFile();
    ASSERT_TRUE(Resize(c, rec, 2 * P + 10));
    const Lists l = ListsOf(*c.maps, rec);
    const FileRec unchanged = rec;

    TIntegerArray pages;
    pages.Add(12345);  // stale contents are replaced
    ASSERT_TRUE(c.maps->GetPagesForRange(rec, false, k.count, k.position, pages));
    std::vector<int32_t> expected;
    for (int32_t i : k.indexes) expected.push_back(l.data[size_t(i)]);
    EXPECT_EQ(Items(pages), expected);
    EXPECT_EQ(std::memcmp(&rec, &unchanged, sizeof rec), 0);
    EXPECT_EQ(ListsOf(*c.maps, rec), l);
}

INSTANTIATE_TEST_SUITE_P(Cases, UserFilePageMapRange,
                         ::testing::Values(RangeCase{0, P, {0, 1}},  // page boundary
                                           RangeCase{0, P - 1, {0}},
                                           RangeCase{0, 1, {0}},
                                           RangeCase{0, 0, {0}},
                                           RangeCase{P - 1, 2, {0, 1}},
                                           RangeCase{P, P, {1, 2}},
                                           RangeCase{0, 3 * P, {0, 1, 2}},
                                           RangeCase{2 * P + 5, 100, {2}},
                                           RangeCase{3 * P, 5, {}},
                                           RangeCase{10 * P, 5, {}}));

TEST_F(UserFilePageMapTest, RangeOfAFileWithoutPages) {
    FileRec rec = NewFile();
    TIntegerArray pages;
    pages.Add(7);
    ASSERT_TRUE(c.maps->GetPagesForRange(rec, false, 100, 0, pages));
    EXPECT_EQ(pages.ItemCount(), 0);
    EXPECT_EQ(int32_t(rec.FirstMapPageNo), -1);

    // A write of nothing at 0 creates nothing either.
    ASSERT_TRUE(c.maps->GetPagesForRange(rec, true, 0, 0, pages));
    EXPECT_EQ(pages.ItemCount(), 0);
    EXPECT_EQ(int32_t(rec.FirstMapPageNo), -1);
    EXPECT_TRUE(UsedPages(c).empty());
}

TEST_F(UserFilePageMapTest, WriteBeyondTheEndGrowsTheFileWithZeroedPages) {
    FileRec rec = NewFile();
    TIntegerArray pages;
    // One byte at 2 * P of an empty file: three pages, the third returned.
    ASSERT_TRUE(c.maps->GetPagesForRange(rec, true, 1, 2 * P, pages, true));
    EXPECT_EQ(int64_t(rec.Size), 0);  // the caller stores the size
    ASSERT_NE(int32_t(rec.FirstMapPageNo), -1);
    const Lists l = ListsOf(*c.maps, rec);
    ASSERT_EQ(l.data.size(), 3u);
    EXPECT_EQ(Items(pages), std::vector<int32_t>{l.data[2]});
    // The last page is only partly covered: zero-filled like the gap.
    for (int32_t p : l.data) EXPECT_TRUE(AllZero(ReadData(*c.pf, p))) << p;
    rec.Size = 2 * P + 1;

    // A write inside the file takes no new page.
    ASSERT_TRUE(c.maps->GetPagesForRange(rec, true, P, P / 2, pages));
    EXPECT_EQ(Items(pages), (std::vector<int32_t>{l.data[0], l.data[1]}));
    EXPECT_EQ(ListsOf(*c.maps, rec), l);
    ExpectPagesAccountedFor(c, {l});
}

TEST_F(UserFilePageMapTest, NewPagesReadAsZerosWhenTheyReuseWrittenPages) {
    FileRec a = NewFile();
    ASSERT_TRUE(Resize(c, a, 20 * P));
    const Lists la = ListsOf(*c.maps, a);
    for (size_t i = 0; i < la.data.size(); ++i)
        WriteData(*c.pf, la.data[i], test::Pattern(size_t(P), uint32_t(i + 1)), 1);
    FileRec after = NewFile();  // keeps a's pages from being cut off the container's end
    ASSERT_TRUE(Resize(c, after, 20 * P));
    ASSERT_TRUE(Resize(c, a, 0));
    std::set<int32_t> stale;  // freed pages still holding a's encrypted data
    for (int32_t p : la.data) {
        RawPage r = ReadRaw(*c.pf, p);
        if (r.ok && r.header.EncryptionType == 1 && !AllZero(r.data)) stale.insert(p);
    }

    FileRec b = NewFile();
    ASSERT_TRUE(Resize(c, b, 20 * P));
    const Lists lb = ListsOf(*c.maps, b);
    int reused = 0;
    for (int32_t p : lb.data) reused += int(stale.count(p));
    ASSERT_GT(reused, 0);  // otherwise this checks nothing
    for (int32_t p : lb.data) {
        TPageHeader h;
        EXPECT_TRUE(AllZero(ReadData(*c.pf, p, &h))) << "page " << p;
        EXPECT_EQ(h.PageType, kPageTypeData);
        EXPECT_EQ(h.EncryptionType, 0);
    }
}

// A file of more than one extent takes whole extents; the last one, partly
// used, is not offered to other files. Grown at once (new map) or from one
// page (existing map).
class UserFilePageMapExtents : public ::testing::TestWithParam<int64_t> {};

TEST_P(UserFilePageMapExtents, FilesLargerThanAnExtentKeepTheirExtentsToThemselves) {
    Container c;
    const int32_t e = c.pf->ExtentPageCount();
    auto extentOf = [&](int32_t p) { return (p - c.pf->FirstExtentPage()) / e; };
    FileRec big = NewFile();
    if (GetParam() > 0) {
        ASSERT_TRUE(Resize(c, big, GetParam()));
    }
    ASSERT_TRUE(Resize(c, big, 2 * e * P));
    std::set<int32_t> bigExtents;
    for (int32_t p : ListsOf(*c.maps, big).data)
        if (extentOf(p) != extentOf(big.FirstMapPageNo)) bigExtents.insert(extentOf(p));
    ASSERT_FALSE(bigExtents.empty());
    // The last of them still has free pages, which the next file must not get.
    const int32_t last = *bigExtents.rbegin();
    int32_t freePages = 0;
    for (int32_t p = c.pf->FirstExtentPage() + last * e;
         p < c.pf->FirstExtentPage() + (last + 1) * e; ++p)
        freePages += c.fsm->IsPageFree(p) ? 1 : 0;
    ASSERT_GT(freePages, 0);

    FileRec small = NewFile();
    ASSERT_TRUE(Resize(c, small, 2 * P));
    const Lists l = ListsOf(*c.maps, small);
    for (int32_t p : l.maps) EXPECT_EQ(bigExtents.count(extentOf(p)), 0u) << "map page " << p;
    for (int32_t p : l.data) EXPECT_EQ(bigExtents.count(extentOf(p)), 0u) << "data page " << p;
}

INSTANTIATE_TEST_SUITE_P(FirstSize, UserFilePageMapExtents, ::testing::Values(0, P));

// A write of [position, position + count) into a file of `size` bytes,
// once with the range declared as overwritten by the caller and once without.
struct SkipCase {
    const char* name;
    int64_t size, position, count;
    std::vector<int32_t> skipped;  // indexes of new pages left unwritten
};

void PrintTo(const SkipCase& k, std::ostream* os) { *os << k.name; }

struct WriteRun {
    Lists lists;
    std::vector<int32_t> pages;      // returned for the range
    std::vector<int32_t> unwritten;  // indexes of data pages never written
    int64_t writes = 0;              // stream write calls of the range lookup
};

WriteRun RunWrite(const SkipCase& k, bool declareOverwrite) {
    test::FaultPlan plan;  // counts writes, fails none
    test::FaultyEnv env(plan);
    auto c = std::make_unique<Container>(kPage, false, "pw", env);
    FileRec rec = NewFile();
    WriteRun run;
    if (k.size > 0) {
        EXPECT_TRUE(Resize(*c, rec, k.size));
        for (int32_t p : ListsOf(*c->maps, rec).data)
            WriteData(*c->pf, p, test::Pattern(size_t(P), uint32_t(p)));
    }
    const int64_t before = plan.Writes;
    TIntegerArray pages;
    EXPECT_TRUE(c->maps->GetPagesForRange(rec, true, k.count, k.position, pages, declareOverwrite));
    run.writes = plan.Writes - before;
    run.pages = Items(pages);
    run.lists = ListsOf(*c->maps, rec);
    for (size_t i = 0; i < run.lists.data.size(); ++i)
        if (ReadHeaderOnly(*c->pf, run.lists.data[i]).PageType == 0)
            run.unwritten.push_back(int32_t(i));
    return run;
}

class UserFilePageMapSkip : public ::testing::TestWithParam<SkipCase> {};

TEST_P(UserFilePageMapSkip, OnlyNewPagesWhollyInsideTheRangeAreLeftToTheCaller) {
    const SkipCase& k = GetParam();
    const WriteRun filled = RunWrite(k, false);
    const WriteRun skipped = RunWrite(k, true);
    EXPECT_TRUE(filled.unwritten.empty());
    EXPECT_EQ(skipped.unwritten, k.skipped);
    // Same pages either way; each skipped page saves its write.
    EXPECT_EQ(skipped.lists, filled.lists);
    EXPECT_EQ(skipped.pages, filled.pages);
    EXPECT_EQ(filled.writes - skipped.writes, int64_t(k.skipped.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserFilePageMapSkip,
    ::testing::Values(SkipCase{"WholePagesOfAnEmptyFile", 0, 0, 3 * P, {0, 1, 2}},
                      SkipCase{"PartialLastPage", 0, 0, 3 * P - 1, {0, 1}},
                      SkipCase{"PartialFirstPage", 0, P / 2, 3 * P - P / 2, {1, 2}},
                      SkipCase{"GapBeforeTheRange", 0, 2 * P, P, {2}},
                      SkipCase{"GapOfAGrownFile", 2 * P, 5 * P, 2 * P, {5, 6}},
                      SkipCase{"AppendAfterAPartialLastPage", P / 2, P / 2, 4 * P - P / 2,
                               {1, 2, 3}},
                      SkipCase{"OverlapWithOldPages", 2 * P, P, 3 * P + 1, {2, 3}},
                      SkipCase{"NoNewPages", 3 * P, P, P, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserFilePageMapTest, SkipRangeOfSetFileSizeAndAppendPages) {
    FileRec rec = NewFile();
    // Pages 1 and 2 lie wholly inside [P - 1, 3 * P); 0 and 3 do not.
    ASSERT_TRUE(c.maps->SetFileSize(rec, true, 4 * P, P - 1, 3 * P));
    rec.Size = 4 * P;
    // Page 4 lies wholly inside [4 * P, 5 * P + 1); page 5 does not.
    ASSERT_TRUE(c.maps->AppendPages(rec, 2, true, 4 * P, 5 * P + 1));
    rec.Size = 6 * P;
    const Lists l = ListsOf(*c.maps, rec);
    std::vector<int32_t> unwritten;
    for (size_t i = 0; i < l.data.size(); ++i)
        if (ReadHeaderOnly(*c.pf, l.data[i]).PageType == 0) unwritten.push_back(int32_t(i));
    EXPECT_EQ(unwritten, (std::vector<int32_t>{1, 2, 4}));
}

TEST(UserFilePageMapPersistence, ListsSurviveReopen) {
    Container c(kPage, /*onDisk*/ true);
    const std::vector<int64_t> sizes = {0, 1, P, 5 * P + 7, 1017 * P, 2033 * P - 1};
    std::vector<FileRec> recs(sizes.size(), NewFile());
    // Grow all files in steps so that their pages interleave.
    for (int step = 1; step <= 4; ++step)
        for (size_t f = 0; f < sizes.size(); ++f)
            ASSERT_TRUE(Resize(c, recs[f], sizes[f] * step / 4, step == 4));
    std::vector<Lists> lists;
    for (const FileRec& rec : recs)
        if (rec.FirstMapPageNo != -1) lists.push_back(ListsOf(*c.maps, rec));
    ASSERT_EQ(lists.size(), sizes.size() - 1);
    ExpectPagesAccountedFor(c, lists);

    c.Reopen();
    std::vector<Lists> reread;
    for (const FileRec& rec : recs)
        if (rec.FirstMapPageNo != -1) reread.push_back(ListsOf(*c.maps, rec));
    EXPECT_EQ(reread, lists);
    for (const Lists& l : reread) ExpectChainStored(c, l);
    ExpectPagesAccountedFor(c, reread);

    // The reopened maps grow and shrink like the originals.
    ASSERT_TRUE(Resize(c, recs[4], 10 * P));
    ASSERT_TRUE(Resize(c, recs[5], 2040 * P));
    EXPECT_EQ(StoredLists(c, recs[4]).data.size(), 10u);
    EXPECT_EQ(StoredLists(c, recs[5]).maps.size(), 3u);
}

TEST(UserFilePageMapCache, ManyFilesStayCorrectAcrossTrimming) {
    Container c;
    const int kFiles = 150;
    std::vector<FileRec> recs(kFiles, NewFile());
    std::vector<Lists> lists;
    TIntegerArray pages;
    // Created the way writes create them: the new file's record still says 0
    // bytes while its first pages are looked up, with more than 100 files
    // cached.
    for (int f = 0; f < kFiles; ++f) {
        const int64_t end = (f % 7 + 1) * P - f % 3;
        ASSERT_TRUE(c.maps->GetPagesForRange(recs[f], true, end, 0, pages, true));
        ASSERT_EQ(pages.ItemCount(), c.maps->PagesForSize(end)) << "file " << f;
        recs[f].Size = end;
        lists.push_back(ListsOf(*c.maps, recs[f]));
        ASSERT_EQ(Items(pages), lists.back().data);
    }
    ExpectPagesAccountedFor(c, lists);

    // A manager starting empty reads them one by one: the 102nd miss finds
    // more than 100 files cached and starts over.
    TUserFilePageMapManager fresh(*c.pf, *c.fsm);
    for (int f = 0; f < kFiles; ++f) {
        ASSERT_EQ(ListsOf(fresh, recs[f]), lists[f]) << "file " << f;
        ASSERT_EQ(fresh.CachedFileCount(), f <= 100 ? f + 1 : f - 100) << "file " << f;
    }
    // Files dropped from the cache are read again, also while they change.
    for (int f = 0; f < kFiles; f += 10) {
        ASSERT_TRUE(fresh.SetFileSize(recs[f], true, recs[f].Size + 3 * P));
        recs[f].Size += 3 * P;
        lists[f] = ListsOf(fresh, recs[f]);
        ASSERT_EQ(lists[f].data.size(), size_t(c.maps->PagesForSize(recs[f].Size)));
    }
    for (int f = 0; f < kFiles; ++f) ASSERT_EQ(ListsOf(fresh, recs[f]), lists[f]) << "file " << f;
    ExpectPagesAccountedFor(c, lists);
}

// A container whose growth can be refused like a full disk.
class UserFilePageMapDiskFull : public ::testing::Test {
protected:
    void SetUp() override { c = std::make_unique<Container>(kPage, false, "pw", env); }
    test::FaultPlan plan;
    test::FaultyEnv env{plan};
    std::unique_ptr<Container> c;
};

TEST_F(UserFilePageMapDiskFull, FailedGrowthGivesBackEveryPageOfTheCall) {
    // Extent 0: allocation maps 1-3, file a's map page and two data pages,
    // two pages still free.
    FileRec a = NewFile();
    ASSERT_TRUE(Resize(*c, a, 2 * P));
    ASSERT_EQ(c->pf->PageCount(), 9);
    const Lists la = ListsOf(*c->maps, a);
    const std::set<int32_t> used = UsedPages(*c);
    ASSERT_EQ(used.size(), 6u);

    plan.FailGrowth = true;
    // A new file: its map page and one data page fit, the rest does not.
    FileRec b = NewFile();
    EXPECT_FALSE(c->maps->SetFileSize(b, true, 5 * P));
    EXPECT_EQ(c->maps->LastError(), TEngineError::DiskFull);
    EXPECT_EQ(int32_t(b.FirstMapPageNo), -1);
    EXPECT_EQ(UsedPages(*c), used);
    EXPECT_EQ(c->maps->CachedFileCount(), 1);

    // An existing file that needs another map page as well.
    FileRec before = a;
    TIntegerArray pages;
    EXPECT_FALSE(c->maps->GetPagesForRange(a, true, (kEntries + 5) * P, 0, pages, true));
    EXPECT_EQ(c->maps->LastError(), TEngineError::DiskFull);
    EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0);
    EXPECT_EQ(ListsOf(*c->maps, a), la);
    EXPECT_EQ(StoredLists(*c, a), la);
    EXPECT_EQ(UsedPages(*c), used);

    // Once the container can grow, the same requests succeed.
    plan.FailGrowth = false;
    ASSERT_TRUE(c->maps->GetPagesForRange(a, true, (kEntries + 5) * P, 0, pages, true));
    EXPECT_EQ(c->maps->LastError(), TEngineError::Ok);
    a.Size = (kEntries + 5) * P;
    ASSERT_TRUE(Resize(*c, b, 5 * P));
    const Lists la2 = ListsOf(*c->maps, a);
    EXPECT_EQ(la2.maps.size(), 2u);
    EXPECT_EQ(StoredLists(*c, a), la2);
    ExpectPagesAccountedFor(*c, {la2, ListsOf(*c->maps, b)});
}

// Random resizes and writes of several files against a model of their page
// contents (whole pages: a shrink keeps the rest of the new last page).
class UserFilePageMapRandom : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UserFilePageMapRandom, AgreesWithAModelAndGivesEverythingBack) {
    std::mt19937 rng(GetParam());
    auto uniform = [&](int64_t lo, int64_t hi) {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    };
    Container c(544);
    const int64_t pds = c.Pds();
    const int64_t e = c.maps->EntriesPerMap();
    constexpr int kFiles = 4;
    std::vector<FileRec> recs(kFiles, NewFile());
    std::vector<std::vector<std::vector<uint8_t>>> model(kFiles);
    uint32_t stamp = 1;

    auto randomSize = [&]() -> int64_t {
        switch (uniform(0, 4)) {
            case 0: return 0;
            case 1: return uniform(1, 3) * e * pds + uniform(-2, 2);  // near a map boundary
            case 2: return uniform(0, 20) * pds;
            default: return uniform(0, 4 * e * pds);
        }
    };
    auto allLists = [&]() {
        std::vector<Lists> all;
        for (const FileRec& rec : recs)
            if (rec.FirstMapPageNo != -1) all.push_back(ListsOf(*c.maps, rec));
        return all;
    };

    for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const int f = int(uniform(0, kFiles - 1));
        FileRec& rec = recs[size_t(f)];
        auto& pagesModel = model[size_t(f)];
        if (uniform(0, 1) == 0) {
            const int64_t size = randomSize();
            ASSERT_TRUE(Resize(c, rec, size));
            pagesModel.resize(size_t(c.maps->PagesForSize(size)),
                              std::vector<uint8_t>(size_t(pds)));
        } else {
            // A write as the file layer does it: partial pages are read first,
            // whole pages written outright.
            const int64_t position = uniform(0, rec.Size + 3 * pds);
            const int64_t count = uniform(0, 2) == 0 ? uniform(1, 6) * pds : uniform(1, 6 * pds);
            const bool declare = uniform(0, 1) == 1;
            TIntegerArray pages;
            ASSERT_TRUE(c.maps->GetPagesForRange(rec, true, count, position, pages, declare));
            const int64_t end = position + count;
            pagesModel.resize(std::max(pagesModel.size(), size_t(c.maps->PagesForSize(end))),
                              std::vector<uint8_t>(size_t(pds)));
            int64_t done = 0;
            for (int32_t i = 0; i < pages.ItemCount() && done < count; ++i) {
                const int64_t index = position / pds + i;
                const int64_t offset = i == 0 ? position % pds : 0;
                const int64_t chunk = std::min(pds - offset, count - done);
                std::vector<uint8_t> data(static_cast<size_t>(pds));
                if (chunk < pds) {
                    data = ReadData(*c.pf, pages[i]);
                    ASSERT_EQ(data, pagesModel[size_t(index)]) << "page index " << index;
                }
                const std::vector<uint8_t> fill = test::Pattern(size_t(chunk), stamp++);
                std::copy(fill.begin(), fill.end(), data.begin() + offset);
                WriteData(*c.pf, pages[i], data);
                pagesModel[size_t(index)] = data;
                done += chunk;
            }
            ASSERT_EQ(done, count);
            rec.Size = std::max<int64_t>(int64_t(rec.Size), end);
        }

        ASSERT_EQ(rec.FirstMapPageNo == -1, rec.Size == 0);
        const std::vector<Lists> all = allLists();
        for (int g = 0, k = 0; g < kFiles; ++g) {
            if (recs[size_t(g)].FirstMapPageNo == -1) continue;
            const Lists& l = all[size_t(k++)];
            ASSERT_EQ(int64_t(l.data.size()), c.maps->PagesForSize(recs[size_t(g)].Size));
            ASSERT_EQ(int64_t(l.maps.size()), (int64_t(l.data.size()) + e - 1) / e);
        }
        ExpectPagesAccountedFor(c, all);
        if (::testing::Test::HasFailure()) return;

        if (step % 20 == 0) {
            // Stored maps and page contents, of every file.
            for (int g = 0; g < kFiles; ++g) {
                if (recs[size_t(g)].FirstMapPageNo == -1) continue;
                const Lists l = ListsOf(*c.maps, recs[size_t(g)]);
                ASSERT_EQ(StoredLists(c, recs[size_t(g)]), l);
                for (size_t i = 0; i < l.data.size(); ++i)
                    ASSERT_EQ(ReadData(*c.pf, l.data[i]), model[size_t(g)][i])
                        << "file " << g << " page " << i;
            }
        }
    }

    for (FileRec& rec : recs) ASSERT_TRUE(Resize(c, rec, 0));
    EXPECT_EQ(c.maps->CachedFileCount(), 0);
    EXPECT_EQ(UsedPages(c), AllocationMapPages(*c.fsm));
}

INSTANTIATE_TEST_SUITE_P(Seeds, UserFilePageMapRandom, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace qd
