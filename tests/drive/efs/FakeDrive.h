/*
 * Runs a whole drive in memory for tests that mount it through EfsMain. The constructor fills Ops
 * with static slot functions and stores the object's address in Options.DriveContext, and each
 * slot finds its FakeDrive again through Self. Every slot takes FLock, logs a SlotCall and lets
 * the Fail hook end the call early through Enter, then works on FItems, a map keyed by the folded
 * path that Key produces. Tests seed items with Put, read the log with Calls or CallsOf, and wait
 * in MountResultValue for the outcome that EfsMain hands to MountResult. MountedDrive runs EfsMain
 * against this object's Options and Ops on its own thread, and Stop or the destructor ends it.
 */
#pragma once
// An in-memory drive behind the callback table, for mounting with EfsMain in
// tests: items keyed by their path with ASCII letter case folded (so the
// drive is case-insensitive like a container), every slot call logged, and
// hooks that make a slot fail, block or transfer in small pieces.
//
// MountedDrive runs EfsMain on a thread of its own and waits for the
// mount's outcome.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drive/efs/Efs.h"
#include "platform/Time.h"
#include "support/Helpers.h"

namespace qd::test {

// Widens each byte to one char16_t without decoding, so only ASCII text comes out as the same
// characters.
inline std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline std::string Ascii(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
    return out;
}

// Slot holds the number the slot passes to Call: 0 for CreateFile up to 21 for Unmount, with 10,
// 17 and 18 never logged. A slot fills only the fields that concern it, and the rest keep these
// defaults.
struct SlotCall {
    int Slot = -1;
    std::string Name;   // ASCII rendering of the first name
    std::string Name2;  // the move target
    uint32_t Value = 0; // disposition, attributes or the replace flag
    // Read and write calls also store their requested byte count here.
    int64_t Length = 0; // set end of file
    uint8_t IsDirectory = 0;
    uint8_t DeleteOnClose = 0;
    bool HasCreation = false, HasAccess = false, HasWrite = false;
    // Only SetTimes fills these. For the creation time it records whether a value was given, not
    // the value.
    int64_t Access = 0, Write = 0;
};

class FakeDrive {
public:
    // The size of Data is the file size. Number is taken from FNextNumber in Add and becomes
    // GetInfo's FileIndex.
    struct Item {
        std::u16string Name;  // this item's own name as stored
        bool Dir = false;
        std::string Data;
        uint32_t Attributes = 0;
        int64_t Creation = 0, Access = 0, Write = 0;
        uint64_t Number = 0;
    };

    // Return a result to make the slot fail with it before it does anything.
    std::function<std::optional<int32_t>(int slot, const std::string& name)> Fail;
    // Called inside the read slot (for blocking readers).
    std::function<void()> OnRead;
    // At most this many bytes per read or write call (0: no limit).
    uint32_t MaxTransfer = 0;
    // Bytes of file data the drive can hold (0: no limit).
    uint64_t Capacity = 0;
    // VolumeInformation copies this name, cut to one unit less than the buffer it is given.
    std::u16string VolumeName = u"Fake Drive";
    // "_" and "-" name the same item too: a folding no case mapping knows.
    bool FoldDashes = false;

    // The constructor fills this table. Reserved10 stays null, and LockFile and UnlockFile share
    // the Lock slot.
    TEfsOperations Ops{};
    // MountedDrive sets MountPoint here and passes these to EfsMain. DriveContext holds this
    // object's address, so the FakeDrive has to stay where it is while EfsMain can call a slot.
    TEfsOptions Options;

