/*
 * Keeps the container's directory in two places at once: the chain of directory pages on disk and
 * a TDIRArray in memory, which answers every lookup, path and search. Construction works out how
 * many 512-byte records fit in a page, and Load then walks the page chain into the table. Every
 * change goes through AddItem or WriteItem. These update the table, the free-slot set and the open
 * counts first, then rewrite the whole page holding the slot with WriteDirPage, which builds the
 * page from the table. Relative paths resolve against FCurrentDir, and SetCurrentDir keeps
 * FCurrentPath in step with it.
 */
#include "engine/DIRManager.h"

#include <cstring>
#include <set>
#include <vector>

#include "engine/FreeSpaceManager.h"
#include "engine/KeyRecord.h"
#include "engine/PageFileManager.h"
#include "platform/Exception.h"
#include "platform/Time.h"

namespace qd {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsRootPath(const std::string& path) { return path == "\\" || path == "/"; }

// Adds one backslash unless dir already ends in a separator: ("\\", "A") gives "\\A", ("\\Data",
// "A") gives "\\Data\\A", and an empty dir gives "\\A".
std::string JoinPath(const std::string& dir, const std::string& name) {
    if (!dir.empty() && IsSeparator(dir.back())) return dir + name;
    return dir + "\\" + name;
}

}  // namespace

TDIRManager::TDIRManager(TPageFileManager& pageFile, TFreeSpaceManager& freeSpace, TOpenPurpose purpose)
    : FFreeSpace(freeSpace), FDirPages(0, 25, 10), FPurpose(purpose), FPageFile(pageFile), FOpenCounts(0, 1000, 10) {
    // Rounds down, so any remainder of the page's data area stays unused; FBytesPerPage is the
    // byte count each page read and write actually moves.
    FItemsPerPage = (pageFile.PageSize() - kPageHeaderSize) / int32_t(sizeof(FileRec));
    FBytesPerPage = FItemsPerPage * int32_t(sizeof(FileRec));
    FDirTable = std::make_unique<TDIRArray>(FItemsPerPage, 10 * FItemsPerPage);
    Load();
}

TDIRManager::~TDIRManager() = default;

// Clears and rebuilds the page list, the page set, the table, the open counts and the free slots,
// so it can run again on a loaded manager.
void TDIRManager::Load() {
    const int32_t pageCount = FPageFile.DirPageCount();
    const int32_t slotCount = FPageFile.DirSlotCount();
    // The last page may be part-filled, but the slots never exceed the pages: with 3 pages of 7
    // items, 0 to 21 slots pass.
    if (pageCount < 0 || slotCount < 0 || int64_t(slotCount) > int64_t(pageCount) * FItemsPerPage)
        throw Exception("TDIRManager.Load - invalid directory size, pageCount = " +
                        std::to_string(pageCount) + ", slotCount = " + std::to_string(slotCount));
    // The counts were checked against the container's size when its header
    // was loaded, so the table below is never larger than the file.
    if (pageCount >= FPageFile.PageCount())
        throw Exception("TDIRManager.Load - invalid directory size, pageCount = " + std::to_string(pageCount));
    // One zero-filled buffer for all pages; page i's records land at slot i * FItemsPerPage, so
    // item numbers match slot positions.
    std::vector<FileRec> items(size_t(pageCount) * size_t(FItemsPerPage));
    FDirPages.SetItemCount(0);
    FDirPageSet.clear();
    // The membership test here also fills FDirPageSet, which IsDirPage answers from later.
    std::set<int32_t>& seen = FDirPageSet;
    int32_t pageNo = FPageFile.FirstDirPage();
    for (int32_t i = 0; i < pageCount; ++i) {
        // Each link must name a page of the container not yet in the chain:
        // a loop or a link outside the file is damage, never a second visit.
        if (!FPageFile.IsPageNumber(pageNo) || !seen.insert(pageNo).second)
            throw Exception("TDIRManager.Load - damaged directory chain, pageNo = " + std::to_string(pageNo));
        FDirPages.Add(pageNo);
        TPageRecord page;
        page.Data = reinterpret_cast<uint8_t*>(items.data() + size_t(i) * size_t(FItemsPerPage));
        const bool read = FPageFile.ReadPage(page, pageNo, false, "", FBytesPerPage);
        // Directory pages are always encrypted as the container is: another
        // type or a flipped encryption byte is damage, not plain records.
        const bool kind = page.Header.PageType == kPageTypeDirectory &&
                          page.Header.EncryptionType == FPageFile.EncryptionType();
        if (!read || !kind) {
            // The page header (with the link) sits outside the checksummed
            // data: a salvage keeps walking and loses only this page's items.
            const bool headerRead = FPageFile.LastError() != TEngineError::ShortHeaderRead;
            if (FPurpose != TOpenPurpose::Salvage || !headerRead)
                throw Exception(std::string(read ? "TDIRManager.Load - not a directory page, pageNo = "
                                                 : "TDIRManager.Load - can not load page, pageNo = ") +
                                std::to_string(pageNo));
            // A lost page's slots become deleted records with no map page, so the indexes skip
            // them and the loop below makes them free slots for reuse.
            FLostPages.push_back(pageNo);
            FileRec* lost = items.data() + size_t(i) * size_t(FItemsPerPage);
            for (int32_t k = 0; k < FItemsPerPage; ++k) {
                std::memset(static_cast<void*>(&lost[k]), 0, sizeof(FileRec));
                lost[k].Deleted = 1;
                lost[k].FirstMapPageNo = -1;
            }
        }
        // The last page's link is never checked; the loop ends after pageCount pages.
        pageNo = page.Header.Link;
    }
    FDirTable->SetSize(0);
    // Only slotCount records are loaded; the unused tail of the last page is left out.
    FDirTable->LoadItems(items.data(), slotCount);
    FOpenCounts.SetItemCount(0);
    // Truncating to zero first discards counts from any earlier load before sizing to the slots.
    FOpenCounts.SetItemCount(slotCount);
    FFreeSlots.clear();
    for (int32_t i = 0; i < slotCount; ++i)
        if (items[size_t(i)].Deleted) FFreeSlots.insert(i);
}

