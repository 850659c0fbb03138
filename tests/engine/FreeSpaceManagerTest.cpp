/*
 * Exercises TFreeSpaceManager, which hands out and takes back pages of a page-file container and
 * records each extent's state in PFS bytes and in GAM and SGAM bits. Helpers build in-memory or
 * disk containers, snapshot everything the manager keeps in a State, and check the maps against a
 * model set of pages that were handed out and not yet freed. The tests cover the map sizes, the
 * first growth of an empty container, the order in which pages are served, freeing and end
 * truncation, and constructor and save errors. Further tests cover growth across PFS and GAM page
 * boundaries and a randomized run compared with a model, including reopening from disk.
 */
#include "engine/FreeSpaceManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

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

// Default page size. With 32 bytes of each page not counted in DataSize, 4064 map bytes fit per
// page.
constexpr int32_t kPage = 4096;
// Mode used by DiskContainer::Reopen to open the existing file. New containers are made with
// kModeCreate.
constexpr TOpenMode kModeOpen = kOpenExclusive;



// Keeps the given order, so tests can pass unsorted page lists to FreePages.
TIntegerArray ArrayOf(const std::vector<int32_t>& values) {
    TIntegerArray a;
    for (int32_t v : values) a.Add(v);
    return a;
}

// Inclusive range, for example Range(9, 16) gives the eight pages of extent 1. Empty when last is
// below first.
std::vector<int32_t> Range(int32_t first, int32_t last) {
    std::vector<int32_t> v;
    for (int32_t p = first; p <= last; ++p) v.push_back(p);
    return v;
}

// count values that start at first and are step apart. Every(1, 4096, 9) gives the PFS page
// numbers 1, 4097, ..., 32769 of a 544-byte container.
std::vector<int32_t> Every(int32_t first, int32_t step, int32_t count) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < count; ++i) v.push_back(first + i * step);
    return v;
}

std::set<int32_t> SetOf(const std::vector<int32_t>& v) { return {v.begin(), v.end()}; }

// Union used to write expected page sets as SetOf(...) + Range(...). The left set is taken by
// value, so the caller's set is left unchanged.
std::set<int32_t> operator+(std::set<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// Everything the manager keeps about the container, for before/after comparisons.
struct State {
    // The extent counters come from the manager, the page count and map page counts from the page
    // file header.
    int32_t freeExtents, mixedExtents, extents, pageCount, pfsPages, gamPages;
    std::vector<uint8_t> pfs, gam, sgam;
    std::vector<int32_t> pfsPageMap, gamPageMap;
    // Defaulted equality compares every field, so a reopen check fails on any difference in
    // counters, map bytes or map page positions.
    bool operator==(const State&) const = default;
};

// Snapshot taken before Reopen and compared after it, to show that loading from the file
// reproduces the in-memory state.
State StateOf(const TFreeSpaceManager& fsm, const TPageFileManager& pf) {
    return State{fsm.FreeExtentCount(), fsm.MixedExtentCount(), fsm.ExtentCount(),
                 pf.PageCount(),        pf.PFSPageCount(),      pf.GAMPageCount(),
                 fsm.PFSMap(),          fsm.GAMMap(),           fsm.SGAMMap(),
                 Items(fsm.PFSPageMap()), Items(fsm.GAMPageMap())};
}

// Returns every page occupied by maps: each PFS page, each GAM page, and the page after each GAM
// page, where its SGAM page is stored.
std::set<int32_t> MapPages(const TFreeSpaceManager& fsm) {
    std::set<int32_t> maps;
    for (int32_t p : Items(fsm.PFSPageMap())) maps.insert(p);
    for (int32_t p : Items(fsm.GAMPageMap())) {
        maps.insert(p);
        maps.insert(p + 1);
    }
    return maps;
}

// A map page as stored: its page type and data bytes.
struct StoredPage {
    // Result of ReadPage. type and data mean something only when this is true.
    bool ok;
    uint8_t type;
    std::vector<uint8_t> data;
};

StoredPage ReadStored(TPageFileManager& pf, int32_t pageNo, int32_t size) {
    // The buffer is exactly size bytes and page.Data points into it, so ReadPage fills s.data
    // directly.
    StoredPage s{false, 0, std::vector<uint8_t>(static_cast<size_t>(size))};
    TPageRecord page;
    page.Data = s.data.data();
    // Reads only size bytes of data, the map size for that kind of page.
    s.ok = pf.ReadPage(page, pageNo, false, "", size);
    s.type = page.Header.PageType;
    return s;
}

// Every map page on the store equals the manager's map bytes.
void ExpectMapsStored(TPageFileManager& pf, const TFreeSpaceManager& fsm) {
    // The i-th PFS page holds bytes i*pb to (i+1)*pb of PFSMap. GAM and SGAM pages slice GAMMap
    // and SGAMMap the same way with gb.
    const int32_t pb = fsm.PFSBytesPerPage(), gb = fsm.GAMBytesPerPage();
    for (int32_t i = 0; i < fsm.PFSPageMap().ItemCount(); ++i) {
        StoredPage s = ReadStored(pf, fsm.PFSPageMap()[i], pb);
        ASSERT_TRUE(s.ok) << "PFS page " << fsm.PFSPageMap()[i];
        EXPECT_EQ(s.type, kPageTypePFS);
        EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), fsm.PFSMap().begin() + i * pb))
            << "PFS page " << fsm.PFSPageMap()[i];
    }
    for (int32_t i = 0; i < fsm.GAMPageMap().ItemCount(); ++i) {
        const int32_t g = fsm.GAMPageMap()[i];
        StoredPage s = ReadStored(pf, g, gb);
        ASSERT_TRUE(s.ok) << "GAM page " << g;
        EXPECT_EQ(s.type, kPageTypeGAM);
        EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), fsm.GAMMap().begin() + i * gb))
            << "GAM page " << g;
        // The SGAM page sits right after its GAM page and holds the matching slice of SGAMMap.
        StoredPage t = ReadStored(pf, g + 1, gb);
        ASSERT_TRUE(t.ok) << "SGAM page " << g + 1;
        EXPECT_EQ(t.type, kPageTypeSGAM);
        EXPECT_TRUE(std::equal(t.data.begin(), t.data.end(), fsm.SGAMMap().begin() + i * gb))
            << "SGAM page " << g + 1;
    }
}