    // The root is stored under the key "\" without going through Add, so its Number stays 0.
    // GetInfo gives it index 1 through a separate branch.
    FakeDrive() {
        Item root;
        root.Dir = true;
        root.Attributes = kEfsAttrDirectory;
        root.Creation = root.Access = root.Write = NowFileTime();
        FItems[u"\\"] = root;
        Options.DriveLetter = u'Q';
        Options.ThreadCount = 5;
        // Self casts this value back, which is how every static slot reaches this object.
        Options.DriveContext = reinterpret_cast<uint64_t>(this);
        Options.OnMountResult = &FakeDrive::MountResult;
        Ops.CreateFile = &CreateFile;
        Ops.OpenDirectory = &OpenDirectory;
        Ops.CreateDirectory = &CreateDirectory;
        Ops.Cleanup = &Cleanup;
        Ops.CloseFile = &CloseFile;
        Ops.ReadFile = &ReadFile;
        Ops.WriteFile = &WriteFile;
        Ops.FlushFileBuffers = &Flush;
        Ops.GetFileInformation = &GetInfo;
        Ops.FindFiles = &FindFiles;
        Ops.Reserved10 = nullptr;
        Ops.SetFileAttributes = &SetAttributes;
        Ops.SetFileTime = &SetTimes;
        Ops.DeleteFile = &DeleteFile;
        Ops.DeleteDirectory = &DeleteDirectory;
        Ops.MoveFile = &MoveFile;
        Ops.SetEndOfFile = &SetEnd;
        Ops.LockFile = &Lock;
        Ops.UnlockFile = &Lock;
        Ops.GetDiskFreeSpace = &FreeSpace;
        Ops.GetVolumeInformation = &VolumeInformation;
        Ops.Unmount = &UnmountSlot;
    }

    // ---- for the tests

    std::vector<SlotCall> Calls() {
        // Returns a copy taken under FLock, so a test can read the log while slots on EfsMain's
        // threads keep adding to it.
        std::lock_guard<std::mutex> lock(FLock);
        return FCalls;
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> lock(FLock);
        FCalls.clear();
    }
    // Calls of one slot, optionally only those naming `name` (ASCII path).
    std::vector<SlotCall> CallsOf(int slot, const std::string& name = {}) {
        // Filters the copy that Calls returns, so no lock is held here. An empty name keeps every
        // call of the slot; otherwise Name must equal the path exactly as the slot received it,
        // letter case included.
        std::vector<SlotCall> out;
        for (const SlotCall& c : Calls())
            if (c.Slot == slot && (name.empty() || c.Name == name)) out.push_back(c);
        return out;
    }
    // The path goes through Key, so "\DATA\" finds the item stored under "\data". The result is a
    // copy, not a reference into the map.
    std::optional<Item> Find(const std::string& path) {
        std::lock_guard<std::mutex> lock(FLock);
        auto it = FItems.find(Key(U16(path)));
        if (it == FItems.end()) return std::nullopt;
        return it->second;
    }
    // Names of a folder's children as stored, sorted.
    std::vector<std::string> Children(const std::string& path) {
        // Keeps only the keys whose Parent equals the folded path, so the list holds direct
        // children only, each shown by its stored Name. The root key is skipped because Parent of
        // "\" is "\" itself.
        std::lock_guard<std::mutex> lock(FLock);
        std::vector<std::string> out;
        for (auto& [key, item] : FItems)
            if (key != u"\\" && Parent(key) == Key(U16(path))) out.push_back(Ascii(item.Name));
        std::sort(out.begin(), out.end());
        return out;
    }
    // Add replaces any item already at that key, including its Number, before the data is set. Put
    // does not check that the parent exists or is a folder.
    void Put(const std::string& path, const std::string& data, bool dir = false) {
        std::lock_guard<std::mutex> lock(FLock);
        Add(U16(path), dir);
        FItems[Key(U16(path))].Data = data;
    }
    // Uses at(), so a path with no item throws std::out_of_range.
    void SetAttributes(const std::string& path, uint32_t attributes) {
        std::lock_guard<std::mutex> lock(FLock);
        FItems.at(Key(U16(path))).Attributes = attributes;
    }
    // Waits up to 20 seconds for MountResult to store an outcome. If none arrives in that time, it
    // returns -1.
    int MountResultValue() {
        std::unique_lock<std::mutex> lock(FLock);
        FMountCv.wait_for(lock, std::chrono::seconds(20), [&] { return FMountResult.has_value(); });
        return FMountResult.value_or(-1);
    }
    // MountResult raises this count on every call, so a test can see how often EfsMain reported an
    // outcome.
    int MountResultCount() {
        std::lock_guard<std::mutex> lock(FLock);
        return FMountResultCount;
    }

private:
    // Each slot gets info, and info's Options pointer leads back to the DriveContext set in the
    // constructor.
    static FakeDrive& Self(TEfsFileInfo* info) {
        return *reinterpret_cast<FakeDrive*>(info->Options->DriveContext);
    }