// Rewrites a whole page from the table. With loadMessage, the page is read first so its link
// survives; without it (a page new to the chain), the header starts zeroed with link -1, ending
// the chain. Type, encryption and checksum type are set either way.
void TDIRManager::WriteDirPage(int32_t pageIndex, const char* loadMessage, const char* saveMessage) {
    const int32_t pageNo = FDirPages[pageIndex];
    std::vector<FileRec> records(static_cast<size_t>(FItemsPerPage));
    std::memset(static_cast<void*>(records.data()), 0, records.size() * sizeof(FileRec));
    const int32_t first = pageIndex * FItemsPerPage;
    // With 7 items per page and 17 items, page 2 gets items 14 to 16, and its other 4 records stay
    // zero.
    for (int32_t k = 0; k < FItemsPerPage && first + k < FDirTable->ItemCount(); ++k)
        records[size_t(k)] = FDirTable->ReadItem(first + k);
    TPageRecord page;
    if (loadMessage) {
        if (!FPageFile.ReadPage(page, pageNo, false, "", 0))
            throw Exception(loadMessage + std::to_string(pageNo));
    } else {
        std::memset(&page.Header, 0, sizeof page.Header);
        page.Header.Link = -1;
    }
    page.Header.PageType = kPageTypeDirectory;
    page.Header.EncryptionType = FPageFile.EncryptionType();
    page.Header.ChecksumType = 0;
    page.Data = reinterpret_cast<uint8_t*>(records.data());
    if (!FPageFile.WritePage(page, pageNo, "", FBytesPerPage))
        throw Exception(saveMessage + std::to_string(pageNo));
}

