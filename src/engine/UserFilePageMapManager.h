#pragma once
// TUserFilePageMapManager: the list of data pages of every user file.
//
// A file's data lives in data pages (page type 6) scattered over the
// container; page i of the file holds file bytes i * pds .. (i + 1) * pds - 1,
// pds being the page data size (page size - 32). The numbers of those pages,
// in file order, are stored in a chain of map pages (page type 5, always
// written in plain: encryption type 0, checksum type 0) whose head is the
// file's FirstMapPageNo. Each map page carries EntriesPerMap() = pds / 4
// little-endian page numbers; its link field names the next map page of the
// chain, -1 for the last. How many entries are valid is not stored: a file of
// Size bytes has PagesForSize(Size) data pages and ceil(data pages /
// EntriesPerMap()) map pages; a file of size 0 normally has no map
// (FirstMapPageNo = -1), and one whose map exists anyway has one map page and
// no entries.
//
// The manager never writes a FileRec: it updates FirstMapPageNo in the
// caller's copy, and the caller stores the record with the new size. Every
// operation takes the record's Size as the size still stored, so the caller
// sets the new size only after a successful SetFileSize / GetPagesForRange.
//
// Cache: the map page list and the data page list of a file are read once and
// kept under its FirstMapPageNo; AppendPages and DeletePagesFromEOF change the
// cached lists in place. When more than 100 files are cached, the next file
// that has to be read from disk first empties the whole cache. The cache is
// emptied only on such a miss, never while the lists of the file being worked
// on are in use: a file that has just been grown still carries its old Size in
// the caller's record, and re-reading its map with that size would lose the
// new pages.
//
// Zero fill and the overwrite range: with ZeroFill, AppendPages writes every
// new data page with pds zero bytes (plain), so that parts of a file that are
// never written read as zeros. A caller that is about to overwrite a byte
// range of the file completely (a sequential write) would then write the new
// pages of that range twice. It passes the range as [skipFrom, skipTo) to
// AppendPages or SetFileSize, or sets overwritesRange in GetPagesForRange
// (the range is then [Position, Position + Count)): new pages lying wholly
// inside the range are not zero-filled. Pages only partly inside it, and pages
// of a gap before it, are still zero-filled. The caller must then write every
// page wholly inside the range in full: the result on disk is the same as with
// zero filling. The default (an empty range) zero-fills every new page.
//
// Failures: a page that cannot be allocated makes AppendPages, SetFileSize and
// GetPagesForRange answer false with LastError() = -17; the pages taken
// within the failing call are given back to the free-space manager and the
// file's map, FirstMapPageNo included, is left as it was. Inconsistent or
// unreadable maps raise qd::Exception. Results of map page and zero-fill
// writes are not examined; such failures show later as read errors.
//
// The class takes no locks; it is used under the container's serialisation.

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/EngineError.h"
#include "engine/FileRec.h"
#include "engine/FreeSpaceManager.h"
#include "engine/IntegerArray.h"
#include "engine/PageFileManager.h"
#include "engine/SortedPtrArray.h"

namespace qd {

class TUserFilePageMapManager {
public:
    // Files whose lists the cache holds before it is emptied on the next miss.
    static constexpr int32_t kMaxCachedFiles = 100;

    // Neither the page file nor the free-space manager is owned; both must
    // outlive the manager.
    TUserFilePageMapManager(TPageFileManager& pageFile, TFreeSpaceManager& freeSpace);
    ~TUserFilePageMapManager();
    TUserFilePageMapManager(const TUserFilePageMapManager&) = delete;
    TUserFilePageMapManager& operator=(const TUserFilePageMapManager&) = delete;

    // -17 after a failed allocation, 0 after a successful AppendPages,
    // SetFileSize or GetPagesForRange.
    TEngineError LastError() const { return FLastError; }
    int32_t EntriesPerMap() const { return FEntriesPerMap; }

    // Data pages of a file of `size` bytes: ceil(size / pds); 0 for size <= 0.
    int64_t PagesForSize(int64_t size) const;

    // The cached map page list and data page list of the file (read from disk
    // on a miss). The lists belong to the manager and stay valid until the
    // next call of any other operation. Raises on a file without a map, a
    // chain that ends early and an unreadable map page.
    void GetMaps(const FileRec& rec, TIntegerArray*& maps, TIntegerArray*& data);