    // Turns A to Z into lower case by adding 32 and, when FoldDashes is set, turns '_' into '-'.
    // It then drops one trailing backslash unless the path is the root alone: "\Data\Work\"
    // becomes "\data\work". Only ASCII letters fold, so non-ASCII case pairs stay separate keys.
    std::u16string Key(std::u16string path) const {
        for (char16_t& c : path) {
            if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
            if (FoldDashes && c == u'_') c = u'-';
        }
        if (path.size() > 1 && path.back() == u'\\') path.pop_back();
        return path;
    }
    // Cuts at the last backslash. A cut at position 0 marks a top-level item whose parent is the
    // root: "\data" gives "\", while "\data\work" gives "\data".
    static std::u16string Parent(const std::u16string& key) {
        const size_t cut = key.find_last_of(u'\\');
        return cut == 0 ? std::u16string(u"\\") : key.substr(0, cut);
    }
    // Keeps the text after the last backslash in its original case. With no backslash, npos + 1
    // wraps to 0 and the whole path comes back.
    static std::u16string Leaf(const std::u16string& path) { return path.substr(path.find_last_of(u'\\') + 1); }

    // Under FLock.
    Item* Get(const std::u16string& path) {
        // The pointer points into FItems and stays valid until that entry is erased, because
        // std::map insertions do not move other elements.
        auto it = FItems.find(Key(path));
        return it == FItems.end() ? nullptr : &it->second;
    }
    // Stamps all three times with the current time. It overwrites any item under the same folded
    // key, so that item's data and Number are lost. Name keeps the caller's case while the key is
    // folded.
    Item& Add(const std::u16string& path, bool dir) {
        Item item;
        item.Name = Leaf(path);
        item.Dir = dir;
        item.Attributes = dir ? kEfsAttrDirectory : 0;
        item.Creation = item.Access = item.Write = NowFileTime();
        item.Number = FNextNumber++;
        return FItems[Key(path)] = item;
    }
    // Scans every key the same way Children does, skipping the root so that "\" is not its own
    // child.
    bool HasChildren(const std::u16string& key) const {
        for (auto& [k, item] : FItems)
            if (k != u"\\" && Parent(k) == key) return true;
        return false;
    }

    // Logs the call and applies the failure hook; under FLock.
    std::optional<int32_t> Enter(SlotCall call, TEfsFileInfo* info) {
        // Copies the handle's flags into the entry and logs it before Fail runs. A value Fail
        // returns becomes the slot's result, and the slot does nothing else. This runs with FLock
        // held, and std::mutex is not recursive, so Fail must not call Calls, Find or any other
        // member that locks.
        call.IsDirectory = info->IsDirectory;
        call.DeleteOnClose = info->DeleteOnClose;
        FCalls.push_back(call);
        if (Fail) return Fail(call.Slot, call.Name);
        return std::nullopt;
    }
    // FreeSpace, VolumeInformation and Unmount pass a null name, which logs as an empty Name.
    static SlotCall Call(int slot, const char16_t* name) {
        SlotCall c;
        c.Slot = slot;
        c.Name = name ? Ascii(name) : std::string();
        return c;
    }