// Counts set bits among the first bits bits, least significant bit of each byte first, so bit i
// stands for extent i.
int32_t CountBits(const std::vector<uint8_t>& map, int32_t bits) {
    int32_t n = 0;
    for (int32_t i = 0; i < bits; ++i) n += (map[size_t(i / 8)] >> (i % 8)) & 1;
    return n;
}

// Checks the maps against the set of pages handed out and not yet freed.
void ExpectConsistent(const TFreeSpaceManager& fsm, const TPageFileManager& pf,
                      const std::set<int32_t>& allocated) {
    const std::set<int32_t> maps = MapPages(fsm);
    // Extent k covers pages F + k*E up to F + k*E + E - 1. In these tests E is 8 and F is 1, so
    // extent 0 is pages 1 to 8.
    const int32_t E = fsm.ExtentPageCount();
    const int32_t F = pf.FirstExtentPage();
    for (int32_t k = 0; k < fsm.ExtentCount(); ++k) {
        bool allFree = true;
        for (int32_t p = F + k * E; p < F + k * E + E; ++p) {
            const bool used = allocated.count(p) > 0 || maps.count(p) > 0;
            // A page is free in the maps exactly when it is neither handed out nor a map page.
            ASSERT_EQ(fsm.IsPageFree(p), !used) << "page " << p;
            allFree = allFree && !used;
        }
        // Free and mixed exclude each other. A free extent must have all its pages unused, but an
        // unused extent need not be advertised as free, for example a held extent.
        ASSERT_FALSE(fsm.IsExtentFree(k) && fsm.IsExtentMixed(k)) << "extent " << k;
        if (fsm.IsExtentFree(k)) {
            ASSERT_TRUE(allFree) << "extent " << k;
        }
    }
    // A set GAM bit marks a free extent and a set SGAM bit marks a mixed one. The counters must
    // equal those bit counts.
    EXPECT_EQ(fsm.FreeExtentCount(), CountBits(fsm.GAMMap(), fsm.ExtentCount()));
    EXPECT_EQ(fsm.MixedExtentCount(), CountBits(fsm.SGAMMap(), fsm.ExtentCount()));
    // LastUsedPage is the higher of the highest handed-out page and the highest map page, or 0
    // when there are neither.
    int32_t lastUsed = 0;
    if (!allocated.empty()) lastUsed = *allocated.rbegin();
    if (!maps.empty()) lastUsed = std::max(lastUsed, *maps.rbegin());
    EXPECT_EQ(fsm.LastUsedPage(), lastUsed);
}

// Each call gives a fresh container holding only page 0, so PageCount starts at 1.
std::unique_ptr<TPageFileManager> NewMemoryContainer(int32_t pageSize = kPage) {
    return std::make_unique<TPageFileManager>("mem.dsk", -1, 8, pageSize, true, "", "", "",
                                              kModeCreate);
}

// A disk container that can be closed and opened again.
class DiskContainer {
public:
    // FName is built from FDir, which works because FDir is declared, and so constructed, before
    // FName. The env parameter lets tests inject growth faults.
    explicit DiskContainer(int32_t pageSize, TStorageEnv& env = TStorageEnv::Default())
        : FName(FDir / "fsm.dsk"), FEnv(env) {
        pf = std::make_unique<TPageFileManager>(FName, -1, 8, pageSize, false, "", "", "", kModeCreate, env);
        fsm = std::make_unique<TFreeSpaceManager>(*pf);
    }
    // The manager is destroyed before the page file it was built on, and the new manager loads its
    // maps from the reopened file.
    void Reopen() {
        fsm.reset();
        pf.reset();
        pf = std::make_unique<TPageFileManager>(FName, -1, 8, kPage, false, "", "", "", kModeOpen, FEnv);
        fsm = std::make_unique<TFreeSpaceManager>(*pf);
    }

private:
    TempDir FDir;
    std::string FName;
    TStorageEnv& FEnv;

public:
    // Public so tests can reach both objects. Reopen replaces them, so references taken before a
    // Reopen must not be used after it.
    std::unique_ptr<TPageFileManager> pf;
    std::unique_ptr<TFreeSpaceManager> fsm;
};

