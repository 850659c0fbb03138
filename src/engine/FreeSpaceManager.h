#pragma once
// TFreeSpaceManager: decides which pages of a container are free, hands pages
// out and takes them back.
//
// Three bitmaps, kept in memory while the container is open and stored in map
// pages of the container (never encrypted, checksum type 0):
//  - PFS: one bit per page of the mapped area (pages FirstExtentPage, ...);
//    1 = the page is free. PFS page i is the first page of extent
//    i * ExtentsPerPFSPage.
//  - GAM: one bit per extent; 1 = the extent is wholly free and advertised.
//    GAM page j is the second page of extent j * ExtentsPerGAMPage.
//  - SGAM: one bit per extent; 1 = the extent is mixed (some pages handed out,
//    the rest may serve other requests). Each SGAM page follows its GAM page.
// An extent with both bits 0 is full, or held by a whole-extent request; GAM
// and SGAM bits are never both 1. FreeExtentCount() and MixedExtentCount()
// equal the numbers of set GAM and SGAM bits among the first ExtentCount()
// extents. When no page is free, whole extents are appended at the end of
// the container and new map pages are placed inside them.
//
// Map pages are written only at the end of GetPages and FreePages, each
// changed map page once per request. A request that fails (the container
// cannot grow, or a map page cannot be written) leaves its changes in memory;
// the map pages it changed are written by the next request that succeeds.

#include <cstdint>
#include <vector>

#include "engine/IntegerArray.h"
#include "engine/OpenMode.h"
#include "engine/PageFileManager.h"

namespace qd {

class TFreeSpaceManager {
public:
    // Loads the maps of the page file's container; raises when the map page
    // counts of the header cannot cover the container or a map page is
    // unreadable.
    // A salvage open (repair) takes damaged maps as empty instead: the
    // rebuild reads the old container and never allocates in it.
    explicit TFreeSpaceManager(TPageFileManager& pageFile, TOpenPurpose purpose = TOpenPurpose::Use);
    ~TFreeSpaceManager();
    TFreeSpaceManager(const TFreeSpaceManager&) = delete;
    TFreeSpaceManager& operator=(const TFreeSpaceManager&) = delete;

    // Replaces the contents of pages with count page numbers taken for the
    // caller: first from the extent holding nearPage, then from advertised
    // extents in ascending order, then from extents appended to the
    // container. With wholeExtents set only wholly free extents are used and
    // every extent touched stays out of the mixed pool. False when the
    // container cannot grow.
    bool GetPages(int32_t count, int32_t nearPage, bool wholeExtents, TIntegerArray& pages);
    // Marks the pages free (sorting the array in descending order) and cuts
    // freed pages off the end of the container file.
    void FreePages(TIntegerArray& pages);

    // Transfer of the map pages. A dirty-flag array has one entry per map page
    // (order of PFSPageMap() or GAMPageMap()); an entry of 1 writes that page.
    void LoadPFS();
    void LoadGAM();
    void SavePFS(const TIntegerArray& dirty);
    void SaveGAM(const TIntegerArray& dirty);

    // Highest page whose PFS bit says "in use"; 0 when every page is free.
    int32_t LastUsedPage() const;