    // How many leading data pages of the file its map chain really lists:
    // the chain is walked as far as it holds (valid, unvisited map pages),
    // each entry up to the first that names no usable page; at most the
    // pages the recorded size needs. For salvaging a file whose size or map
    // is damaged.
    int64_t SalvageablePages(const FileRec& rec) const;

    // Pages that belong to the container itself (directory and allocation
    // map pages): a page map naming one is damaged. Set by the facade.
    void SetReservedPages(std::function<bool(int32_t)> isReserved) { FReserved = std::move(isReserved); }

    // Appends pageCount data pages (and the map pages they need) at the end of
    // the file; creates the map when the file has none and sets
    // rec.FirstMapPageNo. See the header comment for zeroFill and the
    // [skipFrom, skipTo) byte range.
    bool AppendPages(FileRec& rec, int32_t pageCount, bool zeroFill, int64_t skipFrom = 0,
                     int64_t skipTo = 0);

    // Frees the last pageCount data pages (at most all of them) and the map
    // pages no longer needed; freeing every page removes the map and sets
    // rec.FirstMapPageNo to -1.
    void DeletePagesFromEOF(FileRec& rec, int32_t pageCount);

    // Writes the map pages first .. first + count - 1 of `maps` from the
    // entries of `data`; each page links to the next one of `maps`, the last
    // to -1.
    void WriteMapPages(int32_t first, int32_t count, const TIntegerArray& data,
                       const TIntegerArray& maps);

    // Fills pages with the data pages covering [position, position + count):
    // from page position / pds up to page (position + count) / pds as far as
    // the file has pages (when the end is on a page boundary, the page after
    // it is included when it exists). With forWrite the file first grows,
    // zero-filled, to cover the end of the range; with overwritesRange the
    // new pages lying wholly inside the range are left for the caller to
    // write in full. A read of a file without a map answers true with no
    // pages. Raises on a negative position or count.
    bool GetPagesForRange(FileRec& rec, bool forWrite, int64_t count, int64_t position,
                          TIntegerArray& pages, bool overwritesRange = false);

    // Gives the file PagesForSize(newSize) data pages, taking rec.Size as the
    // current size: grows with AppendPages (zeroFill and the skip range passed
    // on) or shrinks with DeletePagesFromEOF. The caller stores newSize in the
    // record. Raises on a negative size.
    bool SetFileSize(FileRec& rec, bool zeroFill, int64_t newSize, int64_t skipFrom = 0,
                     int64_t skipTo = 0);

    // Number of files whose lists are cached.
    int32_t CachedFileCount() const { return FMapCache.Count(); }

private:
    // A TSortedPtrArray of page lists that owns its lists: key = the file's
    // FirstMapPageNo.
    class TListCache {
    public:
        TListCache();
        ~TListCache();
        TListCache(const TListCache&) = delete;
        TListCache& operator=(const TListCache&) = delete;

        TIntegerArray* Get(int32_t key) const;
        // Takes ownership; a list already cached under key is replaced.
        TIntegerArray* Insert(int32_t key, std::unique_ptr<TIntegerArray> list);
        // Frees the list cached under key, if any.
        void Remove(int32_t key);
        // Frees every list.
        void Clear();
        int32_t Count() const { return FItems.ItemCount(); }

    private:
        TSortedPtrArray FItems;
    };

    static std::unique_ptr<TIntegerArray> NewMapList();
    static std::unique_ptr<TIntegerArray> NewDataList();

    // Reads the file's map chain from disk into two new lists.
    void LoadMaps(const FileRec& rec, TIntegerArray& maps, TIntegerArray& data);
    void CheckEntries(const TIntegerArray& maps, const TIntegerArray& data) const;
    bool IsReserved(int32_t pageNo) const;
    // Writes the new data pages data[first ..] with zeros, except those lying
    // wholly inside [skipFrom, skipTo).
    void ZeroFillPages(const TIntegerArray& data, int32_t first, int64_t skipFrom,
                       int64_t skipTo);
    // Gives back the pages of FPageList after a failed allocation.
    void ReleaseScratchPages();

    TPageFileManager& FPageFile;
    TEngineError FLastError = TEngineError::Ok;
    std::function<bool(int32_t)> FReserved;
    TFreeSpaceManager& FFreeSpace;
    TListCache FMapCache;   // FirstMapPageNo -> map page numbers
    TListCache FDataCache;  // FirstMapPageNo -> data page numbers
    int32_t FEntriesPerMap = 0;
    int32_t FDataSize = 0;  // pds
    TIntegerArray FPageList{0, 1024, 16};  // pages just allocated or about to be freed
};

}  // namespace qd