TEST(FreeSpaceManagerSizes, DerivedFromPageAndExtentSize) {
    struct Case {
        int32_t pageSize, pfsBytes, extentsPerPFS, gamBytes, extentsPerGAM;
    };
    // 4096 - 32 = 4064 bytes: one PFS byte per extent gives 4064 extents, one GAM bit per extent
    // gives 4064 * 8 = 32512. 544 - 32 = 512 gives 512 and 4096.
    for (const Case& c : {Case{4096, 4064, 4064, 4064, 32512}, Case{544, 512, 512, 512, 4096}}) {
        auto pf = NewMemoryContainer(c.pageSize);
        TFreeSpaceManager fsm(*pf);
        EXPECT_EQ(fsm.DataSize(), c.pageSize - 32);
        EXPECT_EQ(fsm.PFSBytesPerPage(), c.pfsBytes);
        EXPECT_EQ(fsm.ExtentsPerPFSPage(), c.extentsPerPFS);
        EXPECT_EQ(fsm.GAMBytesPerPage(), c.gamBytes);
        EXPECT_EQ(fsm.ExtentsPerGAMPage(), c.extentsPerGAM);
        // A manager on a new container has no extents yet and reports no used page.
        EXPECT_EQ(fsm.ExtentCount(), 0);
        EXPECT_EQ(fsm.FreeExtentCount(), 0);
        EXPECT_EQ(fsm.MixedExtentCount(), 0);
        EXPECT_EQ(fsm.LastUsedPage(), 0);
    }
}

// Expected results of a one-page request on an empty container, with and without the whole-extents
// flag.
struct FirstRequestCase {
    bool wholeExtents;
    int32_t page;
    int32_t pageCount;
    int32_t extents;
    int32_t freeExtents;
};

void PrintTo(const FirstRequestCase& c, std::ostream* os) {
    *os << (c.wholeExtents ? "whole extents" : "any pages");
}

class FreeSpaceManagerFirstRequest : public ::testing::TestWithParam<FirstRequestCase> {};

TEST_P(FreeSpaceManagerFirstRequest, GrowsTheNewContainer) {
    const FirstRequestCase& c = GetParam();
    auto pf = NewMemoryContainer();
    TFreeSpaceManager fsm(*pf);
    // Pre-filled to show that GetPages replaces the array's contents rather than appending.
    TIntegerArray pages = ArrayOf({77, 78});  // emptied by the request

    ASSERT_TRUE(fsm.GetPages(1, 1, c.wholeExtents, pages));
    EXPECT_EQ(Items(pages), std::vector<int32_t>{c.page});
    EXPECT_EQ(pf->PageCount(), c.pageCount);
    // The file really grew to PageCount pages, not only the header count.
    EXPECT_EQ(pf->File().GetSize(), int64_t(c.pageCount) * kPage);
    EXPECT_EQ(fsm.ExtentCount(), c.extents);
    EXPECT_EQ(pf->PFSPageCount(), 1);
    EXPECT_EQ(pf->GAMPageCount(), 1);
    // The first growth places PFS at page 1, GAM at 2 and, by MapPages, SGAM at 3.
    EXPECT_EQ(Items(fsm.PFSPageMap()), std::vector<int32_t>{1});
    EXPECT_EQ(Items(fsm.GAMPageMap()), std::vector<int32_t>{2});

    // Extent 0 holds the three map pages and is mixed either way.
    EXPECT_FALSE(fsm.IsExtentFree(0));
    EXPECT_TRUE(fsm.IsExtentMixed(0));
    EXPECT_EQ(fsm.MixedExtentCount(), 1);
    EXPECT_EQ(fsm.FreeExtentCount(), c.freeExtents);
    if (c.extents > 1) {
        // The extent served under the whole-extents flag is held: not advertised.
        EXPECT_FALSE(fsm.IsExtentFree(1));
        EXPECT_FALSE(fsm.IsExtentMixed(1));
    }
    ExpectConsistent(fsm, *pf, {c.page});

    // Map pages 1, 2 and 3 were written with their types and the map bytes.
    ExpectMapsStored(*pf, fsm);
}

// Any pages: page 4 is the first page after maps 1 to 3, and the container grows to pages 0 to 8,
// so 9 pages and one extent. Whole extents: extent 0 is mixed, so extent 1 (pages 9 to 16) is
// added, giving 17 pages with 9 served first.
INSTANTIATE_TEST_SUITE_P(Cases, FreeSpaceManagerFirstRequest,
                         ::testing::Values(FirstRequestCase{false, 4, 9, 1, 0},
                                           FirstRequestCase{true, 9, 17, 2, 0}));

TEST(FreeSpaceManagerGetPages, TakingTheLastFreePageOfAMixedExtentMakesItFull) {
    auto pf = NewMemoryContainer();
    TFreeSpaceManager fsm(*pf);
    TIntegerArray pages;
    ASSERT_TRUE(fsm.GetPages(1, 1, false, pages));
    ASSERT_EQ(fsm.MixedExtentCount(), 1);

    // Pages 5, 6 and 7 continue in the mixed extent 0, which keeps its SGAM bit while pages
    // remain.
    ASSERT_TRUE(fsm.GetPages(3, 1, false, pages));
    EXPECT_EQ(Items(pages), (std::vector<int32_t>{5, 6, 7}));
    EXPECT_TRUE(fsm.IsExtentMixed(0));
    EXPECT_EQ(fsm.MixedExtentCount(), 1);

    ASSERT_TRUE(fsm.GetPages(1, 200, false, pages));  // near page beyond the container
    EXPECT_EQ(Items(pages), std::vector<int32_t>{8});
    // Page 8 was the last free page, so extent 0 loses its SGAM bit and, being in use, gets no GAM
    // bit.
    EXPECT_FALSE(fsm.IsExtentMixed(0));
    EXPECT_FALSE(fsm.IsExtentFree(0));
    EXPECT_EQ(fsm.MixedExtentCount(), 0);
    EXPECT_EQ(pf->PageCount(), 9);  // no growth was needed
    ExpectConsistent(fsm, *pf, {4, 5, 6, 7, 8});
    ExpectMapsStored(*pf, fsm);
}