    // State for inspection.
    int32_t FreeExtentCount() const { return FFreeExtentCount; }
    int32_t MixedExtentCount() const { return FMixedExtentCount; }
    int32_t ExtentCount() const { return FExtentCount; }
    int32_t DataPageCount() const { return FDataPageCount; }
    int32_t DataSize() const { return FDataSize; }
    int32_t ExtentPageCount() const { return FExtentPageCount; }
    int32_t PFSBytesPerPage() const { return FPFSBytesPerPage; }
    int32_t ExtentsPerPFSPage() const { return FExtentsPerPFSPage; }
    int32_t GAMBytesPerPage() const { return FGAMBytesPerPage; }
    int32_t ExtentsPerGAMPage() const { return FExtentsPerGAMPage; }
    const std::vector<uint8_t>& PFSMap() const { return FPFSMap; }
    const std::vector<uint8_t>& GAMMap() const { return FGAMMap; }
    const std::vector<uint8_t>& SGAMMap() const { return FSGAMMap; }
    const TIntegerArray& PFSPageMap() const { return FPFSPageMapList; }
    const TIntegerArray& GAMPageMap() const { return FGAMPageMapList; }
    // Bits by page number or extent; a page outside the PFS map reads free.
    bool IsPageFree(int32_t pageNo) const;
    // Whether pageNo holds one of the PFS, GAM or SGAM maps.
    bool IsMapPage(int32_t pageNo) const;
    // Marks pages in use that the maps call free (pages a directory or page
    // map holds), fixes their extents' GAM and SGAM bits and writes the
    // changed map pages; pages outside the mapped area are ignored. Answers
    // how many pages changed.
    int32_t MarkPagesUsed(const std::vector<int32_t>& pages);
    bool IsExtentFree(int32_t extent) const { return TestBit(FGAMMap, extent); }
    bool IsExtentMixed(int32_t extent) const { return TestBit(FSGAMMap, extent); }

private:
    // State of one GetPages or FreePages call.
    struct TRequest {
        TIntegerArray* Pages = nullptr;
        int32_t Count = 0;
        bool WholeExtents = false;
        TIntegerArray PFSDirty;
        TIntegerArray GAMDirty;
        TRequest(int32_t pfsPages, int32_t gamPages)
            : PFSDirty(pfsPages, 10, 1), GAMDirty(gamPages, 10, 1) {}
    };

    // Map pages changed by a request that failed before they were written are
    // written by the next request.
    void TakePending(TRequest& request) const;
    void KeepPending(const TRequest& request);
    void ClearPending();

    void AllocFromExtent(int32_t extent, TRequest& request);
    // Appends extents until the missing pages are covered; answers how many.
    int32_t AddExtents(TRequest& request);
    void RecheckExtent(int32_t extent, TRequest& request);
    // Scans extents from j upwards for advertised ones until the request is met.
    void ScanExtents(int32_t& j, TRequest& request);

    int32_t PFSPageIndex(int32_t extent) const { return extent / FExtentsPerPFSPage; }
    int32_t GAMPageIndex(int32_t extent) const { return extent / FExtentsPerGAMPage; }

    static bool TestBit(const std::vector<uint8_t>& map, int64_t bit);
    static void PutBit(std::vector<uint8_t>& map, int64_t bit, bool value);
    // GAM and SGAM setters that keep the counters equal to the set bits among
    // the first FExtentCount extents.
    void SetGAMBit(int32_t extent, bool value);
    void SetSGAMBit(int32_t extent, bool value);

    void Load();

    TPageFileManager& FPageFile;
    std::vector<uint8_t> FPFSMap;
    std::vector<uint8_t> FGAMMap;
    std::vector<uint8_t> FSGAMMap;
    TIntegerArray FPFSPageMapList;  // page numbers of the PFS pages
    TIntegerArray FGAMPageMapList;  // page numbers of the GAM pages (SGAM = +1)
    int32_t FDataSize = 0;
    int32_t FGAMBytesPerPage = 0;
    int32_t FExtentsPerGAMPage = 0;
    int32_t FExtentsPerPFSPage = 0;
    int32_t FPFSBytesPerPage = 0;
    int32_t FExtentPageCount = 0;
    int32_t FFreeExtentCount = 0;
    int32_t FMixedExtentCount = 0;
    int32_t FExtentCount = 0;
    int32_t FDataPageCount = 0;
    int32_t FFirstExtentPage = 0;
    TIntegerArray FPendingPFSDirty{0, 10, 1};  // dirty flags not yet written
    TIntegerArray FPendingGAMDirty{0, 10, 1};
};

}  // namespace qd