// Reuses the lowest free slot first. Otherwise it appends a slot, and a new page when every page
// is full. Returns false with DiskFull only when no page can be had.
bool TDIRManager::AddItem(const FileRec& rec, int32_t* itemNo) {
    if (!FFreeSlots.empty()) {
        int32_t slot = *FFreeSlots.begin();
        WriteItem(slot, rec);
        if (itemNo) *itemNo = slot;
        return true;
    }
    const int32_t pageCount = FPageFile.DirPageCount();
    const int32_t slotCount = FPageFile.DirSlotCount();
    // For example, 2 pages of 7 items holding 14 slots are full, so a third page is taken before
    // slot 14 is added.
    if (int64_t(pageCount) * FItemsPerPage == slotCount) {
        int32_t hint = pageCount > 0 ? FDirPages[pageCount - 1] : FPageFile.FirstExtentPage();
        TIntegerArray pages(0, 10, 1);
        if (!FFreeSpace.GetPages(1, hint, pageCount > 8, pages)) {
            FLastError = TEngineError::DiskFull;
            return false;
        }
        int32_t newPage = pages[0];
        // The new page joins the chain by rewriting the old last page's link, or becomes the first
        // directory page when there was none.
        if (pageCount > 0) {
            int32_t last = FDirPages[pageCount - 1];
            TPageRecord page;
            if (!FPageFile.ReadPage(page, last, false, "", 0))
                throw Exception("TDIRManager.AddItem - can not load last page, pageNo = " +
                                std::to_string(last));
            page.Header.Link = newPage;
            if (!FPageFile.WritePage(page, last, "", 0))
                throw Exception("TDIRManager.AddItem - can not save last page, pageNo = " +
                                std::to_string(last));
        } else {
            FPageFile.SetFirstDirPage(newPage);
        }
        FDirPages.Add(newPage);
        FDirPageSet.insert(newPage);
        FPageFile.SetDirPageCount(pageCount + 1);
    }
    FPageFile.SetDirSlotCount(slotCount + 1);
    FDirTable->AddItem(rec);
    FOpenCounts.Add(0);
    if (rec.Deleted) FFreeSlots.insert(slotCount);
    // Slot 14 with 7 per page opens page 2, which has no header on disk yet, so WriteDirPage
    // builds one instead of reading it.
    const bool firstInPage = slotCount % FItemsPerPage == 0;
    WriteDirPage(slotCount / FItemsPerPage,
                 firstInPage ? nullptr : "TDIRManager.AddItem - can not load  page, pageNo = ",
                 "TDIRManager.AddItem - can not save page, pageNo = ");
    // The header with the new counts is saved only after the page holding the slot is written.
    FPageFile.SaveHeader();
    if (itemNo) *itemNo = slotCount;
    return true;
}

FileRec TDIRManager::ReadItem(int32_t itemNo) const { return FDirTable->ReadItem(itemNo); }

// The table must be updated before WriteDirPage, because the page is built from the table's
// records.
void TDIRManager::WriteItem(int32_t itemNo, const FileRec& rec) {
    FDirTable->UpdateItem(rec, itemNo);
    if (rec.Deleted) {
        // A freed slot's open count restarts at 0, so a reused slot does not inherit earlier
        // opens.
        FOpenCounts[itemNo] = 0;
        FFreeSlots.insert(itemNo);
    } else {
        FFreeSlots.erase(itemNo);
    }
    WriteDirPage(itemNo / FItemsPerPage, "TDIRManager.WriteItem - can not load  page, pageNo = ",
                 "TDIRManager.WriteItem - can not save page, pageNo = ");
}

int32_t TDIRManager::FindItem(const std::string& path) const {
    return FDirTable->ResolvePath(path, FCurrentDir);
}

std::string TDIRManager::GetItemPath(int32_t itemNo) const { return FDirTable->GetItemPath(itemNo); }

// Returns false when the directory part does not resolve (codes below -1). Names over 259
// characters are cut to the length a record holds.
bool TDIRManager::ParentAndName(const std::string& path, int32_t& parent, std::string& name) const {
    std::string dirPart;
    if (SplitPath(path, dirPart, name))
        parent = FDirTable->ResolvePath(dirPart, FCurrentDir);
    else {
        parent = FCurrentDir;
        name = path;
    }
    if (name.size() > size_t(kMaxItemNameLength)) name.resize(size_t(kMaxItemNameLength));
    return parent >= kRootItem;
}

// Returns the new item number or -1. A password adds a key record built from password, question
// and answer; all three times equal the creation time.
int32_t TDIRManager::CreateFileItem(const std::string& path, const std::string& password,
                                    const std::string& question, const std::string& answer) {
    if (path.empty() || IsRootPath(path)) return -1;
    FileRec rec;
    std::memset(&rec, 0, sizeof rec);
    int32_t parent;
    std::string name;
    if (!ParentAndName(path, parent, name) || name.empty()) return -1;
    rec.SetName(name);
    rec.ParentID = parent;
    if (!password.empty()) {
        rec.HasPassword = 1;
        BuildKeyRecord(rec.KeyRecord, password, question, answer);
    }
    rec.FirstMapPageNo = -1;
    rec.CreationTime = NowFileTime();
    rec.LastWriteTime = rec.LastAccessTime = rec.CreationTime;
    int32_t itemNo = -1;
    if (!AddItem(rec, &itemNo)) return -1;
    return itemNo;
}