TEST(FreeSpaceManagerGetPages, NearExtentFirstThenAdvertisedExtentsInOrder) {
    auto pf = NewMemoryContainer();
    TFreeSpaceManager fsm(*pf);
    TIntegerArray pages;
    ASSERT_TRUE(fsm.GetPages(21, 1, false, pages));  // 5 from extent 0, then extents 1 and 2
    EXPECT_EQ(Items(pages), Range(4, 24));
    EXPECT_EQ(pf->PageCount(), 25);
    TIntegerArray freed = ArrayOf(Range(9, 24));
    // Freeing every page of an extent sets its GAM bit, so extents 1 and 2 are advertised.
    fsm.FreePages(freed);  // extents 1 and 2 wholly free
    EXPECT_EQ(fsm.FreeExtentCount(), 2);
    TIntegerArray one = ArrayOf({5});
    fsm.FreePages(one);    // extent 0 stays full: page 5 is not advertised

    // Near page 20 lies in extent 2 (pages 17 to 24). Its lowest page is served and the extent
    // becomes mixed.
    ASSERT_TRUE(fsm.GetPages(1, 20, false, pages));
    EXPECT_EQ(Items(pages), std::vector<int32_t>{17});
    EXPECT_TRUE(fsm.IsExtentMixed(2));

    // The near extent 2 gives its remaining seven pages 18 to 24, then the advertised free extent
    // 1 gives 9 to 11. Extent 2 is now full and extent 1 mixed, and no growth is needed.
    ASSERT_TRUE(fsm.GetPages(10, 20, false, pages));
    EXPECT_EQ(Items(pages), (std::vector<int32_t>{18, 19, 20, 21, 22, 23, 24, 9, 10, 11}));
    EXPECT_EQ(pf->PageCount(), 25);
    EXPECT_TRUE(fsm.IsExtentMixed(1));
    EXPECT_FALSE(fsm.IsExtentMixed(2));
    // Page 5 and pages 12 to 16 remain free.
    ExpectConsistent(fsm, *pf, SetOf({4, 6, 7, 8, 9, 10, 11}) + Range(17, 24));

    // Asked for near it, the unadvertised free page is found.
    ASSERT_TRUE(fsm.GetPages(1, 8, false, pages));
    EXPECT_EQ(Items(pages), std::vector<int32_t>{5});
}

TEST(FreeSpaceManagerGetPages, WholeExtentsSkipMixedExtentsAndHoldTheirOwn) {
    auto pf = NewMemoryContainer();
    TFreeSpaceManager fsm(*pf);
    TIntegerArray pages;
    ASSERT_TRUE(fsm.GetPages(1, 1, false, pages));                 // extent 0 mixed
    // The whole-extents flag skips the mixed extent 0 and grows a new extent 1. Its unused pages
    // 12 to 16 are held: neither the GAM nor the SGAM bit is set.
    ASSERT_TRUE(fsm.GetPages(3, 100, true, pages));                // new extent 1
    EXPECT_EQ(Items(pages), (std::vector<int32_t>{9, 10, 11}));
    EXPECT_FALSE(fsm.IsExtentMixed(1));
    EXPECT_FALSE(fsm.IsExtentFree(1));

    // A request without the flag takes from the mixed extent 0, not from the
    // held remainder of extent 1.
    ASSERT_TRUE(fsm.GetPages(2, 100, false, pages));
    EXPECT_EQ(Items(pages), (std::vector<int32_t>{5, 6}));
    // Asked near it, the held extent still serves.
    ASSERT_TRUE(fsm.GetPages(2, 9, false, pages));
    EXPECT_EQ(Items(pages), (std::vector<int32_t>{12, 13}));
    ExpectConsistent(fsm, *pf, {4, 5, 6, 9, 10, 11, 12, 13});
}

TEST(FreeSpaceManagerGetPages, ZeroPagesChangesNothing) {
    auto pf = NewMemoryContainer();
    TFreeSpaceManager fsm(*pf);
    TIntegerArray pages = ArrayOf({1});
    // A zero-page request succeeds and empties the output array.
    EXPECT_TRUE(fsm.GetPages(0, 1, false, pages));
    EXPECT_EQ(pages.ItemCount(), 0);
    // No growth: PageCount 1 is page 0 alone.
    EXPECT_EQ(pf->PageCount(), 1);
    EXPECT_EQ(fsm.ExtentCount(), 0);
}

TEST(FreeSpaceManagerGetPages, GrowthRefusedByTheFileIsCompletedByTheNextRequest) {
    // The fault plan makes file growth fail while FailGrowth is set, and Writes counts writes
    // through the environment.
    test::FaultPlan plan;
    test::FaultyEnv env(plan);
    DiskContainer disk(kPage, env);
    TIntegerArray pages;

    plan.FailGrowth = true;
    const int64_t writes = plan.Writes;
    // GetPages reports the refused growth by returning false.
    EXPECT_FALSE(disk.fsm->GetPages(1, 1, false, pages));
    EXPECT_EQ(disk.pf->PageCount(), 1);
    EXPECT_EQ(plan.Writes, writes);  // nothing written

    // The next request uses the extent recorded in memory, grows the file to
    // cover it and writes every map page of both requests.
    plan.FailGrowth = false;
    ASSERT_TRUE(disk.fsm->GetPages(1, 1, false, pages));
    EXPECT_EQ(Items(pages), std::vector<int32_t>{4});
    // Same layout as the first any-pages request: pages 0 to 8.
    EXPECT_EQ(disk.pf->PageCount(), 9);
    ExpectConsistent(*disk.fsm, *disk.pf, {4});
    ExpectMapsStored(*disk.pf, *disk.fsm);

    // The reopened manager must load exactly what the completed request left.
    const State before = StateOf(*disk.fsm, *disk.pf);
    disk.Reopen();
    EXPECT_EQ(StateOf(*disk.fsm, *disk.pf), before);
}

