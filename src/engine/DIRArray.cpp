/*
 * Keeps a directory's item records in one growable array addressed by item number, plus two sorted
 * columns of item numbers over the live (not Deleted) records. One column is ordered by collated
 * name, then ParentID, then item number; the other by ParentID, then item number. AddItem,
 * LoadItems and UpdateItem keep both columns and FIndexedCount in step with the records, and
 * lookups, path walks and child tests are binary searches over them through LowerBound. Searches
 * collect matching children of one directory into a result array in FSearches, whose slot number
 * is the handle FindNext and FindClose take.
 */
#include "engine/DIRArray.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "cipher/NameCompare.h"
#include "platform/Exception.h"
#include "platform/Time.h"

namespace qd {

namespace {

// Attribute bits a search returns only on request: hidden, system, volume
// label, directory.
constexpr uint32_t kSearchAttrMask = faHidden | faSysFile | faVolumeID | faDirectory;

// Growth of the two index columns: they take one entry per live item, so
// they grow in large steps.
constexpr int32_t kIndexDelta = 256;
constexpr int32_t kIndexMaxDelta = 65536;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A record's name as stored: the compare functions stop at its zero byte.
std::string_view NameOf(const FileRec& rec) { return std::string_view(rec.Name, sizeof rec.Name); }

// Three-way compare yielding -1, 0 or 1 without subtracting, so INT32_MIN against 1 gives -1
// rather than an overflowed difference.
int CompareInts(int32_t a, int32_t b) { return (a > b) - (a < b); }

// First position in index[0 .. count) whose entry is not below the key, as
// told by entryBelow(itemNo).
template <class Below>
int32_t LowerBound(const TIntegerArray& index, int32_t count, Below entryBelow) {
    // The index must be ordered so that entryBelow is true for a prefix and false after it; the
    // result is that prefix's length, and count when every entry is below.
    int32_t lo = 0;
    int32_t hi = count;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (entryBelow(index[mid]))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Wildcard matching of MatchesMask. A "*" tries every split of the rest of
// the name; the outcome of each (name position, mask position) at a "*" is
// remembered, so no mask takes more than quadratic time.
class TMaskMatcher {
public:
    TMaskMatcher(const char* name, size_t nameLength, const char* mask, size_t maskLength, bool caseInsensitive)
        : FName(reinterpret_cast<const unsigned char*>(name)),
          FNameLength(nameLength),
          FMask(reinterpret_cast<const unsigned char*>(mask)),
          FMaskLength(maskLength),
          FCaseInsensitive(caseInsensitive) {}

    bool Match(size_t n, size_t m) {
        for (;;) {
            // A mask whose rest is a lone "*" matches whatever is left of the name, including
            // nothing, e.g. mask abc* against name abc.
            if (FMaskLength - m == 1 && FMask[m] == '*') return true;
            // With the name used up, only a used-up mask matches; a remaining ? or literal fails.
            if (n == FNameLength) return m == FMaskLength;
            if (m == FMaskLength) return false;
            const unsigned char mc = FMask[m];
            if (mc == '*') {
                // The memo table is built at the first "*" only, one flag per (n, m) pair, so
                // masks without "*" allocate nothing.
                if (FFailed.empty()) FFailed.assign((FNameLength + 1) * (FMaskLength + 1), false);
                const size_t key = n * (FMaskLength + 1) + m;
                if (FFailed[key]) return false;
                // The "*" takes k characters, k from zero up to all but the last remaining one.
                for (size_t k = 0; k < FNameLength - n; ++k)
                    if (Match(n + k, m + 1)) return true;
                // Failure is recorded only after every split has failed, so a later visit to the
                // same (n, m) returns at once.
                FFailed[key] = true;
                return false;
            }
            if (mc != '?' && !BytesMatch(FName[n], mc)) return false;
            ++n;
            ++m;
        }
    }

private:
    bool BytesMatch(unsigned a, unsigned b) const {
        if (a == b) return true;
        // Case-insensitive bytes match when they differ by 32 and their common bits are worth at
        // least 65, e.g. 'A' (65) and 'a' (97): 65 & 97 is 65.
        return FCaseInsensitive && (a > b ? a - b : b - a) == 32 && (a & b) >= 65;
    }

    const unsigned char* FName;
    size_t FNameLength;
    const unsigned char* FMask;
    size_t FMaskLength;
    bool FCaseInsensitive;
    std::vector<bool> FFailed;
};

bool MatchesMaskBytes(const char* name, size_t nameLength, const char* mask, size_t maskLength,
                      bool caseInsensitive) {
    // Both lengths end at the first zero byte, so a fixed-size record name compares as its text
    // only.
    nameLength = strnlen(name, nameLength);
    maskLength = strnlen(mask, maskLength);
    // The mask *.* matches every name, with or without a dot.
    if (maskLength == 3 && std::memcmp(mask, "*.*", 3) == 0) return true;
    return TMaskMatcher(name, nameLength, mask, maskLength, caseInsensitive).Match(0, 0);
}

std::string StripTrailingSeparator(std::string s) {
    if (!s.empty() && IsSeparator(s.back())) s.pop_back();
    return s;
}

}  // namespace

// ---- Storage ----------------------------------------------------------------------

TDIRArray::TDIRArray(int32_t delta, int32_t maxDelta)
    : FDelta(delta),
      FMaxDelta(maxDelta),
      FBaseDelta(delta),
      FNameIndex(0, kIndexMaxDelta, kIndexDelta),
      FParentIndex(0, kIndexMaxDelta, kIndexDelta) {}

TDIRArray::~TDIRArray() = default;

// Each growth doubles the step up to FMaxDelta; e.g. with FDelta 16, FCapacity 0 and n 1, FDelta
// becomes 32 and FCapacity 32. The capacity is at least n, so one call covers a bulk load.
void TDIRArray::GrowTo(int32_t n) {
    FDelta = std::min(2 * FDelta, FMaxDelta);
    FCapacity = std::max(n, FCapacity + FDelta);
    FItems.resize(size_t(FCapacity));  // new records are zero
}

void TDIRArray::SetSize(int32_t n) {
    // Size zero releases everything, open searches included, so earlier search handles no longer
    // name a result array; a nonzero size may only grow the count.
    if (n == 0) {
        FSearches.clear();
        FItemCount = 0;
        FIndexedCount = 0;
        FCapacity = 0;
        std::vector<FileRec>().swap(FItems);
        FNameIndex.SetItemCount(0);
        FParentIndex.SetItemCount(0);
        return;
    }
    if (n > FCapacity)
        GrowTo(n);
    else if (n < FItemCount)
        throw Exception("TDIRArray.SetSize - newSize < itemCount error.  newSize = " + std::to_string(n) +
                        " itemCount = " + std::to_string(FItemCount));
    // Growing within capacity only moves the count; the slots taken are not added to the indexes
    // here.
    FItemCount = n;
}

void TDIRArray::AddItem(const FileRec& rec) {
    SetSize(FItemCount + 1);
    // The new record has the highest item number, so its lower bound lands after every entry with
    // the same name and parent.
    const int32_t itemNo = FItemCount - 1;
    FItems[size_t(itemNo)] = rec;
    // A deleted record takes a slot and an item number but no index entries.
    if (rec.Deleted) return;
    FNameIndex.Insert(NameLowerBound(rec, itemNo), itemNo);
    FParentIndex.Insert(ParentLowerBound(rec.ParentID, itemNo), itemNo);
    ++FIndexedCount;
}

void TDIRArray::LoadItems(const FileRec* items, int32_t count) {
    if (count <= 0) return;
    const int32_t n = FItemCount + count;
    if (n > FCapacity) {
        GrowTo(n);
        // Keep the capacity a whole number of growth steps, as single adds do,
        // so a directory page's slots past the count exist.
        if (FBaseDelta > 1 && FCapacity % FBaseDelta != 0) {
            // E.g. with FBaseDelta 16 and a capacity of 40 after GrowTo, 8 slots are added to
            // reach 48.
            FCapacity += FBaseDelta - FCapacity % FBaseDelta;
            FItems.resize(size_t(FCapacity));
        }
    }
    // Records are copied as raw bytes and both columns are then rebuilt from scratch, a full sort
    // however few records were added.
    std::memcpy(static_cast<void*>(FItems.data() + FItemCount), items, size_t(count) * sizeof(FileRec));
    FItemCount = n;
    RebuildIndexes();
}

void TDIRArray::RebuildIndexes() {
    std::vector<int32_t> live;
    live.reserve(size_t(FItemCount));
    for (int32_t i = 0; i < FItemCount; ++i)
        if (!Slot(i).Deleted) live.push_back(i);

    const TNameCollation& collation = CurrentNameCollation();
    std::vector<int32_t> byName = live;
    // The tie-breaks match NameLowerBound's key, so later single inserts and updates find their
    // places in the column built here.
    std::sort(byName.begin(), byName.end(), [this, &collation](int32_t a, int32_t b) {
        const FileRec& ra = Slot(a);
        const FileRec& rb = Slot(b);
        int c = collation.Compare(NameOf(ra), NameOf(rb));
        if (c == 0) c = CompareInts(ra.ParentID, rb.ParentID);
        if (c == 0) c = CompareInts(a, b);
        return c < 0;
    });
    // live is in item-number order already, so a stable sort by parent gives
    // the (ParentID, item number) order.
    std::stable_sort(live.begin(), live.end(),
                     [this](int32_t a, int32_t b) { return Slot(a).ParentID < Slot(b).ParentID; });

    const int32_t m = int32_t(live.size());
    FNameIndex.SetItemCount(0);
    FParentIndex.SetItemCount(0);
    FNameIndex.SetItemCount(m);
    FParentIndex.SetItemCount(m);
    if (m > 0) {
        // The sorted item numbers are copied straight into the column storage sized to m just
        // above.
        std::memcpy(FNameIndex.Data(), byName.data(), size_t(m) * sizeof(int32_t));
        std::memcpy(FParentIndex.Data(), live.data(), size_t(m) * sizeof(int32_t));
    }
    FIndexedCount = m;
}

FileRec TDIRArray::ReadItem(int32_t itemNo) const {
    if (itemNo < 0 || itemNo >= FItemCount)
        throw Exception("TDIRArray.ReadItem - invalid itemNo = " + std::to_string(itemNo));
    // Returns a copy; changes go back through UpdateItem so the indexes follow.
    return Slot(itemNo);
}

// ---- Index maintenance ------------------------------------------------------------

int32_t TDIRArray::NameLowerBound(const FileRec& key, int32_t itemNo) const {
    // Position of the full key (name, parent, item number) in the name column: where the entry for
    // itemNo is, or where it goes.
    const TNameCollation& collation = CurrentNameCollation();
    const std::string_view name = NameOf(key);
    return LowerBound(FNameIndex, FIndexedCount, [&](int32_t e) {
        const FileRec& r = Slot(e);
        int c = collation.Compare(NameOf(r), name);
        if (c == 0) c = CompareInts(r.ParentID, key.ParentID);
        if (c == 0) c = CompareInts(e, itemNo);
        return c < 0;
    });
}

int32_t TDIRArray::ParentLowerBound(int32_t parentID, int32_t itemNo) const {
    // With itemNo INT32_MIN no entry number is below it, so the result is the first entry of
    // parentID; FindPosition, HasChildren and FindFirst use it that way.
    return LowerBound(FParentIndex, FIndexedCount, [&](int32_t e) {
        const int32_t p = Slot(e).ParentID;
        return p < parentID || (p == parentID && e < itemNo);
    });
}

int32_t TDIRArray::NameParentLowerBound(std::string_view name, int32_t parentID) const {
    const TNameCollation& collation = CurrentNameCollation();
    // Ignores item numbers: the first entry with this name under parentID, or else where such an
    // entry would go.
    return LowerBound(FNameIndex, FIndexedCount, [&](int32_t e) {
        const FileRec& r = Slot(e);
        const int c = collation.Compare(NameOf(r), name);
        return c < 0 || (c == 0 && r.ParentID < parentID);
    });
}

int32_t TDIRArray::FindEntry(const TIntegerArray& index, int32_t pos, int32_t itemNo) const {
    // Only the entry at pos is checked: since full keys are unique, an item's entry sits exactly
    // at its lower bound.
    return pos < FIndexedCount && index[pos] == itemNo ? pos : -1;
}

void TDIRArray::UpdateItem(const FileRec& rec, int32_t itemNo) {
    if (itemNo < 0 || itemNo >= FItemCount)
        throw Exception("TDIRArray.UpdateItem - invalid itemNo = " + std::to_string(itemNo));
    FileRec& slot = FItems[size_t(itemNo)];
    // Dead to dead just stores the record; dead to live inserts entries, live to dead deletes
    // them, live to live may move them.
    const bool oldLive = !slot.Deleted;
    const bool newLive = !rec.Deleted;
    if (!oldLive && !newLive) {
        slot = rec;
        return;
    }

    // The old entries are found with the old record still in the slot, and
    // the new positions are computed while the old entries are in place.
    int32_t oldName = -1;
    int32_t oldParent = -1;
    if (oldLive) {
        oldName = FindEntry(FNameIndex, NameLowerBound(slot, itemNo), itemNo);
        if (oldName < 0) {
            // On a missing entry the new record is still stored before the throw, while the
            // columns and FIndexedCount stay as they were.
            const std::string name = slot.NameString();
            slot = rec;
            throw Exception("TDIRArray.UpdateItem - old name position not found. Position = " +
                            std::to_string(itemNo) + ", ItemCount = " + std::to_string(FItemCount) +
                            ", FileName = \"" + name + "\"");
        }
        oldParent = FindEntry(FParentIndex, ParentLowerBound(slot.ParentID, itemNo), itemNo);
        if (oldParent < 0) {
            const int32_t parentID = slot.ParentID;
            slot = rec;
            throw Exception("TDIRArray.UpdateItem - old parentID position not found. Position = " +
                            std::to_string(itemNo) + ", ItemCount = " + std::to_string(FItemCount) +
                            ", ParentID = " + std::to_string(parentID));
        }
    }
    int32_t newName = -1;
    int32_t newParent = -1;
    if (newLive) {
        newName = NameLowerBound(rec, itemNo);
        newParent = ParentLowerBound(rec.ParentID, itemNo);
    }
    slot = rec;

    if (!oldLive) {
        FNameIndex.Insert(newName, itemNo);
        FParentIndex.Insert(newParent, itemNo);
        ++FIndexedCount;
    } else if (!newLive) {
        FNameIndex.Delete(oldName);
        FParentIndex.Delete(oldParent);
        --FIndexedCount;
    } else {
        // A new position right at or right after the old entry leaves the
        // order intact; anything else moves the entry (Move counts the target
        // as an insertion position with the entry still in place).
        if (newName != oldName && newName != oldName + 1) FNameIndex.Move(oldName, newName);
        if (newParent != oldParent && newParent != oldParent + 1) FParentIndex.Move(oldParent, newParent);
    }
}

int32_t TDIRArray::FindPosition(const FileRec& key, bool byName, bool insertMode, bool /*first*/) const {
    // The lower bound is the first entry equal to the key when there is one,
    // and otherwise the first greater one.
    int32_t pos;
    bool equal;
    // By name the parent is no part of the key, so the first entry with that name under any parent
    // is found; by parent, the first entry of that parent.
    if (byName) {
        const TNameCollation& collation = CurrentNameCollation();
        const std::string_view name = NameOf(key);
        pos = LowerBound(FNameIndex, FIndexedCount,
                         [&](int32_t e) { return collation.Compare(NameOf(Slot(e)), name) < 0; });
        equal = pos < FIndexedCount && collation.Compare(NameOf(Slot(FNameIndex[pos])), name) == 0;
    } else {
        pos = ParentLowerBound(key.ParentID, INT32_MIN);
        equal = pos < FIndexedCount && Slot(FParentIndex[pos]).ParentID == key.ParentID;
    }
    // insertMode returns the position even without a match; otherwise -1 tells there is none.
    if (insertMode) return pos;
    return equal ? pos : -1;
}

// ---- Paths -------------------------------------------------------------------------

int32_t TDIRArray::LookUp(std::string_view segment, int32_t dir) const {
    // Returns the item number of segment in dir, -3 when the name exists only under other parents,
    // -2 when no live item has it. Entries of one name are adjacent and ordered by parent, so any
    // under another parent has one at pos or just before it.
    const TNameCollation& collation = CurrentNameCollation();
    const int32_t pos = NameParentLowerBound(segment, dir);
    const bool nameAtPos = pos < FIndexedCount && collation.Compare(NameOf(Slot(FNameIndex[pos])), segment) == 0;
    if (nameAtPos && Slot(FNameIndex[pos]).ParentID == dir) return FNameIndex[pos];
    const bool nameBefore = pos > 0 && collation.Compare(NameOf(Slot(FNameIndex[pos - 1])), segment) == 0;
    return nameAtPos || nameBefore ? -3 : -2;
}

int32_t TDIRArray::ResolvePath(const std::string& path, int32_t startDir) const {
    // -2 for an empty path or a start outside the item range.
    if (path.empty() || startDir < kRootItem || startDir >= FItemCount) return -2;
    if (path == "\\" || path == "/") return kRootItem;
    const std::string_view p(path);
    int32_t cur = startDir;
    size_t i = 0;
    for (;;) {
        if (i >= p.size()) return cur;
        size_t j = i;
        while (j < p.size() && !IsSeparator(p[j])) ++j;
        const std::string_view segment = p.substr(i, j - i);
        // An empty segment is allowed only first, where a leading separator restarts at the root;
        // a doubled separator as in a\\b gives -2.
        if (segment.empty()) {
            if (i != 0) return -2;
            cur = kRootItem;
        } else if (segment == "..") {
            // The root is its own parent.
            if (cur != kRootItem) {
                cur = Slot(cur).ParentID;
                // A parent outside the item range ends the walk with -3.
                if (cur >= FItemCount || cur < kRootItem) return -3;
            }
        } else {
            // Segments are cut to kMaxItemNameLength before lookup and "." is looked up as an
            // ordinary name; -2 or -3 from LookUp ends the walk.
            const int32_t item = LookUp(segment.substr(0, size_t(kMaxItemNameLength)), cur);
            if (item < 0) return item;
            cur = item;
        }
        i = j + 1;
    }
}

std::string TDIRArray::GetItemPath(int32_t itemNo) const {
    if (itemNo < 0 || itemNo >= FItemCount) return "\\";
    std::vector<std::string_view> names;
    // A path is never deeper than the number of items; the bound also ends a
    // walk through a damaged parent chain that loops.
    for (int32_t cur = itemNo, steps = 0; cur >= 0 && cur < FItemCount && steps < FItemCount; ++steps) {
        const FileRec& rec = Slot(cur);
        // Names are read up to 255 bytes or the first zero byte.
        names.emplace_back(rec.Name, strnlen(rec.Name, 255));
        // The walk ends at a record that is its own parent, whose name is included; the names are
        // then joined from that end, each preceded by a backslash.
        if (rec.ParentID == cur) break;
        cur = rec.ParentID;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        path += '\\';
        path += *it;
    }
    return path;
}

bool TDIRArray::HasChildren(int32_t itemNo) const {
    // True when any live item has itemNo as parent; deleted children are not in the column and do
    // not count.
    const int32_t pos = ParentLowerBound(itemNo, INT32_MIN);
    return pos < FIndexedCount && Slot(FParentIndex[pos]).ParentID == itemNo;
}

// ---- Searches ----------------------------------------------------------------------

bool TDIRArray::SearchTaken(int32_t handle) const {
    return handle >= 0 && handle < SearchCount() && FSearches[size_t(handle)] != nullptr;
}

int32_t TDIRArray::FindFirst(const std::string& pathMask, uint32_t attr, int32_t baseDir, TSearchRec& searchRec) {
    searchRec.FindHandle = -1;
    size_t slot = 0;
    while (slot < FSearches.size() && FSearches[slot]) ++slot;
    if (slot == FSearches.size()) FSearches.emplace_back();
    FSearches[slot] = std::make_unique<TIntegerArray>(0, 1024, 16);
    TIntegerArray& results = *FSearches[slot];
    // The handle is set before any failure, so the slot stays taken on -2 and -5 too, until
    // FindClose.
    searchRec.FindHandle = int32_t(slot);
    // Requested bits leave the exclusion mask: e.g. attr faDirectory returns directories but skips
    // hidden, system and volume-label items; items with none of the four bits are never excluded.
    searchRec.ExcludeAttr = ~attr & kSearchAttrMask;

    std::string dirPart;
    std::string mask;
    int32_t dir;
    // With no separator before the path's last character, the whole path is the mask, searched in
    // the root for a leading separator and in baseDir otherwise.
    if (SplitPath(pathMask, dirPart, mask))
        dir = ResolvePath(dirPart, baseDir);
    else
        dir = !pathMask.empty() && IsSeparator(pathMask[0]) ? kRootItem : baseDir;
    if (dir < kRootItem) return -2;

    // Children of dir are contiguous in the parent column and ordered by item number, so the scan
    // stops at the first other parent and results come in item-number order.
    for (int32_t pos = ParentLowerBound(dir, INT32_MIN); pos < FIndexedCount; ++pos) {
        const int32_t item = FParentIndex[pos];
        const FileRec& rec = Slot(item);
        if (rec.ParentID != dir) break;
        if ((rec.Attr & searchRec.ExcludeAttr) == 0 &&
            MatchesMaskBytes(rec.Name, sizeof rec.Name, mask.data(), mask.size(), true))
            results.Add(item);
    }
    // -5 when no child matches; otherwise the first result is filled in at once.
    if (results.ItemCount() == 0) return -5;
    FillSearchRec(results[0], searchRec);
    return 0;
}

int32_t TDIRArray::FindNext(TSearchRec& searchRec) {
    const int32_t handle = searchRec.FindHandle;
    // A handle out of range gives -5, the same as running out of results; a closed slot gives -4.
    if (handle < 0 || handle >= SearchCount()) return -5;
    TIntegerArray* results = FSearches[size_t(handle)].get();
    if (!results) return -4;
    const int32_t cursor = results->Cursor();
    // The cursor moves to the next result, which is returned; -5 once the cursor is at the last
    // one.
    if (cursor >= results->ItemCount() - 1) return -5;
    results->SetCursor(cursor + 1);
    FillSearchRec((*results)[cursor + 1], searchRec);
    return 0;
}

void TDIRArray::FindClose(TSearchRec& searchRec) {
    // Frees the result array but leaves the handle in searchRec; a second call on a closed handle
    // does nothing.
    if (SearchTaken(searchRec.FindHandle)) FSearches[size_t(searchRec.FindHandle)].reset();
}

void TDIRArray::FillSearchRec(int32_t itemNo, TSearchRec& searchRec) const {
    if (itemNo < 0 || itemNo >= FItemCount)
        throw Exception("TDIRArray.FillSearchRec - invalid itemNo = " + std::to_string(itemNo));
    const FileRec& rec = Slot(itemNo);
    searchRec.Attr = rec.Attr;
    searchRec.Time = 0;
    int64_t local = 0;
    uint16_t date = 0;
    uint16_t time = 0;
    // Time packs the DOS date in the high 16 bits and the DOS time in the low 16; it stays 0 when
    // either conversion fails.
    if (FileTimeToLocalFileTime(rec.LastWriteTime, local) && FileTimeToDosDateTime(local, date, time))
        searchRec.Time = int32_t((uint32_t(date) << 16) | time);
    const uint64_t size = uint64_t(rec.Size);
    // Size keeps only the low 32 bits; e.g. a size of 0x100000005 gives Size 5, while FindData
    // holds FileSizeHigh 1 and FileSizeLow 5.
    searchRec.Size = int32_t(uint32_t(size & 0xFFFFFFFFu));
    searchRec.Name = rec.NameString();
    TFindData& data = searchRec.FindData;
    data.FileAttributes = rec.Attr;
    data.CreationTime = rec.CreationTime;
    data.LastAccessTime = rec.LastAccessTime;
    data.LastWriteTime = rec.LastWriteTime;
    data.FileSizeHigh = uint32_t(size >> 32);
    data.FileSizeLow = uint32_t(size & 0xFFFFFFFFu);
    std::memcpy(data.FileName, rec.Name, sizeof data.FileName);
}

// ---- Free functions ------------------------------------------------------------------

bool MatchesMask(const std::string& name, const std::string& mask, bool caseInsensitive) {
    return MatchesMaskBytes(name.data(), name.size(), mask.data(), mask.size(), caseInsensitive);
}

bool SplitPath(const std::string& path, std::string& dir, std::string& name) {
    dir.clear();
    for (size_t i = path.size() >= 2 ? path.size() - 1 : 0; i-- > 0;) {
        if (IsSeparator(path[i])) {
            dir = i == 0 ? std::string("\\") : path.substr(0, i);
            name = StripTrailingSeparator(path.substr(i + 1));
            return true;
        }
    }
    // With no separator found, dir stays empty and the whole path, less one trailing separator, is
    // the name.
    name = StripTrailingSeparator(path);
    return false;
}

}  // namespace qd
