#pragma once
// The virtual-drive library on libfuse3, low-level API: the drive object
// shared by the library's parts, which live in files by concern:
//   EfsSession.cpp     mounting, the worker threads, unmounting (EfsMain)
//   EfsHandlers.cpp    the request handlers and the callback slots
//   EfsNodes.*         the kernel node table (one node per spelling; the
//                      inode number shown is the item's own)
//   EfsCoherence.cpp,  keeping the cached attributes and pages of an item's
//   EfsInvalidator.h   spellings coherent (page-cache invalidation)
// Only these files include FUSE.
//
// Invariants: every use of the node table and the handle sets is under
// TDrive::FLock; no callback is called with FLock held; a file handle (the
// library's context for one open) lives from its open or create request to
// its release (or the end of the connection), and requests through it go to
// the drive with that context, never needing the path to be current.
//
// Caching and threading, chosen for speed and kept coherent with the
// container's case-insensitive names:
//
// - One kernel node per spelling of a path (EfsNodes.h), not one per item:
//   the kernel skips a rename whose source and target are the same inode,
//   so "a.txt" -> "A.TXT" could never reach the move callback otherwise.
//   The inode number programs see (st_ino, d_ino) is the item's own number
//   as the callbacks report it, the same for every spelling. The spellings
//   of one item are found through an index on (parent, folded name), and
//   the library keeps them coherent itself (below).
// - negative_timeout 0 (lookups answered "missing" are never cached): a file
//   created under one spelling is found at once under every other.
// - attr_timeout 1 s: repeated stat() costs no round trip. Every change
//   goes through this library, which drops the cached attributes of the
//   item's other spellings when it changes (write, truncate, chmod, utimens,
//   unlink, rmdir, rename); spellings of a removed or renamed-away item are
//   marked stale and answer ESTALE, on which the kernel repeats the path walk
//   with a fresh lookup.
// - entry_timeout 0: every path walk asks again which node a name is. A
//   name removed or replaced through another spelling could otherwise stay
//   bound in the kernel to the old item (a file where a folder now is) until
//   the entry expired; dropping those entries from here cannot be done while
//   the request holds the folder's lock.
// - No writeback cache: every write() reaches the container before it
//   returns, so a read under any other spelling, or any other reader of the
//   container, sees it at once, and ENOSPC is reported by the write that ran
//   out of space.
// - Page cache on (reads are served and read ahead by the kernel).
//   keep_cache is set on open only while the library knows the node's
//   cached pages still match the item: writes and truncations under another
//   spelling clear that knowledge, so the next open drops the old pages.
//   While one spelling of an item is open, a second spelling opened at the
//   same time gets direct I/O; its writes and truncations drop the affected
//   pages of the open page-cache spelling before they are answered (through
//   a helper thread, waiting at most a second so a busy kernel cannot stall
//   a worker), so two descriptors on two spellings never disagree.
// - No automatic invalidation of cached pages on a changed modification
//   time (explicit invalidation only): a file written and read back is read
//   from the page cache, not from the container again. The library knows
//   every change, as every change passes through it, and drops what the
//   change made stale itself. To trace a change to every spelling, each node
//   keeps the item number (FileIndex) the callbacks report, so even names
//   the container folds differently from this library are found; keep_cache
//   is only given to a node whose item number is known.
// - max_write 1 MiB (libfuse asks for max_pages 256), so reads and writes
//   travel in 1 MiB requests; readahead 1 MiB (the kernel starts a FUSE
//   mount at 128 KiB; the library widens the window through sysfs when it
//   may, that is as root); up to 64 background requests (readahead) in
//   flight; atomic O_TRUNC on open (one request less); readdirplus on every
//   listing (one request lists names with their attributes, so "ls -l"
//   needs no lookup per entry).
// - No asynchronous direct I/O: a direct write is one request at a time,
//   so a write the drive could complete only in part returns its true short
//   count (the kernel turns short asynchronous writes into EIO).
// - No flush handler: the kernel then sends nothing at close(). close() is no
//   request to make data durable; fsync() is, and reaches the flush
//   callback.
// - No lock handlers: byte-range and flock locks are kept by the kernel,
//   which is right for a drive only this process serves.
// - ThreadCount worker threads serve requests at once. They take turns to
//   wait on the device (one waits in poll() while the others work), and an
//   eventfd in the same poll() ends them on a stop, even when the mount is
//   still busy.
//
// Names: a path component is refused with EINVAL, before any callback is
// called, when a container cannot hold it safely (IsStorableName).

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "container/Text.h"
#include "drive/efs/Efs.h"
#include "drive/efs/EfsInvalidator.h"
#include "drive/efs/EfsNodes.h"
#include "drive/efs/EfsSupport.h"
#include "platform/Time.h"