class FreeSpaceManagerFree : public ::testing::Test {
protected:
    // Extent 0: maps 1-3 and page 4 taken; extent 1 (pages 9-16) held whole.
    void SetUp() override {
        pf = NewMemoryContainer();
        fsm = std::make_unique<TFreeSpaceManager>(*pf);
        TIntegerArray pages;
        ASSERT_TRUE(fsm->GetPages(1, 1, false, pages));
        // Near page 9 with the whole-extents flag gives the fresh extent 1 whole, so the file
        // reaches 17 pages.
        ASSERT_TRUE(fsm->GetPages(8, 9, true, pages));
        ASSERT_EQ(Items(pages), Range(9, 16));
        ASSERT_EQ(pf->PageCount(), 17);
        ASSERT_FALSE(fsm->IsExtentFree(1));
        ASSERT_FALSE(fsm->IsExtentMixed(1));
    }
    std::unique_ptr<TPageFileManager> pf;
    std::unique_ptr<TFreeSpaceManager> fsm;
};

TEST_F(FreeSpaceManagerFree, WholeExtentBecomesFreeAgain) {
    const int32_t freeBefore = fsm->FreeExtentCount();
    TIntegerArray pages = ArrayOf(Range(9, 16));
    fsm->FreePages(pages);
    // FreePages leaves the caller's array sorted in descending order.
    EXPECT_EQ(Items(pages), (std::vector<int32_t>{16, 15, 14, 13, 12, 11, 10, 9}));
    EXPECT_TRUE(fsm->IsExtentFree(1));
    EXPECT_FALSE(fsm->IsExtentMixed(1));
    EXPECT_EQ(fsm->FreeExtentCount(), freeBefore + 1);
    ExpectConsistent(*fsm, *pf, {4});
    ExpectMapsStored(*pf, *fsm);

    // The freed extent serves the next whole-extent request without growth.
    ASSERT_TRUE(fsm->GetPages(8, 100, true, pages));
    EXPECT_EQ(Items(pages), Range(9, 16));
    EXPECT_EQ(pf->PageCount(), 17);
}

TEST_F(FreeSpaceManagerFree, PartOfAnExtentKeepsItsBits) {
    // An unsorted partial list of the held extent's pages.
    TIntegerArray some = ArrayOf({12, 10});
    fsm->FreePages(some);
    // Freeing only part of a held extent sets neither bit, so it stays unadvertised while pages 10
    // and 12 read as free.
    EXPECT_FALSE(fsm->IsExtentFree(1));
    EXPECT_FALSE(fsm->IsExtentMixed(1));
    EXPECT_EQ(fsm->FreeExtentCount(), 0);
    EXPECT_TRUE(fsm->IsPageFree(10));
    EXPECT_TRUE(fsm->IsPageFree(12));
    EXPECT_FALSE(fsm->IsPageFree(11));
    ExpectConsistent(*fsm, *pf, {4, 9, 11, 13, 14, 15, 16});
    ExpectMapsStored(*pf, *fsm);

    // Freeing the rest, the extent becomes wholly free.
    TIntegerArray rest = ArrayOf({9, 11, 13, 14, 15, 16});
    // With its last pages freed, the extent gets its GAM bit and is counted free.
    fsm->FreePages(rest);
    EXPECT_TRUE(fsm->IsExtentFree(1));
    EXPECT_EQ(fsm->FreeExtentCount(), 1);
    ExpectMapsStored(*pf, *fsm);
}

TEST_F(FreeSpaceManagerFree, MixedExtentFreedStaysMixedWhileMapsLiveInIt) {
    TIntegerArray pages = ArrayOf({4});
    // Pages 1 to 3 are still maps, so extent 0 holds both used and free pages and keeps its SGAM
    // bit.
    fsm->FreePages(pages);
    EXPECT_TRUE(fsm->IsExtentMixed(0));
    EXPECT_FALSE(fsm->IsExtentFree(0));
    EXPECT_EQ(fsm->MixedExtentCount(), 1);
    ExpectConsistent(*fsm, *pf, SetOf(Range(9, 16)));
}

TEST_F(FreeSpaceManagerFree, FreeingTheEndShortensTheStreamButNotThePageCount) {
    TIntegerArray inner = ArrayOf({4});
    fsm->FreePages(inner);
    EXPECT_EQ(pf->File().GetSize(), int64_t(17) * kPage);  // page 4 is not at the end

    TIntegerArray tail = ArrayOf({14, 16, 15});
    // Pages 14 to 16 are the highest pages, so the file is cut to 14 pages (0 to 13). The header
    // PageCount and the extent count stay, so the maps still cover pages 14 to 16 as free.
    fsm->FreePages(tail);
    EXPECT_EQ(pf->File().GetSize(), int64_t(14) * kPage);  // pages 14 to 16 cut off
    EXPECT_EQ(pf->PageCount(), 17);
    EXPECT_EQ(fsm->ExtentCount(), 2);

    TIntegerArray gap = ArrayOf({9, 11});  // 13 stays in use: nothing to cut
    // Page 13 is still in use above 9 and 11, so no trailing run exists.
    fsm->FreePages(gap);
    EXPECT_EQ(pf->File().GetSize(), int64_t(14) * kPage);

    // Only the run of pages freed by this call is cut: page 11, freed before,
    // stays in the file.
    TIntegerArray rest = ArrayOf({10, 12, 13});
    // The run of pages freed in this call, taken downward from the end, is 13 and 12. Page 11 ends
    // it, so the file keeps pages 0 to 11.
    fsm->FreePages(rest);
    EXPECT_EQ(pf->File().GetSize(), int64_t(12) * kPage);
    // Only maps remain, and page 3, the SGAM page, is the highest of them.
    EXPECT_EQ(fsm->LastUsedPage(), 3);
    ExpectConsistent(*fsm, *pf, {});
    ExpectMapsStored(*pf, *fsm);

    // Pages in the cut-off area are handed out again without growing the header.
    TIntegerArray pages;
    // Pages past the shortened file but inside PageCount are served again, and the header count
    // does not grow.
    ASSERT_TRUE(fsm->GetPages(8, 9, true, pages));
    EXPECT_EQ(Items(pages), Range(9, 16));
    EXPECT_EQ(pf->PageCount(), 17);
}