    // Runs on EfsMain's side. It stores the outcome under FLock and notifies, which wakes
    // MountResultValue. A later call overwrites the value and raises the count again.
    static void MountResult(TEfsOptions* options, int error) {
        auto& self = *reinterpret_cast<FakeDrive*>(options->DriveContext);
        std::lock_guard<std::mutex> lock(self.FLock);
        self.FMountResult = error;
        ++self.FMountResultCount;
        self.FMountCv.notify_all();
    }

    // The parent check comes before the disposition, so a name under a missing folder, or under a
    // file, gets kEfsPathNotFound. Dispositions add an item only when none exists, and neither
    // CreateAlways nor TruncateExisting changes the data of an existing item here.
    static int32_t CreateFile(TEfsName name, uint32_t, uint32_t, uint32_t disposition, uint32_t flags,
                              TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        SlotCall c = Call(0, name);
        c.Value = disposition;
        if (auto r = d.Enter(c, info)) return *r;
        const std::u16string path = name;
        Item* parent = d.Get(Parent(d.Key(path)));
        if (!parent || !parent->Dir) return kEfsPathNotFound;
        const bool exists = d.Get(path) != nullptr;
        // The new item's kind comes from the directory attribute bit in flags.
        const bool dir = (flags & kEfsAttrDirectory) != 0;
        switch (disposition) {
            case kEfsCreateAlways:
            case kEfsOpenAlways:
                if (!exists) d.Add(path, dir);
                return 0;
            case kEfsCreateNew:
                if (exists) return kEfsFileExists;
                d.Add(path, dir);
                return 0;
            case kEfsOpenExisting:
            case kEfsTruncateExisting:
                return exists ? 0 : kEfsFileNotFound;
            default:
                return kEfsGenericFailure;
        }
    }
    // Succeeds only for an existing folder. A missing name and a file both get kEfsGenericFailure.
    static int32_t OpenDirectory(TEfsName name, TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        if (auto r = d.Enter(Call(1, name), info)) return *r;
        Item* item = d.Get(name);
        return item && item->Dir ? 0 : kEfsGenericFailure;
    }
    // The existence check comes first, so an existing name gets kEfsAlreadyExists even when its
    // parent would fail the next check.
    static int32_t CreateDirectory(TEfsName name, TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        if (auto r = d.Enter(Call(2, name), info)) return *r;
        if (d.Get(name)) return kEfsAlreadyExists;
        Item* parent = d.Get(Parent(d.Key(name)));
        if (!parent || !parent->Dir) return kEfsPathNotFound;
        d.Add(name, true);
        return 0;
    }
    // The only slot that removes items. It acts only when the handle has DeleteOnClose, requires
    // the handle's IsDirectory to match the item's kind and a folder to have no children, and then
    // erases just that one key.
    static int32_t Cleanup(TEfsName name, TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        if (auto r = d.Enter(Call(3, name), info)) return *r;
        if (!info->DeleteOnClose) return 0;
        Item* item = d.Get(name);
        if (!item || (info->IsDirectory != 0) != item->Dir) return kEfsGenericFailure;
        if (item->Dir && d.HasChildren(d.Key(name))) return kEfsGenericFailure;
        d.FItems.erase(d.Key(name));
        return 0;
    }
    // Only logs the call and applies Fail.
    static int32_t CloseFile(TEfsName name, TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        if (auto r = d.Enter(Call(4, name), info)) return *r;
        return 0;
    }
    static int32_t ReadFile(TEfsName name, void* buffer, uint32_t length, uint32_t* read, int64_t offset,
                            TEfsFileInfo* info) {
        // Logs the call and runs Fail under FLock, releases the lock for OnRead, then locks again
        // to copy. A blocking OnRead therefore holds no lock while other slots keep working. The
        // item is looked up after OnRead returns. Example: 10 bytes of data, offset 4, length 100
        // and MaxTransfer 3 give n = min(6, 100, 3) = 3.
        FakeDrive& d = Self(info);
        *read = 0;
        std::function<void()> onRead;
        {
            std::lock_guard<std::mutex> lock(d.FLock);
            SlotCall c = Call(5, name);
            c.Length = length;
            if (auto r = d.Enter(c, info)) return *r;
            // The hook is copied while the lock is held, so the call runs the hook that was set
            // when it was logged.
            onRead = d.OnRead;
        }
        if (onRead) onRead();  // outside the lock: readers may block here together
        std::lock_guard<std::mutex> lock(d.FLock);
        Item* item = d.Get(name);
        if (!item) return kEfsFileNotFound;
        if (item->Dir) return kEfsAccessDenied;
        if (offset < 0) return kEfsGenericFailure;
        // An offset at or past the end gives n = 0 and a result of 0, which reads as end of file.
        uint64_t n = uint64_t(offset) >= item->Data.size() ? 0 : item->Data.size() - uint64_t(offset);
        n = std::min<uint64_t>(n, length);
        if (d.MaxTransfer) n = std::min<uint64_t>(n, d.MaxTransfer);
        if (n) std::memcpy(buffer, item->Data.data() + offset, n);
        *read = uint32_t(n);
        return 0;
    }
    static int32_t WriteFile(TEfsName name, const void* buffer, uint32_t length, uint32_t* written, int64_t offset,
                             TEfsFileInfo* info) {
        // Capacity counts the Data of every item. Example: Capacity 100, 90 bytes in use, a
        // 20-byte file, 30 bytes written at offset 15. Then end = 45, grow = 25 and 90 + 25 > 100,
        // so room = 10 and fits = 20 + 10 - 15 = 15. The file grows to 30 bytes, *written is 15
        // and the result is kEfsDiskFull.
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        *written = 0;
        SlotCall c = Call(6, name);
        c.Length = length;
        if (auto r = d.Enter(c, info)) return *r;
        Item* item = d.Get(name);
        if (!item) return kEfsFileNotFound;
        if (item->Dir || offset < 0) return kEfsGenericFailure;
        uint64_t n = length;
        if (d.MaxTransfer) n = std::min<uint64_t>(n, d.MaxTransfer);
        bool full = false;
        if (d.Capacity) {
            uint64_t used = 0;
            for (auto& [k, it] : d.FItems) used += it.Data.size();
            const uint64_t end = uint64_t(offset) + n;
            const uint64_t grow = end > item->Data.size() ? end - item->Data.size() : 0;
            if (used + grow > d.Capacity) {
                const uint64_t room = d.Capacity - used;
                const uint64_t fits = item->Data.size() + room > uint64_t(offset) ? item->Data.size() + room - offset : 0;
                n = std::min(n, fits);
                full = true;
            }
        }
        // An offset beyond the current end leaves the gap filled with zero bytes.
        if (item->Data.size() < uint64_t(offset) + n) item->Data.resize(uint64_t(offset) + n, '\0');
        if (n) std::memcpy(item->Data.data() + offset, buffer, n);
        // The write time is updated even when no byte was written.
        item->Write = NowFileTime();
        *written = uint32_t(n);
        return full ? kEfsDiskFull : 0;
    }
    // Succeeds for any existing item, file or folder.
    static int32_t Flush(TEfsName name, TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        if (auto r = d.Enter(Call(7, name), info)) return *r;
        return d.Get(name) ? 0 : kEfsGenericFailure;
    }
    static int32_t GetInfo(TEfsName name, TEfsFileInformation* out, TEfsFileInfo* info) {
        // Sizes are split into 32-bit halves: 0x100000005 gives FileSizeHigh 1 and FileSizeLow 5.
        // FileIndex is 1 for the root and Number + 2 for any other item, so the first item from
        // Add (Number 1) reports 3 and never matches the root.
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        if (auto r = d.Enter(Call(8, name), info)) return *r;
        Item* item = d.Get(name);
        if (!item) return kEfsFileNotFound;
        // The SetAttributes slot can store attributes without the directory bit. ORing it back in
        // keeps folders reported as folders.
        out->FileAttributes = item->Attributes | (item->Dir ? kEfsAttrDirectory : 0);
        out->CreationTime = item->Creation;
        out->LastAccessTime = item->Access;
        out->LastWriteTime = item->Write;
        out->FileSizeHigh = uint32_t(uint64_t(item->Data.size()) >> 32);
        out->FileSizeLow = uint32_t(item->Data.size());
        out->NumberOfLinks = 1;
        out->FileIndex = d.Key(name) == u"\\" ? 1 : item->Number + 2;
        return 0;
    }
    // Entries are built under FLock, and fill is called after the lock is released, so fill may
    // call into other slots. A non-zero result from fill stops the listing, and the slot still
    // returns 0. Siblings come in folded-key order, and names are cut to 259 units.
    static int32_t FindFiles(TEfsName name, TEfsFillFindData fill, TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::vector<TEfsFindData> entries;
        {
            std::lock_guard<std::mutex> lock(d.FLock);
            if (auto r = d.Enter(Call(9, name), info)) return *r;
            Item* dir = d.Get(name);
            if (!dir || !dir->Dir) return kEfsGenericFailure;
            const std::u16string key = d.Key(name);
            for (auto& [k, item] : d.FItems) {
                if (k == u"\\" || Parent(k) != key) continue;
                TEfsFindData e;
                e.FileAttributes = item.Attributes | (item.Dir ? kEfsAttrDirectory : 0);
                e.CreationTime = item.Creation;
                e.LastAccessTime = item.Access;
                e.LastWriteTime = item.Write;
                e.FileSizeHigh = uint32_t(uint64_t(item.Data.size()) >> 32);
                e.FileSizeLow = uint32_t(item.Data.size());
                std::copy(item.Name.begin(), item.Name.begin() + std::min<size_t>(item.Name.size(), 259), e.FileName);
                entries.push_back(e);
            }
        }
        for (const TEfsFindData& e : entries)
            if (fill(&e, info) != 0) break;
        return 0;
    }
    // Replaces the whole attribute set. GetInfo and FindFiles add the directory bit back for
    // folders.
    static int32_t SetAttributes(TEfsName name, uint32_t attributes, TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        SlotCall c = Call(11, name);
        c.Value = attributes;
        if (auto r = d.Enter(c, info)) return *r;
        Item* item = d.Get(name);
        if (!item) return kEfsFileNotFound;
        item->Attributes = attributes;
        return 0;
    }
    // A null pointer leaves that time as it is.
    static int32_t SetTimes(TEfsName name, const int64_t* creation, const int64_t* access, const int64_t* write,
                            TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        SlotCall c = Call(12, name);
        c.HasCreation = creation != nullptr;
        c.HasAccess = access != nullptr;
        c.HasWrite = write != nullptr;
        c.Access = access ? *access : 0;
        c.Write = write ? *write : 0;
        if (auto r = d.Enter(c, info)) return *r;
        Item* item = d.Get(name);
        if (!item) return kEfsFileNotFound;
        if (creation) item->Creation = *creation;
        if (access) item->Access = *access;
        if (write) item->Write = *write;
        return 0;
    }
    // Only logs the call and applies Fail. Items are erased only by Cleanup when the handle has
    // DeleteOnClose.
    static int32_t DeleteFile(TEfsName name, TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        if (auto r = d.Enter(Call(13, name), info)) return *r;
        return 0;
    }
    // Checks without removing anything. A missing item or a file gets kEfsAccessDenied, and a
    // folder with children gets kEfsDirectoryNotEmpty.
    static int32_t DeleteDirectory(TEfsName name, TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        if (auto r = d.Enter(Call(14, name), info)) return *r;
        Item* item = d.Get(name);
        if (!item || !item->Dir) return kEfsAccessDenied;
        return d.HasChildren(d.Key(name)) ? kEfsDirectoryNotEmpty : 0;
    }
    // Moves the item with its whole subtree. Every key that equals from, or starts with from
    // followed by a backslash, gets the prefix to instead. Moving \data to \old turns \data\work
    // into \old\work, while \database stays, because the character after the prefix is not a
    // backslash.
    static int32_t MoveFile(TEfsName oldName, TEfsName newName, int32_t replace, TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        SlotCall c = Call(15, oldName);
        c.Name2 = Ascii(newName);
        c.Value = uint32_t(replace);
        if (auto r = d.Enter(c, info)) return *r;
        const std::u16string from = d.Key(oldName), to = d.Key(newName);
        Item* source = d.Get(oldName);
        if (!source || from == u"\\") return kEfsGenericFailure;
        Item* parent = d.Get(Parent(to));
        if (!parent || !parent->Dir) return kEfsPathNotFound;
        // Keys that differ only in case, or in '_' against '-' under FoldDashes, fold to the same
        // key. Only the stored Name changes, and the entry stays where it is.
        if (from == to) {  // the same item under another case
            source->Name = Leaf(newName);
            return 0;
        }
        // An existing target is erased only when replace is set, the kinds match and a target
        // folder is empty. Otherwise the move stops with the matching error and nothing has
        // changed yet.
        if (Item* target = d.Get(newName)) {
            if (!replace) return kEfsAlreadyExists;
            if (source->Dir && !target->Dir) return kEfsNotADirectory;
            if (!source->Dir && target->Dir) return kEfsAccessDenied;
            if (target->Dir && d.HasChildren(to)) return kEfsNotEmpty;
            d.FItems.erase(to);
        }
        // Re-keyed entries are collected in a separate map so the loop over FItems does not meet
        // them again, for example when to itself lies under from. erase returns the next iterator.
        std::map<std::u16string, Item> moved;
        for (auto it = d.FItems.begin(); it != d.FItems.end();) {
            const std::u16string& k = it->first;
            if (k == from || (k.size() > from.size() && k.compare(0, from.size(), from) == 0 && k[from.size()] == u'\\')) {
                moved[to + k.substr(from.size())] = it->second;
                it = d.FItems.erase(it);
            } else {
                ++it;
            }
        }
        // Only the moved item itself takes the new leaf in the caller's case. Its descendants keep
        // their stored Names.
        moved[to].Name = Leaf(newName);
        for (auto& [k, item] : moved) d.FItems[k] = item;
        return 0;
    }
    // Grows the data with zero bytes or cuts it to length. Capacity is not checked here.
    static int32_t SetEnd(TEfsName name, int64_t length, TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        SlotCall c = Call(16, name);
        c.Length = length;
        if (auto r = d.Enter(c, info)) return *r;
        Item* item = d.Get(name);
        if (!item) return kEfsFileNotFound;
        if (item->Dir || length < 0) return kEfsGenericFailure;
        item->Data.resize(size_t(length), '\0');
        return 0;
    }
    // Serves both LockFile and UnlockFile. It logs nothing and skips Fail, so lock calls never
    // appear in the log.
    static int32_t Lock(TEfsName, int64_t, int64_t, TEfsFileInfo*) { return 0; }
    // Reports fixed figures of 3, 16 and 5 GiB, whatever Capacity is and however much data is
    // stored.
    static int32_t FreeSpace(uint64_t* available, uint64_t* total, uint64_t* free, TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        if (auto r = d.Enter(Call(19, nullptr), info)) return *r;
        *available = 3ull << 30;
        *total = 16ull << 30;
        *free = 5ull << 30;
        return 0;
    }
    static int32_t VolumeInformation(char16_t* volumeName, uint32_t volumeNameSize, uint32_t* serial,
                                     uint32_t* longest, uint32_t* flags, char16_t* fileSystemName,
                                     uint32_t fileSystemNameSize, TEfsFileInfo* info) {
        // Copies at most volumeNameSize - 1 units of VolumeName, and none when the size is 0. The
        // file system name is cut to min(3, fileSystemNameSize) units, and serial, longest and
        // flags are fixed values.
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        if (auto r = d.Enter(Call(20, nullptr), info)) return *r;
        const size_t n = std::min<size_t>(d.VolumeName.size(), volumeNameSize ? volumeNameSize - 1 : 0);
        std::copy(d.VolumeName.begin(), d.VolumeName.begin() + n, volumeName);
        *serial = 0x19831116;
        *longest = 256;
        *flags = 7;
        const std::u16string efs = u"EFS";
        std::copy(efs.begin(), efs.begin() + std::min<size_t>(3, fileSystemNameSize), fileSystemName);
        return 0;
    }
    // Logs directly instead of through Enter, so Fail cannot make this slot fail and the entry's
    // handle flags stay 0.
    static int32_t UnmountSlot(TEfsFileInfo* info) {
        FakeDrive& d = Self(info);
        std::lock_guard<std::mutex> lock(d.FLock);
        d.FCalls.push_back(Call(21, nullptr));
        return 0;
    }

