/*
 * Maps a user file's data onto container pages through a chain of map pages: each map page stores
 * FEntriesPerMap 32-bit data page numbers and links to the next through its header. GetMaps reads
 * a chain once, checked by LoadMaps and CheckEntries, and caches two lists per file, map pages and
 * data pages, keyed by the first map page. AppendPages, DeletePagesFromEOF and SetFileSize change
 * both lists and rewrite map pages, using FPageList as shared scratch with the free-space manager.
 * None of them writes rec.Size.
 */
#include "engine/UserFilePageMapManager.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/Exception.h"

namespace qd {

// Map entries are copied between the page buffers and the lists as they are.
static_assert(std::endian::native == std::endian::little,
              "map pages store little-endian page numbers");

namespace {

// Every allocation that fails, and every page count that would overflow int32, is reported as a
// full disk.
constexpr TEngineError kAllocationFailed = TEngineError::DiskFull;

// Lists of a file's data pages grow by blocks that double up to a large
// maximum, so that a file growing by a few pages per write reallocates its
// list rarely even when it holds millions of pages.
constexpr int32_t kDataListDelta = 64;
// The step starts from 64 entries and may double up to 1 << 22 (4,194,304) entries.
constexpr int32_t kDataListMaxDelta = 1 << 22;

}  // namespace

// ---------------------------------------------------------------------------
// TListCache

TUserFilePageMapManager::TListCache::TListCache() : FItems(0, 100, 10) {}

// The cache owns its lists, so clearing deletes every one, and pointers returned by Get or Insert
// do not outlive it.
TUserFilePageMapManager::TListCache::~TListCache() { Clear(); }

TIntegerArray* TUserFilePageMapManager::TListCache::Get(int32_t key) const {
    return static_cast<TIntegerArray*>(FItems.Get(key));
}

TIntegerArray* TUserFilePageMapManager::TListCache::Insert(int32_t key,
                                                           std::unique_ptr<TIntegerArray> list) {
    // A key holds at most one list: an older list under the same key is deleted first, and any
    // pointer to it becomes invalid.
    Remove(key);
    TIntegerArray* raw = list.get();
    FItems.Add(key, raw);  // may throw: the list is still owned by `list`
    list.release();
    return raw;
}

void TUserFilePageMapManager::TListCache::Remove(int32_t key) {
    const int32_t index = FItems.IndexOf(key);
    if (index < 0) return;
    // The unique_ptr deletes the list on leaving scope, after its entry has been removed from the
    // array.
    std::unique_ptr<TIntegerArray> list(static_cast<TIntegerArray*>(FItems.Item(index)));
    FItems.DeleteAt(index);
}

void TUserFilePageMapManager::TListCache::Clear() {
    for (int32_t i = 0; i < FItems.ItemCount(); ++i)
        delete static_cast<TIntegerArray*>(FItems.Item(i));
    FItems.SetItemCount(0);
}

// ---------------------------------------------------------------------------
// TUserFilePageMapManager

TUserFilePageMapManager::TUserFilePageMapManager(TPageFileManager& pageFile,
                                                 TFreeSpaceManager& freeSpace)
    : FPageFile(pageFile), FFreeSpace(freeSpace) {
    FDataSize = FPageFile.PageDataSize();
    // Each entry is a 4-byte page number. For example, a data area of 4000 bytes gives 1000
    // entries per map page. An area under 4 bytes gives none and is refused.
    FEntriesPerMap = FDataSize / 4;
    if (FEntriesPerMap <= 0)
        throw Exception("TUserFilePageMapManager.Create - page size " +
                        std::to_string(FPageFile.PageSize()) + " leaves no room for map entries");
}

TUserFilePageMapManager::~TUserFilePageMapManager() = default;

std::unique_ptr<TIntegerArray> TUserFilePageMapManager::NewMapList() {
    return std::make_unique<TIntegerArray>(0, 1024, 10);
}

std::unique_ptr<TIntegerArray> TUserFilePageMapManager::NewDataList() {
    return std::make_unique<TIntegerArray>(0, kDataListMaxDelta, kDataListDelta);
}

int64_t TUserFilePageMapManager::PagesForSize(int64_t size) const {
    // Rounds up: with 1000-byte data areas, size 2500 needs 3 pages and 2000 needs 2.
    if (size <= 0) return 0;
    return size / FDataSize + (size % FDataSize != 0 ? 1 : 0);
}

void TUserFilePageMapManager::GetMaps(const FileRec& rec, TIntegerArray*& maps,
                                      TIntegerArray*& data) {
    const int32_t first = rec.FirstMapPageNo;
    if (first == -1)
        throw Exception(
            "TUserFilePageMapManager.GetMaps - Invalid parameter FileRec.FirstMapPageNo");

    maps = FMapCache.Get(first);
    data = FDataCache.Get(first);
    // Both lists are loaded and cached together. A hit on only one of them falls through to the
    // errors below.
    if (maps == nullptr && data == nullptr) {
        // Trimming only on a miss keeps the lists of a file that is being
        // grown or cut: its record may still carry the old size.
        if (FMapCache.Count() > kMaxCachedFiles) FMapCache.Clear();
        // Clearing deletes every cached list, so list pointers from an earlier GetMaps call must
        // not be kept across a later one.
        if (FDataCache.Count() > kMaxCachedFiles) FDataCache.Clear();

        std::unique_ptr<TIntegerArray> newMaps = NewMapList();
        std::unique_ptr<TIntegerArray> newData = NewDataList();
        LoadMaps(rec, *newMaps, *newData);
        maps = FMapCache.Insert(first, std::move(newMaps));
        try {
            data = FDataCache.Insert(first, std::move(newData));
        } catch (...) {
            FMapCache.Remove(first);
            maps = nullptr;
            throw;
        }
    }

    if (maps == nullptr)
        throw Exception("TUserFilePageMapManager.GetMaps - Cannot find UFPM page map");
    if (data == nullptr)
        throw Exception("TUserFilePageMapManager.GetMaps - Cannot find user file page map");
    // The cached chain must begin at the record's own first map page.
    if (maps->ItemCount() == 0 || (*maps)[0] != first)
        throw Exception("TUserFilePageMapManager.GetMaps - UFPMMap.Items[0] <> FirstMapPageNo");
}

void TUserFilePageMapManager::LoadMaps(const FileRec& rec, TIntegerArray& maps,
                                       TIntegerArray& data) {
    const int64_t dataCount = PagesForSize(rec.Size);
    // Example with 1000 entries per map page: a file of 2500 data pages needs 3 map pages, and the
    // last of them holds 500 entries.
    const int64_t mapCount = dataCount / FEntriesPerMap + (dataCount % FEntriesPerMap ? 1 : 0);
    // A size of 0 with a map still owns its one map page, which is checked as a page number but
    // not read.
    if (mapCount == 0) {
        if (!FPageFile.IsPageNumber(rec.FirstMapPageNo) || IsReserved(rec.FirstMapPageNo))
            throw Exception("TUserFilePageMapManager.GetMaps - Invalid page No in map chain.");
        maps.Add(rec.FirstMapPageNo);
        return;
    }
    // Every data and map page of the file is a page of the container besides
    // the header page: a size asking for more cannot have a complete chain.
    if (dataCount + mapCount > int64_t(FPageFile.PageCount()) - 1)
        throw Exception("TUserFilePageMapManager.GetMaps - Invalid page No in map chain.");

    // The list is sized up front so each map page's entries can be copied straight into its
    // storage.
    data.SetItemCount(static_cast<int32_t>(dataCount));
    std::vector<uint8_t> buffer(static_cast<size_t>(FDataSize));
    TPageRecord page;
    page.Data = buffer.data();
    int32_t pageNo = rec.FirstMapPageNo;
    int64_t taken = 0;
    for (int64_t m = 0; m < mapCount; ++m) {
        // Entries are still missing here; a chain end (or a page that can
        // never be a map page) means the chain is too short.
        if (!FPageFile.IsPageNumber(pageNo) || IsReserved(pageNo))
            throw Exception("TUserFilePageMapManager.GetMaps - Invalid page No in map chain.");
        // A page number already met in this chain means the links form a cycle.
        for (int32_t k = 0; k < maps.ItemCount(); ++k)
            if (maps[k] == pageNo)
                throw Exception("TUserFilePageMapManager.GetMaps - map chain loops, pageNo = " +
                                std::to_string(pageNo));
        if (!FPageFile.ReadPage(page, pageNo, false, std::string(), FDataSize))
            throw Exception("TUserFilePageMapManager.GetMaps - Error on reading map page.");
        if (page.Header.PageType != kPageTypeMap)
            throw Exception("TUserFilePageMapManager.GetMaps - not a map page, pageNo = " + std::to_string(pageNo));
        maps.Add(pageNo);
        const int64_t take = std::min<int64_t>(FEntriesPerMap, dataCount - taken);
        std::memcpy(data.Data() + taken, buffer.data(), static_cast<size_t>(take) * 4);
        taken += take;
        // Only mapCount pages are followed; the link of the last one is not checked.
        pageNo = page.Header.Link;
    }
    CheckEntries(maps, data);
}

// Every data entry names a page of the container that is none of the
// container's own pages, none of the file's map pages, and appears once:
// otherwise a write through this file would overwrite the header, the
// directory, an allocation map or another of its own pages.
void TUserFilePageMapManager::CheckEntries(const TIntegerArray& maps, const TIntegerArray& data) const {
    std::vector<int32_t> all;
    all.reserve(size_t(maps.ItemCount() + data.ItemCount()));
    for (int32_t i = 0; i < maps.ItemCount(); ++i) all.push_back(maps[i]);
    for (int32_t i = 0; i < data.ItemCount(); ++i) {
        const int32_t p = data[i];
        if (!FPageFile.IsPageNumber(p) || IsReserved(p))
            throw Exception("TUserFilePageMapManager.GetMaps - Invalid page No in page map, pageNo = " +
                            std::to_string(p));
        all.push_back(p);
    }
    // Sorting puts equal numbers side by side, so one adjacent_find catches a page listed twice
    // anywhere among the map and data pages.
    std::sort(all.begin(), all.end());
    if (std::adjacent_find(all.begin(), all.end()) != all.end())
        throw Exception("TUserFilePageMapManager.GetMaps - a page is listed twice in the page map.");
}

// With no predicate set, no page counts as reserved.
bool TUserFilePageMapManager::IsReserved(int32_t pageNo) const { return FReserved && FReserved(pageNo); }

// Applies the checks of LoadMaps but stops instead of throwing, and returns how many data pages,
// counted from the start of the file, have valid and distinct entries under a readable chain.
// chain holds the map pages visited and seen holds the data pages taken, so a page used twice in
// either role ends the count.
int64_t TUserFilePageMapManager::SalvageablePages(const FileRec& rec) const {
    const int64_t wanted = PagesForSize(rec.Size);
    if (wanted <= 0) return 0;
    std::vector<uint8_t> buffer(static_cast<size_t>(FDataSize));
    TPageRecord page;
    page.Data = buffer.data();
    std::unordered_set<int32_t> chain;
    std::unordered_set<int32_t> seen;
    int64_t good = 0;
    for (int32_t pageNo = rec.FirstMapPageNo; good < wanted;) {
        if (!FPageFile.IsPageNumber(pageNo) || IsReserved(pageNo) || chain.count(pageNo) || seen.count(pageNo))
            break;
        if (!FPageFile.ReadPage(page, pageNo, false, std::string(), FDataSize) || page.Header.PageType != kPageTypeMap)
            break;
        chain.insert(pageNo);
        const int64_t take = std::min<int64_t>(FEntriesPerMap, wanted - good);
        for (int64_t e = 0; e < take; ++e) {
            int32_t entry;
            // Each entry is copied out with memcpy, relying on the little-endian layout asserted
            // above.
            std::memcpy(&entry, buffer.data() + e * 4, 4);
            if (!FPageFile.IsPageNumber(entry) || IsReserved(entry) || seen.count(entry) || chain.count(entry))
                return good;
            seen.insert(entry);
            ++good;
        }
        pageNo = page.Header.Link;
    }
    return good;
}

void TUserFilePageMapManager::ReleaseScratchPages() {
    // Gives every scratch page back and empties the list, so the next request starts from nothing.
    if (FPageList.ItemCount() > 0) FFreeSpace.FreePages(FPageList);
    FPageList.SetItemCount(0);
}

bool TUserFilePageMapManager::AppendPages(FileRec& rec, int32_t pageCount, bool zeroFill,
                                          int64_t skipFrom, int64_t skipTo) {
    if (pageCount <= 0)
        throw Exception("TUserFilePageMapManager.AppendPages - PageCount <= 0.");
    FLastError = TEngineError::Ok;
    const int32_t extentPages = FPageFile.ExtentPageCount();

    // Map pages taken in this call, kept apart until the data pages are
    // secured, so that a failure can give everything back.
    TIntegerArray newMaps(0, 1024, 10);
    auto fail = [&]() {
        // FPageList holds what the failed request took; add the map pages.
        for (int32_t i = 0; i < newMaps.ItemCount(); ++i) FPageList.Add(newMaps[i]);
        ReleaseScratchPages();
        FLastError = kAllocationFailed;
        return false;
    };
    auto getPages = [&](int32_t count, int32_t nearPage, bool wholeExtents) {
        try {
            return FFreeSpace.GetPages(count, nearPage, wholeExtents, FPageList);
        } catch (...) {
            // Give back what this call took; the original failure is the one
            // reported.
            try {
                for (int32_t i = 0; i < newMaps.ItemCount(); ++i) FPageList.Add(newMaps[i]);
                ReleaseScratchPages();
            } catch (...) {
                // If giving back fails as well, the scratch list is only emptied, so the first
                // exception is the one that propagates.
                FPageList.SetItemCount(0);
            }
            throw;
        }
    };
    // Appends the whole scratch list to into and empties it, so each GetPages result ends up in
    // exactly one list.
    auto takeScratch = [&](TIntegerArray& into) {
        const int32_t base = into.ItemCount();
        into.SetItemCount(base + FPageList.ItemCount());
        std::copy(FPageList.Data(), FPageList.Data() + FPageList.ItemCount(), into.Data() + base);
        FPageList.SetItemCount(0);
    };

    if (rec.FirstMapPageNo == -1) {
        // A new map: all its map pages near the start of the container.
        const int32_t mapCount = pageCount / FEntriesPerMap + (pageCount % FEntriesPerMap ? 1 : 0);
        // When more than one extent is needed, the data pages are requested as whole extents,
        // separately from the map pages, and both requests start near page 1.
        if (pageCount > extentPages) {
            if (!getPages(mapCount, 1, false)) return fail();
            takeScratch(newMaps);
            if (!getPages(pageCount, 1, true)) return fail();
        } else {
            // Both requests would start at the same page with the same flag,
            // so one request takes the same pages in the same order and saves
            // the allocation maps once.
            if (!getPages(mapCount + pageCount, 1, false)) return fail();
            // Example with 1000 entries per map page, 5 pages and extents of 8: one request takes
            // 6 pages, the first becomes the map page, and the other 5 are shifted down to become
            // the data pages.
            for (int32_t i = 0; i < mapCount; ++i) newMaps.Add(FPageList[i]);
            for (int32_t i = mapCount; i < FPageList.ItemCount(); ++i) FPageList[i - mapCount] = FPageList[i];
            FPageList.SetItemCount(FPageList.ItemCount() - mapCount);
        }

        std::unique_ptr<TIntegerArray> maps = NewMapList();
        for (int32_t i = 0; i < newMaps.ItemCount(); ++i) maps->Add(newMaps[i]);
        std::unique_ptr<TIntegerArray> data = NewDataList();
        takeScratch(*data);
        // The first map page keys both cached lists and becomes the record's FirstMapPageNo.
        const int32_t first = (*maps)[0];
        TIntegerArray* cachedMaps = FMapCache.Insert(first, std::move(maps));
        TIntegerArray* cachedData = FDataCache.Insert(first, std::move(data));
        rec.FirstMapPageNo = first;
        WriteMapPages(0, cachedMaps->ItemCount(), *cachedData, *cachedMaps);
        if (zeroFill) ZeroFillPages(*cachedData, 0, skipFrom, skipTo);
        return true;
    }

    TIntegerArray* maps = nullptr;
    TIntegerArray* data = nullptr;
    GetMaps(rec, maps, data);
    const int32_t oldMapCount = maps->ItemCount();
    const int32_t dataCount = data->ItemCount();
    const int64_t total = int64_t(dataCount) + pageCount;
    // A file cannot hold more than int32 max data pages; the call fails before taking any page.
    if (total > std::numeric_limits<int32_t>::max()) {
        FLastError = kAllocationFailed;
        return false;
    }
    // Example with 1000 entries per map page: 2500 pages plus 600 gives 3100, which needs 4 map
    // pages, so 1 more is taken just after the old last map page.
    const int64_t needMaps = total / FEntriesPerMap + (total % FEntriesPerMap ? 1 : 0);
    const int64_t extra = needMaps - oldMapCount;
    if (extra > 0) {
        if (!getPages(static_cast<int32_t>(extra), (*maps)[oldMapCount - 1] + 1, false))
            return fail();
        takeScratch(newMaps);
    }
    const int32_t nearPage = dataCount > 0 ? (*data)[dataCount - 1] + 1 : 1;
    // Data pages continue after the file's current last data page, and whole extents are requested
    // once the file grows beyond one extent.
    if (!getPages(pageCount, nearPage, total > extentPages)) return fail();

    takeScratch(*data);
    for (int32_t i = 0; i < newMaps.ItemCount(); ++i) maps->Add(newMaps[i]);
    // The new entries start on map page dataCount / E; the old last map page
    // is rewritten in any case (its entries or its link change).
    const int32_t firstWrite = std::min(dataCount / FEntriesPerMap, oldMapCount - 1);
    WriteMapPages(firstWrite, maps->ItemCount() - firstWrite, *data, *maps);
    if (zeroFill) ZeroFillPages(*data, dataCount, skipFrom, skipTo);
    return true;
}

void TUserFilePageMapManager::WriteMapPages(int32_t first, int32_t count,
                                            const TIntegerArray& data,
                                            const TIntegerArray& maps) {
    // The range is clipped to the list; an empty range or a negative start writes nothing.
    const int32_t last = std::min(first + count, maps.ItemCount());
    if (first < 0 || first >= last) return;
    std::vector<uint8_t> buffer(static_cast<size_t>(FDataSize), 0);
    TPageRecord page;
    page.Data = buffer.data();
    for (int32_t m = first; m < last; ++m) {
        const int64_t from = int64_t(m) * FEntriesPerMap;
        const int64_t take =
            std::clamp<int64_t>(int64_t(data.ItemCount()) - from, 0, FEntriesPerMap);
        if (take > 0)
            std::memcpy(buffer.data(), data.Data() + from, static_cast<size_t>(take) * 4);
        // Clears the unused tail, which may still hold entries from the previous map page written
        // through this shared buffer.
        std::memset(buffer.data() + take * 4, 0, static_cast<size_t>(FDataSize - take * 4));
        page.Header = TPageHeader{};
        page.Header.Link = m + 1 < maps.ItemCount() ? maps[m + 1] : -1;
        page.Header.PageType = kPageTypeMap;
        page.Header.EncryptionType = 0;  // map pages are stored in plain
        page.Header.ChecksumType = 0;
        FPageFile.WritePage(page, maps[m], std::string(), FDataSize);
    }
}

void TUserFilePageMapManager::ZeroFillPages(const TIntegerArray& data, int32_t first,
                                            int64_t skipFrom, int64_t skipTo) {
    std::vector<uint8_t> zeros;
    TPageRecord page;
    for (int32_t i = first; i < data.ItemCount(); ++i) {
        const int64_t begin = int64_t(i) * FDataSize;
        // Pages that lie wholly inside [skipFrom, skipTo) are skipped because the caller
        // overwrites them. With 1000-byte pages and a range of 1000 to 3500, pages 1 and 2 are
        // skipped but page 3 (3000 to 4000) is zeroed. When both bounds are 0, no page is skipped.
        if (skipFrom <= begin && begin + FDataSize <= skipTo) continue;
        // The zero buffer is allocated only when some page actually needs writing.
        if (zeros.empty()) {
            zeros.assign(static_cast<size_t>(FDataSize), 0);
            page.Data = zeros.data();
        }
        // Plain zeros leave the buffer unchanged, so one buffer serves all.
        page.Header = TPageHeader{};
        page.Header.Link = -1;
        page.Header.PageType = kPageTypeData;
        page.Header.EncryptionType = 0;
        page.Header.ChecksumType = 0;
        FPageFile.WritePage(page, data[i], std::string(), FDataSize);
    }
}

void TUserFilePageMapManager::DeletePagesFromEOF(FileRec& rec, int32_t pageCount) {
    const int32_t first = rec.FirstMapPageNo;
    if (first == -1)
        throw Exception("TUserFilePageMapManager.DeletePagesFromEOF - File map not exists.");
    TIntegerArray* maps = nullptr;
    TIntegerArray* data = nullptr;
    GetMaps(rec, maps, data);
    const int32_t dataCount = data->ItemCount();
    const int32_t mapCount = maps->ItemCount();
    // pageCount is clamped to 0 .. dataCount. Example with 1000 entries per map page: deleting 600
    // of 2500 pages leaves 1900 pages on 2 map pages, and frees map page 2 along with data pages
    // 1900 to 2499.
    const int32_t remain = dataCount - std::clamp(pageCount, 0, dataCount);
    const int32_t keep = remain / FEntriesPerMap + (remain % FEntriesPerMap ? 1 : 0);

    // Emptied first so that only this call's pages are freed.
    FPageList.SetItemCount(0);
    for (int32_t m = keep; m < mapCount; ++m) FPageList.Add((*maps)[m]);
    for (int32_t i = remain; i < dataCount; ++i) FPageList.Add((*data)[i]);
    // Removing every page drops the whole map and both cached lists, and the record is left with
    // no map page.
    if (keep == 0) {
        FMapCache.Remove(first);
        FDataCache.Remove(first);
        rec.FirstMapPageNo = -1;
    } else {
        maps->SetItemCount(keep);
        data->SetItemCount(remain);
        // The new last map page no longer links to the freed ones.
        WriteMapPages(keep - 1, 1, *data, *maps);
    }
    ReleaseScratchPages();
}

bool TUserFilePageMapManager::SetFileSize(FileRec& rec, bool zeroFill, int64_t newSize,
                                          int64_t skipFrom, int64_t skipTo) {
    if (newSize < 0)
        throw Exception("TUserFilePageMapManager.SetFileSize - invalid NewSize = " +
                        std::to_string(newSize));
    FLastError = TEngineError::Ok;
    const int64_t need = PagesForSize(newSize);
    if (rec.FirstMapPageNo == -1) {
        // A size of 0 needs no map; a size needing more than int32 max pages fails as a full disk.
        if (need == 0) return true;
        if (need > std::numeric_limits<int32_t>::max()) {
            FLastError = kAllocationFailed;
            return false;
        }
        return AppendPages(rec, static_cast<int32_t>(need), zeroFill, skipFrom, skipTo);
    }

    TIntegerArray* maps = nullptr;
    TIntegerArray* data = nullptr;
    // The chain is loaded and checked even when the size turns out to be unchanged.
    GetMaps(rec, maps, data);
    const int64_t dataCount = data->ItemCount();
    if (newSize == rec.Size) return true;
    if (newSize < rec.Size) {
        // Shrinking frees only whole surplus pages; a cut inside the last page frees nothing.
        if (dataCount - need > 0) DeletePagesFromEOF(rec, static_cast<int32_t>(dataCount - need));
        return true;
    }
    // Growth into the last page's unused bytes takes no page: with 1000-byte pages, going from
    // 1500 to 1900 bytes still needs 2 pages.
    if (need - dataCount <= 0) return true;
    if (need > std::numeric_limits<int32_t>::max()) {
        FLastError = kAllocationFailed;
        return false;
    }
    return AppendPages(rec, static_cast<int32_t>(need - dataCount), zeroFill, skipFrom, skipTo);
}

bool TUserFilePageMapManager::GetPagesForRange(FileRec& rec, bool forWrite, int64_t count,
                                               int64_t position, TIntegerArray& pages,
                                               bool overwritesRange) {
    // The last test keeps position + count from overflowing int64.
    if (position < 0 || count < 0 || count > std::numeric_limits<int64_t>::max() - position)
        throw Exception("TUserFilePageMapManager.GetPagesForRange - invalid range, Position = " +
                        std::to_string(position) + ", Count = " + std::to_string(count));
    FLastError = TEngineError::Ok;
    const int64_t end = position + count;
    // When the caller overwrites the whole range, pages lying wholly inside it are not zero-filled
    // as the file grows.
    const int64_t skipFrom = overwritesRange ? position : 0;
    const int64_t skipTo = overwritesRange ? end : 0;

    bool ok = true;
    // Writes grow the file to cover the range; reads never allocate.
    if (forWrite && (rec.FirstMapPageNo == -1 || end > rec.Size))
        ok = SetFileSize(rec, true, end, skipFrom, skipTo);
    if (!ok) return false;

    pages.SetItemCount(0);
    if (rec.FirstMapPageNo == -1) return true;  // a read from a file without pages
    TIntegerArray* maps = nullptr;
    TIntegerArray* data = nullptr;
    GetMaps(rec, maps, data);
    const int64_t dataCount = data->ItemCount();
    // Lists pages from index position / FDataSize to end / FDataSize, clipped to the file's last
    // page. With 1000-byte pages, position 1500 and count 2000 give pages 1 to 3.
    const int64_t last = std::min(end / FDataSize, dataCount - 1);
    for (int64_t i = position / FDataSize; i <= last; ++i)
        pages.Add((*data)[static_cast<int32_t>(i)]);
    return true;
}

}  // namespace qd