TEST_F(FreeSpaceManagerFree, PagesOutsideTheContainerAreIgnored) {
    const State before = StateOf(*fsm, *pf);
    // 17 equals PageCount, so it is the first page past the container. 0 is page 0 and -3 is
    // negative. None of them changes any state or the file size.
    TIntegerArray pages = ArrayOf({17, 500, 0, -3});
    fsm->FreePages(pages);
    EXPECT_EQ(StateOf(*fsm, *pf), before);
    EXPECT_EQ(pf->File().GetSize(), int64_t(17) * kPage);
}

TEST(FreeSpaceManagerCreate, RaisesWhenTheMapCountsCannotCoverTheContainer) {
    struct Case {
        int32_t pageCount, pfsPages, gamPages;
        std::string message;
    };
    const std::string pfs = "TFreeSpaceManager.Create - PFSPageCount * FPageSize < FExtentCount!";
    const std::string gam = "TFreeSpaceManager.Create - GAMPageCount * FPageSize < FExtentCount!";
    // The extent count is (pageCount - 1) / 8. {17,0,1}: 2 extents and no PFS page. {9,0,0}: both
    // counts are zero and the PFS message is raised, so PFS is checked first. 1 + 8*4065 gives
    // 4065 extents against 4064 per PFS page. 1 + 8*32513 gives 32513 extents: nine PFS pages
    // cover 36576, but one GAM page covers only 32512.
    for (const Case& c : {Case{17, 0, 1, pfs}, Case{17, 1, 0, gam}, Case{9, 0, 0, pfs},
                          Case{1 + 8 * 4065, 1, 1, pfs}, Case{1 + 8 * 32513, 9, 1, gam}}) {
        auto pf = NewMemoryContainer();
        // Only the header counts are set. No maps are written, and the constructor is expected to
        // raise its Create message.
        pf->SetPageCount(c.pageCount);
        pf->SetPFSPageCount(c.pfsPages);
        pf->SetGAMPageCount(c.gamPages);
        EXPECT_EQ(MessageOf([&] { TFreeSpaceManager fsm(*pf); }), c.message) << c.pageCount;
    }
}

TEST(FreeSpaceManagerCreate, RaisesForAnUnreadableMapPage) {
    struct Case {
        int32_t damagedPage;
        std::string message;
    };
    for (const Case& c :
         {Case{1, "TFreeSpaceManager.LoadPFS - can not load page, pageNo = 1"},
          Case{2, "TFreeSpaceManager.LoadGAM - can not load page, pageNo = 2"},
          Case{3, "TFreeSpaceManager.LoadGAM - can not load SGAM page, pageNo = 2"}}) {
        auto pf = NewMemoryContainer();
        {
            // Scoped so the manager is destroyed once the first request has written pages 1 to 3.
            TFreeSpaceManager fsm(*pf);
            TIntegerArray pages;
            ASSERT_TRUE(fsm.GetPages(1, 1, false, pages));
        }
        // Before any damage, a new manager loads the maps without error.
        ASSERT_NO_THROW(TFreeSpaceManager again(*pf));
        // Flip one stored map byte: the page's checksum no longer matches.
        uint8_t byte = 0;
        // A byte inside the data area of the damaged page, 100 bytes past its header.
        const int64_t at = pf->PageOffset(c.damagedPage) + kPageHeaderSize + 100;
        pf->File().Seek(at, soBeginning);
        ASSERT_EQ(pf->File().Read(&byte, 1), 1);
        byte ^= 0x40;
        pf->File().Seek(at, soBeginning);
        ASSERT_EQ(pf->File().Write(&byte, 1), 1);
        // Damage to the SGAM page at 3 is reported with the GAM page number 2.
        EXPECT_EQ(MessageOf([&] { TFreeSpaceManager fsm(*pf); }), c.message);
    }
}

TEST(FreeSpaceManagerSave, DirtyFlagArraysMustMatchTheMapPages) {
    auto pf = NewMemoryContainer();
    TFreeSpaceManager fsm(*pf);
    TIntegerArray pages;
    ASSERT_TRUE(fsm.GetPages(1, 1, false, pages));
    ASSERT_EQ(fsm.PFSPageMap().ItemCount(), 1);

    const std::string pfs = "TFreeSpaceManager.SavePFS - pages.ItemCount <> PFSPageMap.ItemCount!";
    const std::string gam = "TFreeSpaceManager.SaveGAM - pages.ItemCount <> GAMPageMap.ItemCount!";
    // With one PFS page and one GAM page in the container, only the one-item arrays pass. Both
    // larger and empty arrays raise.
    EXPECT_EQ(MessageOf([&] { fsm.SavePFS(TIntegerArray(2, 10, 1)); }), pfs);
    EXPECT_EQ(MessageOf([&] { fsm.SavePFS(TIntegerArray(0, 10, 1)); }), pfs);
    EXPECT_EQ(MessageOf([&] { fsm.SaveGAM(TIntegerArray(0, 10, 1)); }), gam);
    EXPECT_EQ(MessageOf([&] { fsm.SaveGAM(TIntegerArray(3, 10, 1)); }), gam);
    EXPECT_NO_THROW(fsm.SavePFS(TIntegerArray(1, 10, 1)));
    EXPECT_NO_THROW(fsm.SaveGAM(TIntegerArray(1, 10, 1)));
}