namespace qd::efs {

constexpr double kEntryTimeout = 0.0;
constexpr double kAttrTimeout = 1.0;
constexpr unsigned kMaxTransfer = 1u << 20;
constexpr unsigned kMaxBackground = 64;
constexpr unsigned kCongestionThreshold = 48;
constexpr unsigned kTimeGranularity = 100;  // FILETIME ticks are 100 ns
constexpr uint64_t kBlockSize = 4096;
constexpr int kMaxThreads = 64;
constexpr auto kStopPoll = std::chrono::milliseconds(50);
constexpr auto kInitLimit = std::chrono::seconds(10);

// Access and sharing handed to the create-or-open callback.
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kShareAll = 7;  // read, write, delete: POSIX opens share everything

// The result used when a callback slot is empty.
constexpr int32_t kNoSlot = INT32_MIN;

inline int Errno(int32_t result) { return result == kNoSlot ? ENOSYS : efs::ErrnoOf(result); }

inline bool IsDirAttr(uint32_t attributes) { return (attributes & kEfsAttrDirectory) != 0; }

inline uint64_t SizeOf(uint32_t high, uint32_t low) { return (uint64_t(high) << 32) | low; }

inline uint32_t AccessOf(int flags) {
    switch (flags & O_ACCMODE) {
        case O_RDONLY:
            return kGenericRead;
        case O_WRONLY:
            return kGenericWrite;
        default:
            return kGenericRead | kGenericWrite;
    }
}

inline std::string FoldedPath(const std::u16string& path) { return efs::FoldName(WideToUtf8(path)); }

// One open file: the node it was opened through and how.
struct THandle {
    uint64_t Ino = 0;
    bool Direct = false;
};

// One listed entry, as the list-directory callback reported it.
struct TDirEntry {
    std::string Name;
    std::u16string Wide;
    bool Valid = false;  // a name lookups accept
    uint32_t Attributes = 0;
    int64_t LastAccessTime = 0;
    int64_t LastWriteTime = 0;
    uint64_t Size = 0;
    uint64_t FileIndex = 0;  // the item's number; 0: not reported
};

// One open directory: the listing taken when reading starts at offset 0.
struct TDirHandle {
    uint64_t Ino = 0;
    bool Loaded = false;
    std::vector<TDirEntry> Entries;
};

// The fill routine handed to the list-directory callback; the request's
// Context carries the list being filled.
int32_t CollectEntry(const TEfsFindData* data, TEfsFileInfo* info);

class TDrive {
public:
    TDrive(TEfsOptions* options, TEfsOperations* operations)
        : FOptions(options), FOps(operations), FUid(::getuid()), FGid(::getgid()) {}
    TDrive(const TDrive&) = delete;
    TDrive& operator=(const TDrive&) = delete;

    int Run();

    // Request handlers (see MakeOperations).
    void Init(fuse_conn_info* conn);
    void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
    void Forget(fuse_ino_t ino, uint64_t count);
    void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void Setattr(fuse_req_t req, fuse_ino_t ino, const struct stat* attr, int toSet, fuse_file_info* fi);
    void Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
    void Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name);
    void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
    void Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
    void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                unsigned flags);
    void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void Create(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_file_info* fi);
    void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi);
    void Write(fuse_req_t req, fuse_ino_t ino, const char* buffer, size_t size, off_t offset, fuse_file_info* fi);
    void Fsync(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi, bool plus);
    void Releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
    void Statfs(fuse_req_t req);

