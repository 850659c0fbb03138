/*
 * Tracks which pages of a container are free using three bitmaps held in memory and mirrored in
 * map pages: PFS with one bit per page, and GAM and SGAM with one bit per extent. Load sizes and
 * reads the maps, and the constructor runs it. GetPages and FreePages then change bits through
 * AllocFromExtent, AddExtents and RecheckExtent, and record each map page they touch in a
 * TRequest's dirty flags. Each changed map page is written once at the end by SavePFS and SaveGAM.
 * When a call fails, its dirty flags are kept as pending and folded into the next call by
 * TakePending, so unwritten changes still reach disk.
 */
#include "engine/FreeSpaceManager.h"

#include <algorithm>
#include <string>

#include "platform/Exception.h"

namespace qd {

namespace {

// Counts the set bits among the first bits positions of map; the caller must size map to hold
// them, which Load's coverage checks ensure for the GAM and SGAM maps.
int32_t PopCount(const std::vector<uint8_t>& map, int32_t bits) {
    int32_t n = 0;
    for (int32_t i = 0; i < bits; ++i)
        if (map[static_cast<size_t>(i >> 3)] & (1u << (i & 7))) ++n;
    return n;
}

}  // namespace

// Both map page lists start empty. Load fills them, so the constructor leaves a usable object or
// throws.
TFreeSpaceManager::TFreeSpaceManager(TPageFileManager& pageFile, TOpenPurpose purpose)
    : FPageFile(pageFile), FPFSPageMapList(0, 10, 10), FGAMPageMapList(0, 10, 10) {
    try {
        Load();
    } catch (const Exception&) {
        // Outside a salvage open, any load error reaches the caller. A salvage open instead drops
        // every map and counter, leaving no extents, so nothing can be allocated from the damaged
        // maps.
        if (purpose != TOpenPurpose::Salvage) throw;
        FPFSMap.clear();
        FGAMMap.clear();
        FSGAMMap.clear();
        FPFSPageMapList.SetItemCount(0);
        FGAMPageMapList.SetItemCount(0);
        FExtentCount = 0;
        FFreeExtentCount = 0;
        FMixedExtentCount = 0;
    }
}

// Takes the geometry from the page file, derives how many extents each map page covers, and checks
// the header's map page counts against the container before reading any map page.
void TFreeSpaceManager::Load() {
    FDataSize = FPageFile.PageDataSize();
    FExtentPageCount = FPageFile.ExtentPageCount();
    FFirstExtentPage = FPageFile.FirstExtentPage();
    const int32_t pageCount = FPageFile.PageCount();
    const int32_t pfsPages = FPageFile.PFSPageCount();
    const int32_t gamPages = FPageFile.GAMPageCount();

    // One PFS page holds whole extents; one GAM page covers whole PFS pages.
    const int32_t bits = 8 * FDataSize;
    if (FExtentPageCount > 0 && bits > 0) {
        // Rounds the bit count down to whole extents, then to whole bytes. For example, 1000 data
        // bytes and 3-page extents give 8000 bits, 7998 rounded to extents and 999 bytes, so 7992
        // / 3 = 2664 extents per PFS page.
        FPFSBytesPerPage = (bits - bits % FExtentPageCount) / 8;
        FExtentsPerPFSPage = 8 * FPFSBytesPerPage / FExtentPageCount;
    }
    // Zero here means a single extent's pages do not fit one PFS page, or the geometry was zero
    // and the block above was skipped.
    if (FExtentsPerPFSPage <= 0)
        throw Exception("TFreeSpaceManager.Create - extent page count " +
                        std::to_string(FExtentPageCount) + " does not fit a page of " +
                        std::to_string(FPageFile.PageSize()) + " bytes!");
    // The GAM page is rounded down to whole PFS pages. With the numbers above, 8000 % 2664 = 8,
    // giving 7992 bits, 999 bytes and 7992 extents per GAM page.
    FGAMBytesPerPage = (bits - bits % FExtentsPerPFSPage) / 8;
    FExtentsPerGAMPage = 8 * FGAMBytesPerPage;
    FDataPageCount = pageCount - FFirstExtentPage;
    // A container shorter than FirstExtentPage gives a negative data page count, which is clamped
    // to zero extents. A trailing partial extent is not counted.
    FExtentCount = std::max(0, FDataPageCount / FExtentPageCount);

    // The products are taken in 64 bits so that a large header count cannot overflow and pass the
    // check.
    if (int64_t(pfsPages) * FExtentsPerPFSPage < FExtentCount)
        throw Exception("TFreeSpaceManager.Create - PFSPageCount * FPageSize < FExtentCount!");
    if (int64_t(gamPages) * FExtentsPerGAMPage < FExtentCount)
        throw Exception("TFreeSpaceManager.Create - GAMPageCount * FPageSize < FExtentCount!");
    // Nor may they ask for more map pages than the extents need (one spare
    // each): the maps are allocated from these counts before anything else
    // is read.
    const int64_t neededPfs = (int64_t(FExtentCount) + FExtentsPerPFSPage - 1) / FExtentsPerPFSPage;
    const int64_t neededGam = (int64_t(FExtentCount) + FExtentsPerGAMPage - 1) / FExtentsPerGAMPage;
    // The upper limit of one spare page bounds the map allocation in LoadPFS and LoadGAM by what
    // the container actually needs.
    if (pfsPages < 0 || gamPages < 0 || pfsPages > neededPfs + 1 || gamPages > neededGam + 1)
        throw Exception("TFreeSpaceManager.Create - map page counts do not match the container, PFS = " +
                        std::to_string(pfsPages) + ", GAM = " + std::to_string(gamPages));

    LoadPFS();
    LoadGAM();
    // The counters are rebuilt from the loaded bits rather than stored, so they match the
    // invariant kept by SetGAMBit and SetSGAMBit.
    FFreeExtentCount = PopCount(FGAMMap, FExtentCount);
    FMixedExtentCount = PopCount(FSGAMMap, FExtentCount);
}

TFreeSpaceManager::~TFreeSpaceManager() = default;

bool TFreeSpaceManager::TestBit(const std::vector<uint8_t>& map, int64_t bit) {
    // Negative bits and bits past the map's end read as 0, so an unmapped extent is neither free
    // nor mixed.
    if (bit < 0 || static_cast<uint64_t>(bit >> 3) >= map.size()) return false;
    return (map[static_cast<size_t>(bit >> 3)] & (1u << (bit & 7))) != 0;
}

// There is no range check: the caller must keep bit inside map.
void TFreeSpaceManager::PutBit(std::vector<uint8_t>& map, int64_t bit, bool value) {
    uint8_t& byte = map[static_cast<size_t>(bit >> 3)];
    const uint8_t mask = static_cast<uint8_t>(1u << (bit & 7));
    byte = value ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
}

void TFreeSpaceManager::SetGAMBit(int32_t extent, bool value) {
    // Returns early when the bit is unchanged, so a repeated set cannot move the counter twice.
    if (TestBit(FGAMMap, extent) == value) return;
    PutBit(FGAMMap, extent, value);
    // Only extents below FExtentCount are counted. AddExtents sets the bits of appended extents
    // directly and adjusts the counters itself before it raises FExtentCount.
    if (extent < FExtentCount) FFreeExtentCount += value ? 1 : -1;
}

void TFreeSpaceManager::SetSGAMBit(int32_t extent, bool value) {
    if (TestBit(FSGAMMap, extent) == value) return;
    PutBit(FSGAMMap, extent, value);
    if (extent < FExtentCount) FMixedExtentCount += value ? 1 : -1;
}

bool TFreeSpaceManager::IsPageFree(int32_t pageNo) const {
    // Pages before the first extent count as in use. Pages past the PFS map count as free.
    const int64_t r = int64_t(pageNo) - FFirstExtentPage;
    if (r < 0) return false;
    if (static_cast<uint64_t>(r >> 3) >= FPFSMap.size()) return true;
    return TestBit(FPFSMap, r);
}

bool TFreeSpaceManager::IsMapPage(int32_t pageNo) const {
    for (int32_t i = 0; i < FPFSPageMapList.ItemCount(); ++i)
        if (FPFSPageMapList[i] == pageNo) return true;
    for (int32_t i = 0; i < FGAMPageMapList.ItemCount(); ++i)
        if (FGAMPageMapList[i] == pageNo || FGAMPageMapList[i] + 1 == pageNo) return true;
    return false;
}

// Uses a request of its own. Its dirty flags are written here and are never merged with the
// pending flags.
int32_t TFreeSpaceManager::MarkPagesUsed(const std::vector<int32_t>& pages) {
    TRequest request(FPFSPageMapList.ItemCount(), FGAMPageMapList.ItemCount());
    int32_t changed = 0;
    for (const int32_t pageNo : pages) {
        const int64_t r = int64_t(pageNo) - FFirstExtentPage;
        // Skips pages outside the mapped extents and pages already in use, so a duplicate in pages
        // changes nothing the second time.
        if (r < 0 || r >= int64_t(FExtentCount) * FExtentPageCount || !TestBit(FPFSMap, r)) continue;
        const int32_t extent = static_cast<int32_t>(r / FExtentPageCount);
        PutBit(FPFSMap, r, false);
        request.PFSDirty[PFSPageIndex(extent)] = 1;
        ++changed;
        // The extent now holds a page in use: never wholly free; mixed while
        // any page of it is still free, full otherwise.
        bool anyFree = false;
        // Checks every page of the extent after the clear. Any page still free makes the extent
        // mixed; none makes it full.
        for (int64_t k = int64_t(extent) * FExtentPageCount; k < int64_t(extent + 1) * FExtentPageCount; ++k)
            anyFree = anyFree || TestBit(FPFSMap, k);
        SetGAMBit(extent, false);
        SetSGAMBit(extent, anyFree);
        request.GAMDirty[GAMPageIndex(extent)] = 1;
    }
    if (changed > 0) {
        SavePFS(request.PFSDirty);
        SaveGAM(request.GAMDirty);
    }
    return changed;
}

void TFreeSpaceManager::LoadPFS() {
    // Resets the list and map first, so a reload replaces the previous state rather than appending
    // to it.
    FPFSPageMapList.SetItemCount(0);
    FPFSMap.clear();
    const int32_t count = FPageFile.PFSPageCount();
    if (count <= 0) return;
    // The map is zeroed before reading. Each PFS page fills its own FPFSBytesPerPage slice in list
    // order.
    FPFSMap.assign(size_t(count) * size_t(FPFSBytesPerPage), 0);
    TPageRecord page;
    int32_t pageNo = FFirstExtentPage;
    for (int32_t i = 0; i < count; ++i) {
        FPFSPageMapList.Add(pageNo);
        page.Data = FPFSMap.data() + size_t(i) * size_t(FPFSBytesPerPage);
        if (!FPageFile.ReadPage(page, pageNo, false, FPageFile.Key(), FPFSBytesPerPage))
            throw Exception("TFreeSpaceManager.LoadPFS - can not load page, pageNo = " +
                            std::to_string(pageNo));
        // The next PFS page is the first page of extent (i + 1) * ExtentsPerPFSPage, which is
        // ExtentsPerPFSPage * ExtentPageCount pages further on.
        pageNo += FExtentsPerPFSPage * FExtentPageCount;
    }
}

void TFreeSpaceManager::LoadGAM() {
    FGAMPageMapList.SetItemCount(0);
    FGAMMap.clear();
    FSGAMMap.clear();
    const int32_t count = FPageFile.GAMPageCount();
    if (count <= 0) return;
    FGAMMap.assign(size_t(count) * size_t(FGAMBytesPerPage), 0);
    FSGAMMap.assign(size_t(count) * size_t(FGAMBytesPerPage), 0);
    TPageRecord page;
    // GAM page i is the second page of extent i * ExtentsPerGAMPage, and its SGAM page is the page
    // after it.
    int32_t pageNo = FFirstExtentPage + 1;
    for (int32_t i = 0; i < count; ++i) {
        FGAMPageMapList.Add(pageNo);
        const size_t offset = size_t(i) * size_t(FGAMBytesPerPage);
        page.Data = FGAMMap.data() + offset;
        if (!FPageFile.ReadPage(page, pageNo, false, FPageFile.Key(), FGAMBytesPerPage))
            throw Exception("TFreeSpaceManager.LoadGAM - can not load page, pageNo = " +
                            std::to_string(pageNo));
        page.Data = FSGAMMap.data() + offset;
        // The SGAM bytes come from pageNo + 1 into the slice of FSGAMMap at the same offset as the
        // GAM slice.
        if (!FPageFile.ReadPage(page, pageNo + 1, false, FPageFile.Key(), FGAMBytesPerPage))
            throw Exception("TFreeSpaceManager.LoadGAM - can not load SGAM page, pageNo = " +
                            std::to_string(pageNo));
        pageNo += FExtentsPerGAMPage * FExtentPageCount;
    }
}

namespace {

// Header of a map page: never encrypted, XOR checksum, link unused.
void PrepareMapPage(TPageRecord& page, uint8_t pageType) {
    // The header is reset fully on each use, so a page record reused across writes carries nothing
    // over.
    page.Header = TPageHeader{};
    page.Header.Link = 0;
    page.Header.PageType = pageType;
    page.Header.EncryptionType = 0;
    page.Header.ChecksumType = 0;
}

}  // namespace

void TFreeSpaceManager::SavePFS(const TIntegerArray& dirty) {
    // The flag array must have one entry per PFS page. A request built before the map grew would
    // fail here.
    if (dirty.ItemCount() != FPFSPageMapList.ItemCount())
        throw Exception("TFreeSpaceManager.SavePFS - pages.ItemCount <> PFSPageMap.ItemCount!");
    TPageRecord page;
    for (int32_t i = 0; i < dirty.ItemCount(); ++i) {
        // Only pages flagged 1 are written, so an unchanged page costs no I/O.
        if (dirty[i] == 0) continue;
        const int32_t pageNo = FPFSPageMapList[i];
        PrepareMapPage(page, kPageTypePFS);
        page.Data = FPFSMap.data() + size_t(i) * size_t(FPFSBytesPerPage);
        if (!FPageFile.WritePage(page, pageNo, FPageFile.Key(), FPFSBytesPerPage))
            throw Exception("TFreeSpaceManager.SavePFS - can not save page, pageNo = " +
                            std::to_string(pageNo));
    }
}

void TFreeSpaceManager::SaveGAM(const TIntegerArray& dirty) {
    if (dirty.ItemCount() != FGAMPageMapList.ItemCount())
        throw Exception("TFreeSpaceManager.SaveGAM - pages.ItemCount <> GAMPageMap.ItemCount!");
    TPageRecord page;
    for (int32_t i = 0; i < dirty.ItemCount(); ++i) {
        if (dirty[i] == 0) continue;
        const int32_t pageNo = FGAMPageMapList[i];
        const size_t offset = size_t(i) * size_t(FGAMBytesPerPage);
        PrepareMapPage(page, kPageTypeGAM);
        page.Data = FGAMMap.data() + offset;
        if (!FPageFile.WritePage(page, pageNo, FPageFile.Key(), FGAMBytesPerPage))
            throw Exception("TFreeSpaceManager.SaveGAM - can not save page, pageNo = " +
                            std::to_string(pageNo));
        // The SGAM page is written right after its GAM page from the same offset in FSGAMMap, so
        // the pair always goes out together.
        PrepareMapPage(page, kPageTypeSGAM);
        page.Data = FSGAMMap.data() + offset;
        if (!FPageFile.WritePage(page, pageNo + 1, FPageFile.Key(), FGAMBytesPerPage))
            throw Exception("TFreeSpaceManager.SaveGAM - can not save SGAM page, pageNo = " +
                            std::to_string(pageNo));
    }
}

// Takes free pages of one extent in ascending order until the request is full, updating the
// extent's GAM and SGAM bits as it goes.
void TFreeSpaceManager::AllocFromExtent(int32_t extent, TRequest& request) {
    const int64_t first = int64_t(extent) * FExtentPageCount;
    const int64_t last = first + FExtentPageCount - 1;
    for (int64_t r = first; r <= last && request.Pages->ItemCount() < request.Count; ++r) {
        if (!TestBit(FPFSMap, r)) continue;
        request.PFSDirty[PFSPageIndex(extent)] = 1;
        PutBit(FPFSMap, r, false);
        request.Pages->Add(static_cast<int32_t>(FFirstExtentPage + r));
        // For example, with 8-page extents and a request for 3 pages from a wholly free extent,
        // taking the first page sets GAM to 0 and SGAM to 1. The last page is not reached, so the
        // extent stays mixed.
        if (r == first) {
            // The extent is no longer wholly free: it joins the mixed pool, or
            // stays with a whole-extent request.
            SetGAMBit(extent, false);
            SetSGAMBit(extent, !request.WholeExtents);
            request.GAMDirty[GAMPageIndex(extent)] = 1;
        }
        // Taking the last page of the extent leaves both bits 0 for any request.
        if (r == last) {
            // The extent is full.
            SetGAMBit(extent, false);
            SetSGAMBit(extent, false);
            request.GAMDirty[GAMPageIndex(extent)] = 1;
        }
    }
}

int32_t TFreeSpaceManager::AddExtents(TRequest& request) {
    // Counts pages, not extents. For a whole-extent request, only wholly free extents add to
    // covered.
    const int64_t missing = int64_t(request.Count) - request.Pages->ItemCount();
    const int32_t E = FExtentPageCount;
    const int32_t base = FExtentCount;
    int32_t added = 0;
    int64_t covered = 0;

    while (covered < missing) {
        const int32_t x = base + added;
        // An appended extent needs a new PFS page when its index equals the extents that the
        // existing PFS pages cover, and likewise for GAM.
        const bool needPFS = int64_t(x) == int64_t(FExtentsPerPFSPage) * FPageFile.PFSPageCount();
        const bool needGAM = int64_t(x) == int64_t(FExtentsPerGAMPage) * FPageFile.GAMPageCount();
        const int64_t firstPage = int64_t(x) * E;  // relative page number

        if (!needPFS && !needGAM) {
            // The extent lies under map pages that were created all free, so it
            // normally reads wholly free. Its GAM and SGAM bits are derived from
            // its PFS bits all the same, so that pages still marked in use (an
            // extent left behind by an earlier growth that never reached the
            // file) are not offered, and the counters match the bits.
            int32_t freePages = 0;
            // Counts the free pages of extent x. Bits past the PFS map read as 0, so such pages
            // count as in use.
            for (int64_t r = firstPage; r < firstPage + E; ++r) freePages += TestBit(FPFSMap, r);
            const bool wholly = freePages == E;
            const bool mixed = freePages > 0 && !wholly;
            // The GAM page is marked dirty only when a bit actually changes. The counters are
            // raised by hand because x is still at or above FExtentCount.
            if (TestBit(FGAMMap, x) != wholly || TestBit(FSGAMMap, x) != mixed)
                request.GAMDirty[GAMPageIndex(x)] = 1;
            PutBit(FGAMMap, x, wholly);
            PutBit(FSGAMMap, x, mixed);
            if (wholly) {
                ++FFreeExtentCount;
                covered += E;
            } else if (mixed) {
                ++FMixedExtentCount;
                if (!request.WholeExtents) covered += freePages;
            }
            ++added;
            continue;
        }

        // Relative offsets (from the first page of extent x) of the map pages
        // placed here: the PFS page first, then the GAM and SGAM pages.
        bool mapAt[3] = {false, false, false};
        if (needPFS) {
            FPageFile.SetPFSPageCount(FPageFile.PFSPageCount() + 1);
            // The new PFS slice is filled with 0xFF so that every page it covers reads free until
            // it is taken below. The new GAM slice is 0xFF and the new SGAM slice is 0x00.
            FPFSMap.resize(FPFSMap.size() + size_t(FPFSBytesPerPage), 0xFF);
            FPFSPageMapList.Add(static_cast<int32_t>(FFirstExtentPage + firstPage));
            request.PFSDirty.Add(1);
            mapAt[0] = true;
        }
        if (needGAM) {
            FPageFile.SetGAMPageCount(FPageFile.GAMPageCount() + 1);
            FGAMMap.resize(FGAMMap.size() + size_t(FGAMBytesPerPage), 0xFF);
            FSGAMMap.resize(FSGAMMap.size() + size_t(FGAMBytesPerPage), 0x00);
            FGAMPageMapList.Add(static_cast<int32_t>(FFirstExtentPage + firstPage + 1));
            request.GAMDirty.Add(1);
            mapAt[1] = mapAt[2] = true;
        }
        // A new PFS page uses offset 0. A new GAM page uses offsets 1 and 2 for GAM and SGAM,
        // which makes the run three pages even when no PFS page is added.
        const int32_t used = mapAt[1] ? 3 : 1;  // pages of the run taken up to the last map page
        for (int32_t o = 0; o < used; ++o)
            if (mapAt[o]) {
                PutBit(FPFSMap, firstPage + o, false);
                // o / E selects the extent holding offset o, so with 1-page extents the GAM and
                // SGAM pages mark extents x + 1 and x + 2.
                request.PFSDirty[PFSPageIndex(static_cast<int32_t>(x + o / E))] = 1;
            }

        // The map pages fill the first extents of the run; the last one keeps
        // the rest of its pages free and becomes mixed. The GAM and SGAM bits
        // of these extents may sit in a GAM page that was already there, so
        // that page is written as well.
        const int32_t n = (used + E - 1) / E;
        for (int32_t e = 0; e < n; ++e) {
            const int32_t extent = x + e;
            int32_t maps = 0;
            for (int32_t o = e * E; o < std::min(used, e * E + E); ++o) maps += mapAt[o] ? 1 : 0;
            if (maps == 0) {
                PutBit(FGAMMap, extent, true);
                PutBit(FSGAMMap, extent, false);
                ++FFreeExtentCount;
                covered += E;
            } else if (maps < E) {
                PutBit(FGAMMap, extent, false);
                PutBit(FSGAMMap, extent, true);
                ++FMixedExtentCount;
                if (!request.WholeExtents) covered += E - maps;
            } else {
                PutBit(FGAMMap, extent, false);
                PutBit(FSGAMMap, extent, false);
            }
            request.GAMDirty[GAMPageIndex(extent)] = 1;
        }
        added += n;
    }
    // The new extents become visible to counters and scans only here, after all their bits are
    // set.
    FExtentCount = base + added;
    return added;
}

void TFreeSpaceManager::ScanExtents(int32_t& j, TRequest& request) {
    // j is passed by reference and left where scanning stopped. If the request is not met, that is
    // FExtentCount.
    for (; j < FExtentCount && request.Pages->ItemCount() < request.Count; ++j) {
        // A whole-extent request ignores mixed extents.
        if (TestBit(FGAMMap, j) || (!request.WholeExtents && TestBit(FSGAMMap, j)))
            AllocFromExtent(j, request);
    }
}

bool TFreeSpaceManager::GetPages(int32_t count, int32_t nearPage, bool wholeExtents,
                                 TIntegerArray& pages) {
    pages.SetItemCount(0);
    TRequest request(FPFSPageMapList.ItemCount(), FGAMPageMapList.ItemCount());
    request.Pages = &pages;
    request.Count = count;
    request.WholeExtents = wholeExtents;
    // Flags left by a failed call are merged first, so this call also writes the pages that call
    // changed.
    TakePending(request);

    bool result = true;
    try {
        // The extent holding the near page first, so that a file's pages stay together.
        const int32_t nearRelative = std::max(nearPage, FFirstExtentPage) - FFirstExtentPage;
        int32_t j = nearRelative / FExtentPageCount;
        if (j < FExtentCount)
            AllocFromExtent(j, request);
        else
            j = 0;

        // The full scan is skipped when the counters show nothing of the kind wanted. j is then
        // left at the near extent or 0 for the scan after growth.
        const bool advertised = wholeExtents ? FFreeExtentCount > 0
                                             : (FMixedExtentCount > 0 || FFreeExtentCount > 0);
        if (advertised) {
            j = 0;
            // The scan restarts at 0, so the near extent is visited again. AllocFromExtent takes
            // only pages still free, and the request may already be met.
            ScanExtents(j, request);
        }

        if (pages.ItemCount() < count) {
            const int32_t added = AddExtents(request);
            if (added == 0)
                throw Exception(
                    "TFreeSpaceManager.GetPages - AddExtents does not append any extents.");
            result = FPageFile.AddPages(FExtentPageCount * added);
            if (result) {
                // After a full scan, j equals the old extent count, so only the appended extents
                // are visited here.
                ScanExtents(j, request);
                if (pages.ItemCount() < count)
                    throw Exception(
                        "TFreeSpaceManager.GetPages - AddExtents appends too small pages.");
            }
        }

        if (result) {
            // Extents recorded by an earlier growth that never reached the
            // container file: the file grows to cover all of them, so that the
            // page count again matches the extents of the maps.
            int64_t end = int64_t(FFirstExtentPage) + int64_t(FExtentCount) * FExtentPageCount;
            for (int32_t i = 0; i < pages.ItemCount(); ++i) end = std::max<int64_t>(end, pages[i] + 1);
            const int32_t pageCount = FPageFile.PageCount();
            if (end > pageCount) result = FPageFile.AddPages(static_cast<int32_t>(end - pageCount));
            if (result) {
                SaveGAM(request.GAMDirty);
                SavePFS(request.PFSDirty);
            }
        }
    } catch (...) {
        // On any exception, the dirty flags become pending and the exception is passed on. The bit
        // changes in memory remain.
        KeepPending(request);
        throw;
    }
    if (result)
        ClearPending();
    else
        KeepPending(request);
    return result;
}

void TFreeSpaceManager::TakePending(TRequest& request) const {
    for (int32_t i = 0; i < FPendingPFSDirty.ItemCount(); ++i)
        if (FPendingPFSDirty[i] != 0) request.PFSDirty[i] = 1;
    for (int32_t i = 0; i < FPendingGAMDirty.ItemCount(); ++i)
        if (FPendingGAMDirty[i] != 0) request.GAMDirty[i] = 1;
}

void TFreeSpaceManager::KeepPending(const TRequest& request) {
    // Replaces the pending flags rather than merging them. The request already holds the previous
    // pending flags, merged in by TakePending.
    FPendingPFSDirty = request.PFSDirty;
    FPendingGAMDirty = request.GAMDirty;
}

void TFreeSpaceManager::ClearPending() {
    FPendingPFSDirty.SetItemCount(0);
    FPendingGAMDirty.SetItemCount(0);
}

// Promotes the extent to wholly free only when every page of it is free. A partly freed full
// extent keeps both bits 0 and does not join the mixed pool.
void TFreeSpaceManager::RecheckExtent(int32_t extent, TRequest& request) {
    const int64_t first = int64_t(extent) * FExtentPageCount;
    for (int64_t r = first; r < first + FExtentPageCount; ++r)
        if (!TestBit(FPFSMap, r)) return;  // partly freed: bits stay as they are
    SetGAMBit(extent, true);
    SetSGAMBit(extent, false);
    request.GAMDirty[GAMPageIndex(extent)] = 1;
}

int32_t TFreeSpaceManager::LastUsedPage() const {
    const int64_t mappedBits = int64_t(FPFSMap.size()) * 8;
    // Scans downward from the last page of the container. Pages beyond the PFS map are skipped as
    // never handed out.
    for (int64_t r = int64_t(FPageFile.PageCount()) - FFirstExtentPage - 1; r >= 0; --r) {
        // Pages beyond the PFS map have never been handed out.
        if (r < mappedBits && !TestBit(FPFSMap, r))
            return static_cast<int32_t>(FFirstExtentPage + r);
    }
    // Returns 0 when no page is in use, the same value as a real use of page 0.
    return 0;
}

void TFreeSpaceManager::FreePages(TIntegerArray& pages) {
    TRequest request(FPFSPageMapList.ItemCount(), FGAMPageMapList.ItemCount());
    TakePending(request);
    // Holds one flag per current extent, so each touched extent is rechecked once however many of
    // its pages are freed.
    TIntegerArray touched(FExtentCount, 10, 1);
    const int32_t pageCount = FPageFile.PageCount();
    const int64_t mappedPages = int64_t(FExtentCount) * FExtentPageCount;

    // Freed pages that extend the run of free pages at the end of the
    // container are cut off the container file afterwards.
    const int32_t last = LastUsedPage();
    int32_t cut = last;
    // The descending sort lets cut follow a run of freed pages downward from the last used page.
    pages.Sort(false);
    for (int32_t i = 0; i < pages.ItemCount(); ++i) {
        const int32_t p = pages[i];
        // For example, with last = 90 and pages 90, 89, 70, cut moves to 89 and then 88. Page 70
        // leaves it there, so the file keeps pages up to 88. Any freed page at or above cut lowers
        // it, including pages outside the mapped area.
        if (p >= cut) cut = p - 1;
        const int64_t r = int64_t(p) - FFirstExtentPage;
        // Pages past the container's end or outside the mapped extents change no bits.
        if (p >= pageCount || r < 0 || r >= mappedPages) continue;
        const int32_t extent = static_cast<int32_t>(r / FExtentPageCount);
        PutBit(FPFSMap, r, true);
        touched[extent] = 1;
        request.PFSDirty[PFSPageIndex(extent)] = 1;
    }
    for (int32_t k = 0; k < touched.ItemCount(); ++k)
        if (touched[k] != 0) RecheckExtent(k, request);

    try {
        // GAM and SGAM pages are written before PFS pages, in the same order as in GetPages.
        SaveGAM(request.GAMDirty);
        SavePFS(request.PFSDirty);
    } catch (...) {
        KeepPending(request);
        throw;
    }
    ClearPending();

    // The header's page count, the extent count and the maps stay: the cut
    // pages are free, and writing one later extends the stream again.
    if (cut < last) FPageFile.File().SetSize(int64_t(cut + 1) * FPageFile.PageSize());
}

}  // namespace qd