// Growth that reaches a PFS page boundary (and a GAM page boundary) must leave
// the stored maps equal to the maps in memory. 544-byte pages put the first PFS
// boundary at page 4097 and the first GAM boundary at page 32769.
struct BoundaryCase {
    // Chosen so that every existing extent is exactly full before the crossing request.
    int32_t fillPages;  // pages taken before the request that crosses the boundary
    bool wholeExtents;
    int32_t expectedPage;
    std::vector<int32_t> pfsPageMap;
    std::vector<int32_t> gamPageMap;
};

void PrintTo(const BoundaryCase& c, std::ostream* os) {
    *os << c.fillPages << " pages filled, " << (c.wholeExtents ? "whole extents" : "any pages");
}

class FreeSpaceManagerGrowth : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(FreeSpaceManagerGrowth, MapsAcrossABoundarySurviveReopen) {
    const BoundaryCase& c = GetParam();
    // Small pages make the first PFS boundary (page 4097) and GAM boundary (page 32769) reachable
    // with a few thousand pages.
    DiskContainer disk(544);
    ASSERT_EQ(disk.fsm->ExtentsPerPFSPage(), 512);
    ASSERT_EQ(disk.fsm->ExtentsPerGAMPage(), 4096);
    TIntegerArray pages;
    std::set<int32_t> allocated;
    // Filled with requests of at most 5000 pages each.
    for (int32_t left = c.fillPages; left > 0;) {
        const int32_t n = std::min(left, 5000);
        ASSERT_TRUE(disk.fsm->GetPages(n, 1, false, pages));
        for (int32_t i = 0; i < pages.ItemCount(); ++i) allocated.insert(pages[i]);
        left -= n;
    }
    // With nothing free or mixed, the crossing request must grow the container.
    ASSERT_EQ(disk.fsm->FreeExtentCount(), 0);
    ASSERT_EQ(disk.fsm->MixedExtentCount(), 0);

    ASSERT_TRUE(disk.fsm->GetPages(1, 1, c.wholeExtents, pages));
    EXPECT_EQ(Items(pages), std::vector<int32_t>{c.expectedPage});
    allocated.insert(c.expectedPage);
    EXPECT_EQ(Items(disk.fsm->PFSPageMap()), c.pfsPageMap);
    EXPECT_EQ(Items(disk.fsm->GAMPageMap()), c.gamPageMap);
    ExpectConsistent(*disk.fsm, *disk.pf, allocated);
    ExpectMapsStored(*disk.pf, *disk.fsm);

    const State before = StateOf(*disk.fsm, *disk.pf);
    disk.Reopen();
    EXPECT_EQ(StateOf(*disk.fsm, *disk.pf), before);
    ExpectConsistent(*disk.fsm, *disk.pf, allocated);
}

// 4093 = 512 extents * 8 - 3 maps. Extent 512 starts at 4097 with the second PFS page, so 4098 is
// served, and the whole-extents flag skips that mixed extent and takes extent 513 at 4105. 32768 -
// 3 - 7 = 32758 because extents 0 to 4095 hold three maps plus seven more PFS pages. Extent 4096
// begins at 32769 with the ninth PFS page, GAM 32770 and SGAM 32771, so 32772 is served, or 32777
// with whole extents.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, FreeSpaceManagerGrowth,
    ::testing::Values(
        // Extents 0-511 full; extent 512 starts with the second PFS page.
        BoundaryCase{4093, false, 4098, {1, 4097}, {2}},
        BoundaryCase{4093, true, 4105, {1, 4097}, {2}},
        // Extents 0-4095 full; extent 4096 starts with PFS, GAM and SGAM pages.
        BoundaryCase{32768 - 3 - 7, false, 32772, Every(1, 4096, 9), {2, 32770}},
        BoundaryCase{32768 - 3 - 7, true, 32777, Every(1, 4096, 9), {2, 32770}}));

// What a client does with a page it was given: write it (here with its own
// number as data), so the container file covers it.
bool Stamp(TPageFileManager& pf, int32_t pageNo) {
    // The page data is the 4-byte page number held in a local, written as a data page.
    int32_t data = pageNo;
    TPageRecord page;
    page.Header.PageType = kPageTypeData;
    page.Data = reinterpret_cast<uint8_t*>(&data);
    return pf.WritePage(page, pageNo, "", sizeof data);
}

bool HasStamp(TPageFileManager& pf, int32_t pageNo) {
    // Starts at -1, which no page number equals, so a read that fills nothing fails the check.
    int32_t data = -1;
    TPageRecord page;
    page.Data = reinterpret_cast<uint8_t*>(&data);
    return pf.ReadPage(page, pageNo, false, "", sizeof data) && data == pageNo;
}

// Random requests and releases against a model of the handed-out pages.
class FreeSpaceManagerRandom : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FreeSpaceManagerRandom, AgreesWithAModelAndSurvivesReopen) {
    // Seeded from the parameter so each run is repeatable.
    std::mt19937 rng(GetParam());
    DiskContainer disk(544);
    std::set<int32_t> allocated;
    auto uniform = [&](int32_t lo, int32_t hi) {
        return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
    };

