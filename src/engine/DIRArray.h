#pragma once
// TDIRArray: the whole directory of a container in memory. One FileRec per
// slot (slot n is item n; the root is item -1 and has no record), plus two
// sorted indexes over the live items: one by name, one by parent directory.
// It resolves paths to item numbers, builds full paths, and runs directory
// searches with wildcard masks. It does no disk I/O; the directory manager
// loads it at open time and writes changed records back itself.
//
// Index order. Names compare with CompareNames (case-insensitive, the user
// locale's order). The name index is ordered by name, then ParentID, then item
// number; the parent index by ParentID, then item number. The tie-breaks give
// every live item exactly one place, so an item's entry is found by binary
// search, a path segment is looked up with one search for (name, directory),
// and a search lists a directory's items in item-number order.
//
// Failures: invalid item numbers and a shrinking SetSize raise qd::Exception;
// path and search failures are returned as codes:
//   ResolvePath  -1 root, >= 0 item, -2 not found / malformed, -3 not in that directory
//   FindFirst     0 found, -2 directory not found, -5 no match
//   FindNext      0 found, -4 search closed, -5 no more matches

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/FileRec.h"
#include "engine/IntegerArray.h"

namespace qd {

class TDIRArray {
public:
    // Growth step of the record array starts at delta and doubles on every
    // growth up to maxDelta (the directory manager passes items per page and
    // ten times that, so capacities stay whole pages).
    TDIRArray(int32_t delta, int32_t maxDelta);
    ~TDIRArray();
    TDIRArray(const TDIRArray&) = delete;
    TDIRArray& operator=(const TDIRArray&) = delete;

    // n = 0 clears everything (records, indexes, searches). Otherwise sets
    // ItemCount to n, growing the storage (new slots zero); n below ItemCount
    // raises. Slots it adds are not indexed.
    void SetSize(int32_t n);
    // Appends rec as slot ItemCount() and indexes it unless it is deleted.
    void AddItem(const FileRec& rec);
    // Bulk load: appends count records and then rebuilds both indexes with one
    // sort each. Same result as count AddItem calls, in O(n log n).
    void LoadItems(const FileRec* items, int32_t count);
    // Replaces slot itemNo and repairs both indexes (removes, inserts or moves
    // its entries). The slot keeps its number; deleting and reviving work
    // through the Deleted flag.
    void UpdateItem(const FileRec& rec, int32_t itemNo);
    // Copy of slot itemNo (0 .. ItemCount() - 1).
    FileRec ReadItem(int32_t itemNo) const;

    // Binary search in the name index (byName, comparing names only) or the
    // parent index (comparing ParentID only) for key. insertMode: a position
    // 0 .. IndexedCount() before which key can be inserted in order. Find
    // mode: the position of the first entry equal to key, or -1. (The first
    // equal entry is answered whether or not `first` is set.)
    int32_t FindPosition(const FileRec& key, bool byName, bool insertMode, bool first) const;

    // Item number of path, walked from startDir (-1 = root) for a relative
    // path. "\" and "/" both separate; a leading separator starts at the root,
    // one trailing separator is ignored, ".." goes to the parent (the root's
    // parent is the root). Among several items of one name in one directory
    // the lowest item number is found.
    int32_t ResolvePath(const std::string& path, int32_t startDir) const;
    // "\Data\Work\Report"; "\" for the root or an invalid item number.
    std::string GetItemPath(int32_t itemNo) const;
    // Whether any live item has itemNo as its parent.
    bool HasChildren(int32_t itemNo) const;

    // Searches: FindFirst always takes a search slot (SearchRec.FindHandle),
    // which stays taken, whatever the result, until FindClose. Attr selects
    // which hidden, system, volume-label and directory items are returned.
    int32_t FindFirst(const std::string& pathMask, uint32_t attr, int32_t baseDir, TSearchRec& searchRec);
    int32_t FindNext(TSearchRec& searchRec);
    void FindClose(TSearchRec& searchRec);
    // Copies item itemNo into the search record (time as local DOS date and
    // time, FindData with the UTC times, full size and the name bytes).
    void FillSearchRec(int32_t itemNo, TSearchRec& searchRec) const;

    int32_t ItemCount() const { return FItemCount; }
    int32_t IndexedCount() const { return FIndexedCount; }
    int32_t Capacity() const { return FCapacity; }
    // Number of search slots (taken or free).
    int32_t SearchCount() const { return int32_t(FSearches.size()); }
    bool SearchTaken(int32_t handle) const;
    const TIntegerArray& NameIndex() const { return FNameIndex; }
    const TIntegerArray& ParentIndex() const { return FParentIndex; }

private:
    const FileRec& Slot(int32_t itemNo) const { return FItems[size_t(itemNo)]; }
    void GrowTo(int32_t n);
    // Positions by the full index order of (key record, item number).
    int32_t NameLowerBound(const FileRec& key, int32_t itemNo) const;
    int32_t ParentLowerBound(int32_t parentID, int32_t itemNo) const;
    // First entry whose (name, parent) is not below (name, parent).
    int32_t NameParentLowerBound(std::string_view name, int32_t parentID) const;
    int32_t FindEntry(const TIntegerArray& index, int32_t pos, int32_t itemNo) const;
    void RebuildIndexes();
    int32_t LookUp(std::string_view segment, int32_t dir) const;

    int32_t FDelta;
    int32_t FMaxDelta;
    int32_t FBaseDelta;
    int32_t FCapacity = 0;
    std::vector<std::unique_ptr<TIntegerArray>> FSearches;  // null for a free slot
    std::vector<FileRec> FItems;                             // its size is the capacity
    TIntegerArray FNameIndex;
    TIntegerArray FParentIndex;
    int32_t FItemCount = 0;
    int32_t FIndexedCount = 0;
};

// Wildcard match, byte by byte, of a name against a mask: "*" any run of
// characters, "?" any one; "*.*" matches every name. With caseInsensitive,
// two bytes also match when they differ by exactly 32 and their AND is at
// least 65 ("A" and "a", "[" and "{", 0xC0 and 0xE0). Both strings end at their
// first zero byte.
bool MatchesMask(const std::string& name, const std::string& mask, bool caseInsensitive);

// Splits path at its last "\" or "/" (a separator at the very end does not
// count). Found: dir is everything before it ("\" when it is the first
// character) and name what follows, less one trailing separator. Not found:
// false, dir empty and name the whole path less one trailing separator.
bool SplitPath(const std::string& path, std::string& dir, std::string& name);

}  // namespace qd