private:
    // ---- callback slots
    TEfsFileInfo Info(uint64_t context, bool directory, bool deleteOnClose = false) const {
        TEfsFileInfo info;
        info.Context = context;
        info.IsDirectory = directory ? 1 : 0;
        info.DeleteOnClose = deleteOnClose ? 1 : 0;
        info.Options = FOptions;
        return info;
    }
    int32_t CallCreate(const std::u16string& path, uint32_t access, uint32_t disposition, uint64_t context);
    int32_t CallOpenDirectory(const std::u16string& path, uint64_t context);
    int32_t CallCreateDirectory(const std::u16string& path);
    int32_t CallCleanup(const std::u16string& path, uint64_t context, bool directory, bool deleteOnClose);
    int32_t CallClose(const std::u16string& path, uint64_t context, bool directory);
    int32_t CallGetInfo(const std::u16string& path, TEfsFileInformation& out, uint64_t context, bool directory);
    int32_t CallSetEnd(const std::u16string& path, int64_t length, uint64_t context);
    int32_t CallDeleteDirectory(const std::u16string& path);
    void CloseSlots(const std::u16string& path, uint64_t context, bool directory) {
        CallCleanup(path, context, directory, false);
        CallClose(path, context, directory);
    }

    // ---- nodes (these take FLock)
    int Resolve(fuse_ino_t ino, std::u16string& path, bool& isDir, bool includeDeleted = false);
    int ResolveChild(fuse_ino_t parent, const char* name, std::u16string& path, std::u16string& wide);
    // number is what st_ino shows: the item's number when the callbacks
    // report one, else the node's.
    void FillStat(struct stat& st, uint64_t number, uint32_t attributes, int64_t access, int64_t write,
                  uint64_t size, uint32_t links = 1) const;
    void FillStat(struct stat& st, uint64_t ino, const TEfsFileInformation& info) const {
        FillStat(st, info.FileIndex ? info.FileIndex : ino, info.FileAttributes, info.LastAccessTime,
                 info.LastWriteTime, SizeOf(info.FileSizeHigh, info.FileSizeLow), info.NumberOfLinks);
    }
    // The context a request on ino goes through: the open file it came
    // through (fi), else a file still open through the node when the node's
    // path is stale; 0 when the request goes by path.
    uint64_t ContextFor(fuse_ino_t ino, const fuse_file_info* fi);
    // The largest size a file may be given: what the drive holds in all.
    uint64_t SizeLimit();
    // Records a change of the item's status (attributes, times, name,
    // links) now, for the change time shown.
    void NoteChange(uint64_t item) {
        if (!item) return;
        std::lock_guard<std::mutex> lock(FChangedLock);
        FChanged[item] = NowFileTime();
    }
    void ReplyEntry(fuse_req_t req, fuse_ino_t parent, const std::string& name, const std::u16string& wide,
                    const TEfsFileInformation& info);
    // Registers an open file handle on the node and answers the open or
    // create request (entry non-null: create).
    void ReplyOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, const std::u16string& path,
                   const fuse_entry_param* entry, std::unique_ptr<THandle> handle);
    void DropHandle(THandle* handle);
    void DropDirHandle(TDirHandle* handle);
    // Handles the kernel never released (the connection ended first).
    void CloseLeftHandles();
    void RetireStale(fuse_ino_t ino);
    // Records the item number reported for the node.
    void LearnItem(fuse_ino_t ino, const TEfsFileInformation& info);
    // Asks for the node's item number when it is not known yet (a node
    // made by a listing), so changes through it reach every alias.
    void EnsureItem(fuse_ino_t ino, const std::u16string& path, bool isDir, uint64_t context);

    // ---- coherence between spellings
    void InvalidateAttributes(const std::vector<uint64_t>& inos);
    // Runs visit on every spelling of ino's item under the lock (self tells
    // the spelling the request came through); then drops the cached
    // attributes of the other spellings and the page ranges visit asked for.
    using TSpellingVisit = std::function<void(TNode& node, bool self, std::vector<TPageInvalidator::TRange>& ranges)>;
    void ForEachSpelling(fuse_ino_t ino, const TSpellingVisit& visit);
    void AfterCachedWrite(fuse_ino_t ino);
    void AfterDirectWrite(fuse_ino_t ino, int64_t offset, int64_t length);
    void AfterTruncate(fuse_ino_t ino, int64_t size);
    void AfterAttributeChange(fuse_ino_t ino);
    void AfterRemove(fuse_ino_t parent, const std::string& name, uint64_t item);
    void AfterRename(fuse_ino_t parent, const std::string& name, fuse_ino_t newParent, const std::string& newName,
                     const std::u16string& newWide, bool sameItem, uint64_t sourceItem, uint64_t targetItem);

    // ---- session
    int PrepareMountPoint() const;
    std::string VolumeName();
    void WidenReadahead() const;
    int Report(int error) {
        if (FOptions->OnMountResult) FOptions->OnMountResult(FOptions, error);
        return error;
    }
    void Worker();
    void MarkEnded();
    void Shutdown();

    TEfsOptions* FOptions;
    TEfsOperations* FOps;
    const uid_t FUid;
    const gid_t FGid;
    std::string FMountPoint;

    std::mutex FLock;  // guards FNodes, FFiles and FDirs
    TNodeTable FNodes;
    std::unordered_set<THandle*> FFiles;
    std::unordered_set<TDirHandle*> FDirs;
    std::atomic<bool> FItemsReported{false};  // the callbacks report item numbers
    mutable std::mutex FChangedLock;  // guards FChanged
    std::unordered_map<uint64_t, int64_t> FChanged;  // item number -> last status change (FILETIME)

    fuse_session* FSession = nullptr;
    int FDeviceFd = -1;
    int FWakeFd = -1;
    std::vector<std::thread> FWorkers;
    std::mutex FReadLock;  // held by the one worker waiting on the device
    std::atomic<bool> FStopping{false};
    TPageInvalidator FInvalidator;

    std::mutex FStateLock;
    std::condition_variable FStateChanged;
    bool FInitDone = false;
    bool FEnded = false;
};

inline TDrive* Self(fuse_req_t req) { return static_cast<TDrive*>(fuse_req_userdata(req)); }

inline void Reply(fuse_req_t req, int error) { fuse_reply_err(req, error); }

}  // namespace qd::efs