    // Each step: 65 in 100 request pages (always when nothing is allocated), 30 free some, and 5
    // reopen the container.
    for (int step = 0; step < 1200; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Re-bound each step because Reopen replaces both objects.
        TFreeSpaceManager& fsm = *disk.fsm;
        TPageFileManager& pf = *disk.pf;
        const int kind = uniform(0, 99);
        if (kind < 65 || allocated.empty()) {
            // One in three requests asks for 1 to 64 pages, the others for 1 to 8.
            const int32_t count = uniform(0, 2) == 0 ? uniform(1, 64) : uniform(1, 8);
            // The near page ranges from negative values to 20 past the end, so out-of-range hints
            // are exercised.
            const int32_t nearPage = uniform(-2, pf.PageCount() + 20);
            const bool whole = uniform(0, 3) == 0;
            TIntegerArray pages;
            ASSERT_TRUE(fsm.GetPages(count, nearPage, whole, pages));
            ASSERT_EQ(pages.ItemCount(), count);
            const std::set<int32_t> maps = MapPages(fsm);
            for (int32_t i = 0; i < pages.ItemCount(); ++i) {
                const int32_t p = pages[i];
                // Every served page must lie inside the container past page 0, must not be a map,
                // and must not already be out.
                ASSERT_GE(p, 1);
                ASSERT_LT(p, pf.PageCount());
                ASSERT_EQ(maps.count(p), 0u) << "map page " << p << " handed out";
                ASSERT_TRUE(allocated.insert(p).second) << "page " << p << " handed out twice";
                // Written so later reads show whether end truncation removed a page still in use.
                ASSERT_TRUE(Stamp(pf, p));
            }
        } else if (kind < 95) {
            // Free a random handful, sometimes the highest pages.
            std::vector<int32_t> chosen(allocated.begin(), allocated.end());
            // One time in five the highest allocated pages are freed, which exercises cutting the
            // end of the file.
            if (uniform(0, 4) == 0) {
                // Keeps only the last min(size, n) pages, the highest ones, since the set is
                // sorted.
                chosen.erase(chosen.begin(),
                             chosen.end() - std::min<ptrdiff_t>(chosen.size(), uniform(1, 30)));
            } else {
                std::shuffle(chosen.begin(), chosen.end(), rng);
                chosen.resize(std::min<size_t>(chosen.size(), size_t(uniform(1, 30))));
            }
            TIntegerArray pages = ArrayOf(chosen);
            fsm.FreePages(pages);
            for (int32_t p : chosen) {
                allocated.erase(p);
                ASSERT_TRUE(fsm.IsPageFree(p)) << p;
            }
            // Cutting the end of the stream never takes a page in use.
            int checked = 0;
            // Reads back up to eight of the highest pages still in use.
            for (auto it = allocated.rbegin(); it != allocated.rend() && checked < 8; ++it, ++checked)
                ASSERT_TRUE(HasStamp(pf, *it)) << *it;

            // A freed page is found again when asked for near it: the lowest
            // free page of its extent.
            const int32_t p = chosen[size_t(uniform(0, int32_t(chosen.size()) - 1))];
            // The first page of p's 8-page extent, for example p = 20 gives 1 + 19 / 8 * 8 = 17.
            const int32_t first = 1 + (p - 1) / 8 * 8;
            const std::set<int32_t> maps = MapPages(fsm);
            // The lowest page of that extent that is neither out nor a map. It may be a page freed
            // in an earlier step, and the search stops at p at the latest because p was just
            // freed.
            int32_t expected = first;
            while (allocated.count(expected) || maps.count(expected)) ++expected;
            TIntegerArray again;
            // The whole-extents flag is random, and the test expects the near extent to serve in
            // either case.
            ASSERT_TRUE(fsm.GetPages(1, p, uniform(0, 1) == 1, again));
            ASSERT_EQ(Items(again), std::vector<int32_t>{expected});
            allocated.insert(expected);
            ASSERT_TRUE(Stamp(pf, expected));
        } else {
            // Reopening must reproduce the state, and every page still out must keep its stamp.
            const State before = StateOf(fsm, pf);
            disk.Reopen();
            ASSERT_EQ(StateOf(*disk.fsm, *disk.pf), before);
            for (int32_t p : allocated) ASSERT_TRUE(HasStamp(*disk.pf, p)) << p;
        }
        ExpectConsistent(*disk.fsm, *disk.pf, allocated);
        // ASSERTs inside helpers return only from the helper, so the loop checks for any failure
        // and stops.
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
    // After all steps the stored maps must equal memory, and a final reopen must change nothing.
    ExpectMapsStored(*disk.pf, *disk.fsm);
    const State before = StateOf(*disk.fsm, *disk.pf);
    disk.Reopen();
    EXPECT_EQ(StateOf(*disk.fsm, *disk.pf), before);
    ExpectConsistent(*disk.fsm, *disk.pf, allocated);
    for (int32_t p : allocated) ASSERT_TRUE(HasStamp(*disk.pf, p)) << p;
    // The run crossed the first PFS page boundary (page 4097).
    EXPECT_GE(disk.fsm->PFSPageMap().ItemCount(), 2);
}

// Five seeds give five different request and free sequences.
INSTANTIATE_TEST_SUITE_P(Seeds, FreeSpaceManagerRandom, ::testing::Values(1u, 2u, 3u, 4u, 5u));

}  // namespace
}  // namespace qd