    // Guards FItems, FCalls, FMountResult and FMountResultCount. It is a plain std::mutex, so code
    // that holds it must not call a member that locks it again.
    std::mutex FLock;
    std::condition_variable FMountCv;
    // Ordered by folded key. Within one folder that is folded-name order, which is the order
    // FindFiles reports; Children sorts the names again.
    std::map<std::u16string, Item> FItems;
    std::vector<SlotCall> FCalls;
    std::optional<int> FMountResult;
    int FMountResultCount = 0;
    // Starts at 1, so no item from Add shares Number 0 with the root.
    uint64_t FNextNumber = 1;
};

// EfsMain on a thread of its own.
class MountedDrive {
public:
    // An empty mountPoint mounts at the drive letter's folder.
    MountedDrive(FakeDrive& drive, const std::string& mountPoint) : FDrive(drive), FMountPoint(mountPoint) {
        // A null MountPoint leaves the choice of folder to EfsMain. c_str stays valid because
        // FMountPoint lives as long as this object and is never changed.
        FDrive.Options.MountPoint = FMountPoint.empty() ? nullptr : FMountPoint.c_str();
        // FResult is written on the thread and read by Join only after join, which orders the two
        // accesses. FDone is atomic because ReturnsWithin polls it while the thread runs.
        FThread = std::thread([this] {
            FResult = EfsMain(&FDrive.Options, &FDrive.Ops);
            FDone = true;
        });
    }
    // Destroying a joinable std::thread calls std::terminate, so a mount still running is stopped
    // and joined first.
    ~MountedDrive() {
        if (FThread.joinable()) Stop();
    }
    MountedDrive(const MountedDrive&) = delete;
    MountedDrive& operator=(const MountedDrive&) = delete;

    // The value handed to OnMountResult.
    int MountResult() { return FDrive.MountResultValue(); }
    // Sets the stop request and waits for EfsMain; its result.
    int Stop() {
        // EfsMain reads this flag through the Options it was given. Join then blocks until EfsMain
        // returns.
        FDrive.Options.StopRequest = 1;
        return Join();
    }
    // Once the thread is joined it is no longer joinable, so later calls return the stored result
    // at once.
    int Join() {
        if (FThread.joinable()) FThread.join();
        return FResult;
    }
    // Waits up to `limit` for EfsMain to return by itself.
    bool ReturnsWithin(std::chrono::milliseconds limit) {
        // Polls every 5 ms. It returns true as soon as EfsMain has returned and false once the
        // limit passes, and it never joins the thread.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!FDone && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return FDone;
    }
    const std::string& MountPoint() const { return FMountPoint; }

private:
    // A reference, so the FakeDrive must outlive this object and its thread.
    FakeDrive& FDrive;
    std::string FMountPoint;
    std::thread FThread;
    std::atomic<bool> FDone{false};
    int FResult = -1;
};

}  // namespace qd::test