// Returns -1 for a missing path, for the root (which FindItem also gives as -1) and for a
// directory.
int32_t TDIRManager::OpenItem(const std::string& path, const std::string& password, TSecureString& key,
                              bool touchAccess) {
    int32_t item = FindItem(path);
    if (item < 0) return -1;
    FileRec rec = ReadItem(item);
    if (rec.IsDirectory) return -1;
    FOpenCounts[item] = FOpenCounts[item] + 1;
    // The key is wiped before any unsealing, so an item without a password leaves it empty.
    WipeString(key);
    if (rec.HasPassword) UnsealKey(rec.KeyRecord, password, key);
    // Access times follow the relatime rule: the record is rewritten only
    // when the stored access time is not after the last write or is more
    // than a day old, so reading a file does not write its directory page
    // every time.
    const int64_t now = NowFileTime();
    // One day in FILETIME's 100-nanosecond units.
    const int64_t kDay = 24LL * 3600 * 10000000;
    // An access time a day and a minute old is rewritten; one an hour old and after the last write
    // is kept.
    if (touchAccess && !FPageFile.ReadOnly() &&
        (rec.LastAccessTime <= rec.LastWriteTime || now - rec.LastAccessTime > kDay)) {
        rec.LastAccessTime = now;
        WriteItem(item, rec);
    }
    return item;
}

// Out-of-range numbers are ignored, and the count never goes below zero.
void TDIRManager::CloseItem(int32_t itemNo) {
    if (itemNo < 0 || itemNo >= FOpenCounts.ItemCount()) return;
    if (FOpenCounts[itemNo] > 0) FOpenCounts[itemNo] = FOpenCounts[itemNo] - 1;
}

void TDIRManager::IncrementOpenCount(int32_t itemNo) {
    if (itemNo >= 0 && itemNo < FOpenCounts.ItemCount()) FOpenCounts[itemNo] = FOpenCounts[itemNo] + 1;
}

// Returns -1 for a number outside the counted slots.
int32_t TDIRManager::GetOpenCount(int32_t itemNo) const {
    if (itemNo < 0 || itemNo >= FOpenCounts.ItemCount()) return -1;
    return FOpenCounts[itemNo];
}

// False when the path is not found; true for an item without a password.
bool TDIRManager::CheckItemPassword(const std::string& path, const std::string& password) const {
    int32_t item = FindItem(path);
    if (item < 0) return false;
    FileRec rec = ReadItem(item);
    if (!rec.HasPassword) return true;
    TSecureString key;
    bool ok = UnsealKey(rec.KeyRecord, password, key);
    WipeString(key);
    return ok;
}

bool TDIRManager::GetKeyRecord(const std::string& path, uint8_t* record) const {
    int32_t item = FindItem(path);
    if (item < 0) return false;
    FileRec rec = ReadItem(item);
    std::memcpy(record, rec.KeyRecord, sizeof rec.KeyRecord);
    return true;
}

void TDIRManager::SetKeyRecord(const std::string& path, const uint8_t* record) {
    int32_t item = FindItem(path);
    if (item < 0) return;
    FileRec rec = ReadItem(item);
    std::memcpy(rec.KeyRecord, record, sizeof rec.KeyRecord);
    WriteItem(item, rec);
}

// True when root is item or one of its ancestors. The walk stops on reaching -1, so a root
// argument of -1 always gives false. The bound allows ItemCount() + 1 steps.
bool TDIRManager::IsInSubtree(int32_t item, int32_t root) const {
    // Walks up from item; bounded so a damaged parent chain cannot loop.
    for (int32_t steps = 0; item >= 0 && steps <= FDirTable->ItemCount(); ++steps) {
        if (item == root) return true;
        item = FDirTable->ReadItem(item).ParentID;
    }
    return false;
}

bool TDIRManager::RenameFile(const std::string& oldPath, const std::string& newPath) {
    int32_t item = FindItem(oldPath);
    int32_t target = FindItem(newPath);
    // An existing target is only acceptable when it is the item itself (a
    // rename that changes letter case).
    if (target >= kRootItem && target != item) return false;
    if (item < 0 || GetOpenCount(item) > 0) return false;
    FileRec rec = ReadItem(item);

    std::string dirPart, name;
    int32_t parent = FCurrentDir;
    if (SplitPath(newPath, dirPart, name)) {
        parent = FDirTable->ResolvePath(dirPart, FCurrentDir);
        // Walks up dirPart until a prefix resolves: for \A\B\C with only \A existing, \A\B fails
        // and then \A resolves, and that folder is tested against the moved folder.
        if (parent < kRootItem) {
            // Before creating the missing folders, make sure they would not
            // lie inside the folder being moved.
            std::string probe = dirPart, up, last;
            int32_t ancestor = kRootItem - 1;
            while (ancestor < kRootItem && SplitPath(probe, up, last)) {
                ancestor = FDirTable->ResolvePath(up, FCurrentDir);
                probe = up;
            }
            // When no prefix resolves, the creation starts in the current directory.
            if (ancestor < kRootItem) ancestor = FCurrentDir;
            if (rec.IsDirectory && IsInSubtree(ancestor, item)) return false;
            try {
                ForceDirectories(dirPart);
            } catch (const Exception&) {
                return false;
            }
            parent = FDirTable->ResolvePath(dirPart, FCurrentDir);
            if (parent < kRootItem) return false;
        }
    } else {
        name = newPath;
    }
    if (name.size() > size_t(kMaxItemNameLength)) name.resize(size_t(kMaxItemNameLength));
    if (name.empty()) return false;
    // A folder is never moved into its own subtree: paths are built by
    // walking parents, which must not form a cycle.
    if (rec.IsDirectory && IsInSubtree(parent, item)) return false;

    // The slot keeps its number. The first write frees it and updates the indexes; the second
    // revives it under the new parent and name.
    FileRec gone = rec;
    gone.Deleted = 1;
    WriteItem(item, gone);
    rec.ParentID = parent;
    rec.Deleted = 0;
    rec.SetName(name);
    rec.LastWriteTime = NowFileTime();
    rec.LastAccessTime = rec.LastWriteTime;
    WriteItem(item, rec);
    return true;
}

bool TDIRManager::CreateDir(const std::string& path) {
    if (path.empty() || IsRootPath(path) || DirectoryExists(path)) return false;
    FileRec rec;
    std::memset(&rec, 0, sizeof rec);
    int32_t parent;
    std::string name;
    if (!ParentAndName(path, parent, name) || name.empty()) return false;
    // Two items of one folder never share a name.
    if (FindItem(path) >= 0) return false;
    rec.SetName(name);
    rec.ParentID = parent;
    rec.FirstMapPageNo = -1;
    rec.CreationTime = NowFileTime();
    rec.LastWriteTime = rec.LastAccessTime = rec.CreationTime;
    rec.Attr = faDirectory;
    rec.IsDirectory = 1;
    return AddItem(rec);
}

// Creates each missing level from the top down. For \A\B with neither existing, the recursion on
// \A finds "\\" present and creates \A, then \A\B is created. Returns CreateDir's result for the
// last level, and throws when a parent level cannot be made.
bool TDIRManager::ForceDirectories(const std::string& path) {
    if (path.empty()) return false;
    std::string dirPart, name;
    if (SplitPath(path, dirPart, name)) {
        if (!DirectoryExists(dirPart) && !ForceDirectories(dirPart))
            throw Exception("TDIRManager.ForceDirectories - ForceDirectories error!");
        if (!DirectoryExists(JoinPath(dirPart, name))) return CreateDir(path);
        return true;
    }
    if (DirectoryExists(path)) return true;
    return CreateDir(path);
}

// FindItem gives -1 for the root, which counts as a directory here.
bool TDIRManager::DirectoryExists(const std::string& path) {
    if (IsRootPath(path) || path == ".") return true;
    int32_t item = FindItem(path);
    if (item == kRootItem) return true;
    return item >= 0 && FDirTable->ReadItem(item).IsDirectory;
}

// Only an empty directory is removed; its slot becomes free for reuse.
bool TDIRManager::RemoveDir(const std::string& path) {
    int32_t item = FindItem(path);
    if (item < 0) return false;  // not found, or the root
    FileRec rec = ReadItem(item);
    if (!rec.IsDirectory) return false;
    if (FDirTable->HasChildren(item)) return false;
    rec.Deleted = 1;
    rec.LastWriteTime = NowFileTime();
    rec.LastAccessTime = rec.LastWriteTime;
    WriteItem(item, rec);
    return true;
}

bool TDIRManager::SetCurrentDir(const std::string& path) {
    if (path.empty()) return false;
    int32_t item = FindItem(path);
    // Accepts the root (-1) but not the failure codes below it.
    if (item < kRootItem) return false;
    FCurrentDir = item;
    FCurrentPath = item == kRootItem ? std::string("\\") : GetItemPath(item);
    return true;
}

int32_t TDIRManager::FindFirst(const std::string& pathMask, uint32_t attr, TSearchRec& rec) {
    // A leading separator searches from the root, and anything else from the current directory.
    int32_t base = !pathMask.empty() && IsSeparator(pathMask[0]) ? kRootItem : FCurrentDir;
    return FDirTable->FindFirst(pathMask, attr, base, rec);
}

int32_t TDIRManager::FindNext(TSearchRec& rec) { return FDirTable->FindNext(rec); }

void TDIRManager::FindClose(TSearchRec& rec) { FDirTable->FindClose(rec); }

}  // namespace qd
