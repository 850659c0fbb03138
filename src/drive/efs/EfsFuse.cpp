// The virtual-drive library on libfuse3, low-level API: EfsMain mounts the
// drive, serves kernel requests through the callback table and unmounts.
//
// Caching and threading, chosen for speed and kept coherent with the
// container's case-insensitive names:
//
// - One kernel inode per spelling of a path (EfsNodes.h), not one per item:
//   the kernel skips a rename whose source and target are the same inode,
//   so "a.txt" -> "A.TXT" could never reach the move callback otherwise.
//   The spellings of one item are found through an index on (parent,
//   folded name), and the library keeps them coherent itself (below).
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

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "container/NameRule.h"
#include "container/Text.h"
#include "drive/efs/Efs.h"
#include "drive/efs/EfsNodes.h"
#include "drive/efs/EfsSupport.h"
#include "platform/DriveLetters.h"
#include "platform/MountPoints.h"
#include "platform/Time.h"

extern char** environ;

namespace qd {
namespace {

using efs::TNode;
using efs::TNodeTable;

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
constexpr auto kPageInvalidationLimit = std::chrono::seconds(1);

// Access and sharing handed to the create-or-open callback.
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kShareAll = 7;  // read, write, delete: POSIX opens share everything

// The result used when a callback slot is empty.
constexpr int32_t kNoSlot = INT32_MIN;

int Errno(int32_t result) { return result == kNoSlot ? ENOSYS : efs::ErrnoOf(result); }

bool IsDirAttr(uint32_t attributes) { return (attributes & kEfsAttrDirectory) != 0; }

uint64_t SizeOf(uint32_t high, uint32_t low) { return (uint64_t(high) << 32) | low; }

uint32_t AccessOf(int flags) {
    switch (flags & O_ACCMODE) {
        case O_RDONLY:
            return kGenericRead;
        case O_WRONLY:
            return kGenericWrite;
        default:
            return kGenericRead | kGenericWrite;
    }
}

std::string FoldedPath(const std::u16string& path) { return efs::FoldName(WideToUtf8(path)); }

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
int32_t CollectEntry(const TEfsFindData* data, TEfsFileInfo* info) {
    if (!data || !info || !info->Context) return 1;
    try {
        auto* sink = reinterpret_cast<std::vector<TDirEntry>*>(info->Context);
        size_t length = 0;
        while (length < std::size(data->FileName) && data->FileName[length]) ++length;
        const std::u16string_view wide(data->FileName, length);
        if (wide.empty() || wide == u"." || wide == u"..") return 0;
        TDirEntry entry;
        entry.Wide = std::u16string(wide);
        entry.Name = WideToUtf8(wide);
        if (entry.Name.find('/') != std::string::npos) return 0;  // cannot be shown at all
        std::u16string back;
        entry.Valid = IsStorableName(entry.Name) && Utf8ToUtf16(entry.Name, back) && back == wide;
        entry.Attributes = data->FileAttributes;
        entry.LastAccessTime = data->LastAccessTime;
        entry.LastWriteTime = data->LastWriteTime;
        entry.Size = SizeOf(data->FileSizeHigh, data->FileSizeLow);
        entry.FileIndex = data->FileIndex;
        sink->push_back(std::move(entry));
        return 0;
    } catch (...) {
        return 1;
    }
}

// Drops cached pages of page-cache nodes on a thread of its own. The kernel
// may have to wait for a request on those pages to be answered before it
// can drop them; a worker asking for this waits at most a second, so even
// with every worker waiting here the drive goes on.
class TPageInvalidator {
public:
    struct TRange {
        uint64_t Ino;
        int64_t Offset;
        int64_t Length;  // 0: to the end
    };

    void Start(fuse_session* session) {
        FSession = session;
        FThread = std::thread([this] { Loop(); });
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FStopping = true;
        }
        FWork.notify_all();
        FDone.notify_all();
        if (FThread.joinable()) FThread.join();
    }

    // Drops the kernel's cached entry name in the folder node parent, on
    // the helper thread, without waiting: the kernel may hold the folder's
    // lock until the request being answered has finished.
    void PostEntry(uint64_t parent, std::string name) {
        auto batch = std::make_shared<TBatch>();
        batch->Entries.emplace_back(parent, std::move(name));
        std::lock_guard<std::mutex> lock(FLock);
        if (FStopping || !FThread.joinable()) return;
        FQueue.push_back(batch);
        FWork.notify_one();
    }

    void Run(std::vector<TRange> ranges) {
        if (ranges.empty()) return;
        auto batch = std::make_shared<TBatch>();
        batch->Ranges = std::move(ranges);
        std::unique_lock<std::mutex> lock(FLock);
        if (FStopping || !FThread.joinable()) return;
        FQueue.push_back(batch);
        FWork.notify_one();
        FDone.wait_for(lock, kPageInvalidationLimit, [&] { return batch->Done || FStopping; });
    }

private:
    struct TBatch {
        std::vector<TRange> Ranges;
        std::vector<std::pair<uint64_t, std::string>> Entries;
        bool Done = false;
    };

    void Loop() {
        std::unique_lock<std::mutex> lock(FLock);
        for (;;) {
            FWork.wait(lock, [&] { return FStopping || !FQueue.empty(); });
            if (FStopping) break;
            std::shared_ptr<TBatch> batch = FQueue.front();
            FQueue.pop_front();
            lock.unlock();
            for (const TRange& r : batch->Ranges)
                fuse_lowlevel_notify_inval_inode(FSession, fuse_ino_t(r.Ino), off_t(r.Offset), off_t(r.Length));
            for (const auto& [parent, name] : batch->Entries)
                fuse_lowlevel_notify_inval_entry(FSession, fuse_ino_t(parent), name.data(), name.size());
            lock.lock();
            batch->Done = true;
            FDone.notify_all();
        }
        FQueue.clear();
    }

    fuse_session* FSession = nullptr;
    std::thread FThread;
    std::mutex FLock;
    std::condition_variable FWork;
    std::condition_variable FDone;
    std::deque<std::shared_ptr<TBatch>> FQueue;
    bool FStopping = false;
};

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

TDrive* Self(fuse_req_t req) { return static_cast<TDrive*>(fuse_req_userdata(req)); }

void Reply(fuse_req_t req, int error) { fuse_reply_err(req, error); }

// ------------------------------------------------------------------ slots

int32_t TDrive::CallCreate(const std::u16string& path, uint32_t access, uint32_t disposition, uint64_t context) {
    if (!FOps->CreateFile) return kNoSlot;
    TEfsFileInfo info = Info(context, false);
    return FOps->CreateFile(path.c_str(), access, kShareAll, disposition, 0, &info);
}

int32_t TDrive::CallOpenDirectory(const std::u16string& path, uint64_t context) {
    if (!FOps->OpenDirectory) return kNoSlot;
    TEfsFileInfo info = Info(context, true);
    return FOps->OpenDirectory(path.c_str(), &info);
}

int32_t TDrive::CallCreateDirectory(const std::u16string& path) {
    if (!FOps->CreateDirectory) return kNoSlot;
    TEfsFileInfo info = Info(0, true);
    return FOps->CreateDirectory(path.c_str(), &info);
}

int32_t TDrive::CallCleanup(const std::u16string& path, uint64_t context, bool directory, bool deleteOnClose) {
    if (!FOps->Cleanup) return deleteOnClose ? kNoSlot : kEfsSuccess;
    TEfsFileInfo info = Info(context, directory, deleteOnClose);
    return FOps->Cleanup(path.c_str(), &info);
}

int32_t TDrive::CallClose(const std::u16string& path, uint64_t context, bool directory) {
    if (!FOps->CloseFile) return kEfsSuccess;
    TEfsFileInfo info = Info(context, directory);
    return FOps->CloseFile(path.c_str(), &info);
}

int32_t TDrive::CallGetInfo(const std::u16string& path, TEfsFileInformation& out, uint64_t context,
                            bool directory) {
    out = TEfsFileInformation{};
    if (!FOps->GetFileInformation) return kNoSlot;
    TEfsFileInfo info = Info(context, directory);
    return FOps->GetFileInformation(path.c_str(), &out, &info);
}

int32_t TDrive::CallSetEnd(const std::u16string& path, int64_t length, uint64_t context) {
    if (!FOps->SetEndOfFile) return kNoSlot;
    TEfsFileInfo info = Info(context, false);
    return FOps->SetEndOfFile(path.c_str(), length, &info);
}

int32_t TDrive::CallDeleteDirectory(const std::u16string& path) {
    if (!FOps->DeleteDirectory) return kNoSlot;
    TEfsFileInfo info = Info(0, true);
    return FOps->DeleteDirectory(path.c_str(), &info);
}

// ------------------------------------------------------------------ nodes

int TDrive::Resolve(fuse_ino_t ino, std::u16string& path, bool& isDir, bool includeDeleted) {
    std::lock_guard<std::mutex> lock(FLock);
    const TNode* node = FNodes.Find(ino);
    if (!node || !FNodes.PathOf(node, path, includeDeleted)) return ESTALE;
    isDir = node->IsDir;
    return 0;
}

int TDrive::ResolveChild(fuse_ino_t parent, const char* name, std::u16string& path, std::u16string& wide) {
    if (std::strlen(name) > NAME_MAX) return ENAMETOOLONG;
    if (!IsStorableName(name) || !Utf8ToUtf16(name, wide)) return EINVAL;
    std::lock_guard<std::mutex> lock(FLock);
    const TNode* node = FNodes.Find(parent);
    if (!node || !FNodes.PathOf(node, path)) return ESTALE;
    if (!node->IsDir) return ENOTDIR;
    if (path.size() > 1) path += u'\\';
    path += wide;
    return 0;
}

void TDrive::FillStat(struct stat& st, uint64_t number, uint32_t attributes, int64_t access, int64_t write,
                      uint64_t size, uint32_t links) const {
    std::memset(&st, 0, sizeof st);
    st.st_ino = number;
    if (IsDirAttr(attributes)) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | ((attributes & kEfsAttrReadOnly) ? 0444 : 0644);
        st.st_nlink = links;  // 0 for a file whose name was removed while open
    }
    st.st_uid = FUid;
    st.st_gid = FGid;
    st.st_size = off_t(std::min<uint64_t>(size, uint64_t(INT64_MAX)));
    st.st_blocks = blkcnt_t((size + 511) / 512);
    st.st_atim = efs::FileTimeToTimespec(access);
    st.st_mtim = efs::FileTimeToTimespec(write);
    // The container keeps no status-change time: it is the modification
    // time, or the last change of the item's attributes, name or links made
    // through this mount when that is later.
    st.st_ctim = st.st_mtim;
    {
        std::lock_guard<std::mutex> lock(FChangedLock);
        auto it = FChanged.find(number);
        if (it != FChanged.end() && it->second > write) st.st_ctim = efs::FileTimeToTimespec(it->second);
    }
}

void TDrive::ReplyEntry(fuse_req_t req, fuse_ino_t parent, const std::string& name, const std::u16string& wide,
                        const TEfsFileInformation& info) {
    fuse_entry_param entry{};
    uint64_t ino = 0;
    {
        std::lock_guard<std::mutex> lock(FLock);
        TNode* dir = FNodes.Find(parent);
        if (dir && !dir->Deleted) {
            TNode* node = FNodes.Bind(dir, name, wide, IsDirAttr(info.FileAttributes));
            ++node->Lookups;
            FNodes.SetItem(node, info.FileIndex);
            ino = node->Ino;
        }
    }
    if (info.FileIndex) FItemsReported = true;
    if (!ino) return Reply(req, ESTALE);
    entry.ino = ino;
    entry.attr_timeout = kAttrTimeout;
    entry.entry_timeout = kEntryTimeout;
    FillStat(entry.attr, ino, info);
    if (fuse_reply_entry(req, &entry) != 0) Forget(ino, 1);
}

void TDrive::ReplyOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, const std::u16string& path,
                       const fuse_entry_param* entry, std::unique_ptr<THandle> handle) {
    handle->Ino = ino;
    {
        std::lock_guard<std::mutex> lock(FLock);
        TNode* node = FNodes.Find(ino);
        if (node) {
            std::vector<TNode*> aliases;
            FNodes.Aliases(node, aliases);
            handle->Direct = std::any_of(aliases.begin(), aliases.end(), [&](const TNode* other) {
                return other != node && other->OpenCached + other->OpenDirect != 0;
            });
            fi->direct_io = handle->Direct ? 1 : 0;
            // Cached pages are kept only for a node whose item number is
            // known: only then can every change of the item be traced to it.
            fi->keep_cache = (!handle->Direct && node->CacheValid && node->Item) ? 1 : 0;
            node->CacheValid = true;  // kept, or dropped by the kernel now
            ++(handle->Direct ? node->OpenDirect : node->OpenCached);
            node->Handles.push_back(reinterpret_cast<uint64_t>(handle.get()));
        }
        FFiles.insert(handle.get());
    }
    fi->fh = reinterpret_cast<uint64_t>(handle.get());
    const int rc = entry ? fuse_reply_create(req, entry, fi) : fuse_reply_open(req, fi);
    THandle* opened = handle.release();
    if (rc != 0) {
        // The kernel never saw the handle (the request was interrupted).
        CloseSlots(path, fi->fh, false);
        DropHandle(opened);
        if (entry) Forget(ino, 1);
    }
}

void TDrive::DropHandle(THandle* handle) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        FFiles.erase(handle);
        if (TNode* node = FNodes.Find(handle->Ino)) {
            uint32_t& count = handle->Direct ? node->OpenDirect : node->OpenCached;
            if (count) --count;
            auto& open = node->Handles;
            open.erase(std::remove(open.begin(), open.end(), reinterpret_cast<uint64_t>(handle)), open.end());
            FNodes.Release(node);
        }
    }
    delete handle;
}

void TDrive::DropDirHandle(TDirHandle* handle) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        FDirs.erase(handle);
        if (TNode* node = FNodes.Find(handle->Ino)) {
            if (node->OpenDirs) --node->OpenDirs;
            FNodes.Release(node);
        }
    }
    delete handle;
}

void TDrive::CloseLeftHandles() {
    std::vector<THandle*> files;
    std::vector<TDirHandle*> dirs;
    {
        std::lock_guard<std::mutex> lock(FLock);
        files.assign(FFiles.begin(), FFiles.end());
        dirs.assign(FDirs.begin(), FDirs.end());
    }
    std::u16string path;
    bool isDir = false;
    for (THandle* handle : files) {
        // The drive closes what it holds for the handle even without a path.
        if (Resolve(handle->Ino, path, isDir, true) != 0) path.clear();
        CloseSlots(path, reinterpret_cast<uint64_t>(handle), false);
        DropHandle(handle);
    }
    for (TDirHandle* handle : dirs) {
        if (Resolve(handle->Ino, path, isDir, true) == 0) CloseSlots(path, reinterpret_cast<uint64_t>(handle), true);
        DropDirHandle(handle);
    }
}

void TDrive::LearnItem(fuse_ino_t ino, const TEfsFileInformation& info) {
    if (info.FileIndex) FItemsReported = true;
    std::lock_guard<std::mutex> lock(FLock);
    if (TNode* node = FNodes.Find(ino)) FNodes.SetItem(node, info.FileIndex);
}

void TDrive::EnsureItem(fuse_ino_t ino, const std::u16string& path, bool isDir, uint64_t context) {
    if (!FItemsReported) return;
    {
        std::lock_guard<std::mutex> lock(FLock);
        const TNode* node = FNodes.Find(ino);
        if (!node || node->Item) return;
    }
    TEfsFileInformation info;
    if (CallGetInfo(path, info, context, isDir) == 0) LearnItem(ino, info);
}

uint64_t TDrive::ContextFor(fuse_ino_t ino, const fuse_file_info* fi) {
    std::lock_guard<std::mutex> lock(FLock);
    if (fi && FFiles.count(reinterpret_cast<THandle*>(fi->fh))) return fi->fh;
    const TNode* node = FNodes.Find(ino);
    if (node && !node->Handles.empty()) return node->Handles.front();
    return 0;
}

uint64_t TDrive::SizeLimit() {
    uint64_t available = 0, total = 0, free = 0;
    if (!FOps->GetDiskFreeSpace) return uint64_t(INT64_MAX);
    TEfsFileInfo slot = Info(0, false);
    FOps->GetDiskFreeSpace(&available, &total, &free, &slot);
    return total ? total : uint64_t(INT64_MAX);
}

void TDrive::RetireStale(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(FLock);
    if (TNode* node = FNodes.Find(ino)) FNodes.Retire(node, true);
}

// ------------------------------------------------------------------ coherence

void TDrive::InvalidateAttributes(const std::vector<uint64_t>& inos) {
    // Dropping attributes never waits for a request, so it is done here.
    for (uint64_t ino : inos) fuse_lowlevel_notify_inval_inode(FSession, fuse_ino_t(ino), -1, 0);
}

void TDrive::ForEachSpelling(fuse_ino_t ino, const TSpellingVisit& visit) {
    std::vector<uint64_t> others;
    std::vector<TPageInvalidator::TRange> ranges;
    {
        std::lock_guard<std::mutex> lock(FLock);
        TNode* node = FNodes.Find(ino);
        if (!node) return;
        std::vector<TNode*> aliases;
        FNodes.Aliases(node, aliases);
        for (TNode* other : aliases) {
            visit(*other, other == node, ranges);
            if (other != node) others.push_back(other->Ino);
        }
    }
    InvalidateAttributes(others);
    FInvalidator.Run(std::move(ranges));
}

void TDrive::AfterCachedWrite(fuse_ino_t ino) {
    ForEachSpelling(ino, [](TNode& other, bool self, std::vector<TPageInvalidator::TRange>&) {
        if (!self) other.CacheValid = false;
    });
}

void TDrive::AfterDirectWrite(fuse_ino_t ino, int64_t offset, int64_t length) {
    ForEachSpelling(ino, [&](TNode& other, bool, std::vector<TPageInvalidator::TRange>& ranges) {
        other.CacheValid = false;
        if (other.OpenCached) ranges.push_back({other.Ino, offset, length});
    });
}

void TDrive::AfterTruncate(fuse_ino_t ino, int64_t size) {
    // The kernel trims the pages of the node it truncated through itself.
    ForEachSpelling(ino, [&](TNode& other, bool self, std::vector<TPageInvalidator::TRange>& ranges) {
        if (self) return;
        other.CacheValid = false;
        if (other.OpenCached) ranges.push_back({other.Ino, size, 0});
    });
}

void TDrive::AfterAttributeChange(fuse_ino_t ino) {
    ForEachSpelling(ino, [](TNode&, bool, std::vector<TPageInvalidator::TRange>&) {});
}

void TDrive::AfterRemove(fuse_ino_t parent, const std::string& name, uint64_t item) {
    std::vector<uint64_t> gone;
    {
        std::lock_guard<std::mutex> lock(FLock);
        TNode* dir = FNodes.Find(parent);
        if (!dir) return;
        std::vector<TNode*> spellings, sameItem;
        FNodes.Spellings(dir, efs::FoldName(name), spellings);
        FNodes.NodesOfItem(item, sameItem);
        spellings.insert(spellings.end(), sameItem.begin(), sameItem.end());
        std::sort(spellings.begin(), spellings.end());
        spellings.erase(std::unique(spellings.begin(), spellings.end()), spellings.end());
        for (TNode* node : spellings) {
            node->CacheValid = false;
            gone.push_back(node->Ino);
            // Files open through it stay open on the item.
            FNodes.Retire(node, true, node->IsOpen());
        }
    }
    InvalidateAttributes(gone);
}

void TDrive::AfterRename(fuse_ino_t parent, const std::string& name, fuse_ino_t newParent,
                         const std::string& newName, const std::u16string& newWide, bool sameItem,
                         uint64_t sourceItem, uint64_t targetItem) {
    std::vector<uint64_t> gone;
    {
        std::lock_guard<std::mutex> lock(FLock);
        TNode* from = FNodes.Find(parent);
        TNode* to = FNodes.Find(newParent);
        if (!from || !to) return;
        TNode* moved = FNodes.Child(from, name);
        std::vector<TNode*> spellings, byItem;
        auto collect = [&](TNode* dir, const std::string& leaf, uint64_t item) {
            FNodes.Spellings(dir, efs::FoldName(leaf), spellings);
            FNodes.NodesOfItem(item, byItem);
            spellings.insert(spellings.end(), byItem.begin(), byItem.end());
            std::sort(spellings.begin(), spellings.end());
            spellings.erase(std::unique(spellings.begin(), spellings.end()), spellings.end());
        };
        // What stood at the target: another item, now replaced (its
        // spellings are stale), or the item itself under another case (the
        // kernel drops the target's entry; the node still names the item).
        collect(to, newName, sameItem ? 0 : targetItem);
        for (TNode* node : spellings) {
            if (node == moved) continue;
            if (!sameItem) {
                node->CacheValid = false;
                gone.push_back(node->Ino);
                // Files open through it stay open on the replaced item.
                FNodes.Retire(node, true, node->IsOpen());
            } else if (node->Parent == to && node->Name == newName) {
                FNodes.Retire(node, false);
            }
        }
        // The other spellings of the old path name nothing any more; they
        // keep the item's number, so files open through them stay coherent
        // with the moved node.
        if (!sameItem) {
            collect(from, name, sourceItem);
            for (TNode* node : spellings) {
                if (node == moved) continue;
                gone.push_back(node->Ino);
                FNodes.Retire(node, true, true);
            }
        }
        if (moved) FNodes.Move(moved, to, newName, newWide);
    }
    InvalidateAttributes(gone);
}

// ------------------------------------------------------------------ requests

void TDrive::Init(fuse_conn_info* conn) {
    conn->want &= ~unsigned(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_ASYNC_DIO |
                            FUSE_CAP_AUTO_INVAL_DATA | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE |
                            FUSE_CAP_SPLICE_MOVE);
    const unsigned wanted = FUSE_CAP_ASYNC_READ | FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_READDIRPLUS |
                            FUSE_CAP_PARALLEL_DIROPS | FUSE_CAP_EXPLICIT_INVAL_DATA;
    conn->want |= wanted & conn->capable;
    conn->max_write = kMaxTransfer;
    conn->max_readahead = kMaxTransfer;
    conn->max_background = kMaxBackground;
    conn->congestion_threshold = kCongestionThreshold;
    conn->time_gran = kTimeGranularity;
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        FInitDone = true;
    }
    FStateChanged.notify_all();
}

void TDrive::Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    std::u16string path, wide;
    if (int error = ResolveChild(parent, name, path, wide)) return Reply(req, error);
    TEfsFileInformation info;
    if (int32_t rc = CallGetInfo(path, info, 0, false)) return Reply(req, Errno(rc));
    ReplyEntry(req, parent, name, wide, info);
}

void TDrive::Forget(fuse_ino_t ino, uint64_t count) {
    std::lock_guard<std::mutex> lock(FLock);
    if (TNode* node = FNodes.Find(ino)) FNodes.Forget(node, count);
}

void TDrive::Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::u16string path;
    bool isDir = false;
    const uint64_t context = ContextFor(ino, fi);
    if (int error = Resolve(ino, path, isDir, context != 0)) return Reply(req, error);
    TEfsFileInformation info;
    if (int32_t rc = CallGetInfo(path, info, context, isDir)) return Reply(req, Errno(rc));
    if (!context && IsDirAttr(info.FileAttributes) != isDir) {
        // Another kind of item now has this name: this inode is stale.
        RetireStale(ino);
        return Reply(req, ESTALE);
    }
    LearnItem(ino, info);
    struct stat st;
    FillStat(st, ino, info);
    fuse_reply_attr(req, &st, kAttrTimeout);
}

void TDrive::Setattr(fuse_req_t req, fuse_ino_t ino, const struct stat* attr, int toSet, fuse_file_info* fi) {
    std::u16string path;
    bool isDir = false;
    const uint64_t context = ContextFor(ino, fi);
    if (int error = Resolve(ino, path, isDir, context != 0)) return Reply(req, error);
    if ((toSet & FUSE_SET_ATTR_UID) && attr->st_uid != FUid) return Reply(req, EPERM);
    if ((toSet & FUSE_SET_ATTR_GID) && attr->st_gid != FGid) return Reply(req, EPERM);
    int32_t rc;
    EnsureItem(ino, path, isDir, context);
    if (toSet & FUSE_SET_ATTR_SIZE) {
        if (isDir) return Reply(req, EISDIR);
        if (attr->st_size < 0) return Reply(req, EINVAL);
        if (uint64_t(attr->st_size) > SizeLimit()) return Reply(req, EFBIG);
        if ((rc = CallSetEnd(path, attr->st_size, context))) return Reply(req, Errno(rc));
        AfterTruncate(ino, attr->st_size);
    }
    TEfsFileInformation info;
    if (toSet & FUSE_SET_ATTR_MODE) {
        if ((rc = CallGetInfo(path, info, context, isDir))) return Reply(req, Errno(rc));
        // Only the read-only bit follows the mode: no write permission for
        // the owner makes the item read-only.
        uint32_t attributes = info.FileAttributes & ~kEfsAttrReadOnly;
        if (!(attr->st_mode & S_IWUSR)) attributes |= kEfsAttrReadOnly;
        if (isDir) attributes |= kEfsAttrDirectory;
        if (!FOps->SetFileAttributes) return Reply(req, ENOSYS);
        TEfsFileInfo slot = Info(context, isDir);
        if ((rc = FOps->SetFileAttributes(path.c_str(), attributes, &slot))) return Reply(req, Errno(rc));
        AfterAttributeChange(ino);
    }
    const int timeBits = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;
    if (toSet & timeBits) {
        const int64_t now = NowFileTime();
        int64_t access = 0, write = 0;
        const int64_t* accessPtr = nullptr;
        const int64_t* writePtr = nullptr;
        if (toSet & FUSE_SET_ATTR_ATIME_NOW) {
            access = now;
            accessPtr = &access;
        } else if (toSet & FUSE_SET_ATTR_ATIME) {
            access = efs::TimespecToFileTime(attr->st_atim);
            accessPtr = &access;
        }
        if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
            write = now;
            writePtr = &write;
        } else if (toSet & FUSE_SET_ATTR_MTIME) {
            write = efs::TimespecToFileTime(attr->st_mtim);
            writePtr = &write;
        }
        if (!FOps->SetFileTime) return Reply(req, ENOSYS);
        TEfsFileInfo slot = Info(context, isDir);
        if ((rc = FOps->SetFileTime(path.c_str(), nullptr, accessPtr, writePtr, &slot))) return Reply(req, Errno(rc));
        AfterAttributeChange(ino);
    }
    if ((rc = CallGetInfo(path, info, context, isDir))) return Reply(req, Errno(rc));
    LearnItem(ino, info);
    // Every attribute change, an access time alone included, is a status change.
    if (toSet & ~(FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) NoteChange(info.FileIndex ? info.FileIndex : ino);
    struct stat st;
    FillStat(st, ino, info);
    fuse_reply_attr(req, &st, kAttrTimeout);
}

void TDrive::Mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    std::u16string path, wide;
    if (int error = ResolveChild(parent, name, path, wide)) return Reply(req, error);
    if (!S_ISREG(mode)) return Reply(req, EPERM);  // a container holds files and folders only
    if (int32_t rc = CallCreate(path, kGenericRead | kGenericWrite, kEfsCreateNew, 0)) return Reply(req, Errno(rc));
    CloseSlots(path, 0, false);
    TEfsFileInformation info;
    if (int32_t rc = CallGetInfo(path, info, 0, false)) return Reply(req, Errno(rc));
    ReplyEntry(req, parent, name, wide, info);
}

void TDrive::Mkdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    std::u16string path, wide;
    if (int error = ResolveChild(parent, name, path, wide)) return Reply(req, error);
    if (int32_t rc = CallCreateDirectory(path)) return Reply(req, Errno(rc));
    TEfsFileInformation info;
    if (int32_t rc = CallGetInfo(path, info, 0, true)) return Reply(req, Errno(rc));
    ReplyEntry(req, parent, name, wide, info);
}

void TDrive::Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    std::u16string path, wide;
    if (int error = ResolveChild(parent, name, path, wide)) return Reply(req, error);
    TEfsFileInformation info;
    if (int32_t rc = CallGetInfo(path, info, 0, false)) return Reply(req, Errno(rc));
    if (IsDirAttr(info.FileAttributes)) return Reply(req, EISDIR);
    if (!FOps->DeleteFile) return Reply(req, ENOSYS);
    TEfsFileInfo slot = Info(0, false);
    if (int32_t rc = FOps->DeleteFile(path.c_str(), &slot)) return Reply(req, Errno(rc));
    if (int32_t rc = CallCleanup(path, 0, false, true)) return Reply(req, Errno(rc));
    NoteChange(info.FileIndex);  // its link count fell
    AfterRemove(parent, name, info.FileIndex);
    Reply(req, 0);
}

void TDrive::Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    std::u16string path, wide;
    if (int error = ResolveChild(parent, name, path, wide)) return Reply(req, error);
    int32_t rc = CallDeleteDirectory(path);
    if (rc == kEfsAccessDenied) {
        // Refused: tell a missing item and a file from a real refusal.
        TEfsFileInformation info;
        if (int32_t found = CallGetInfo(path, info, 0, true)) return Reply(req, Errno(found));
        return Reply(req, IsDirAttr(info.FileAttributes) ? EACCES : ENOTDIR);
    }
    if (rc) return Reply(req, Errno(rc));
    TEfsFileInformation info;
    const uint64_t item = CallGetInfo(path, info, 0, true) == 0 ? info.FileIndex : 0;
    if ((rc = CallCleanup(path, 0, true, true))) {
        // Something may have been created in it since the check.
        const int32_t again = CallDeleteDirectory(path);
        const bool notEmpty = again == kEfsDirectoryNotEmpty || again == kEfsNotEmpty;
        return Reply(req, notEmpty ? ENOTEMPTY : Errno(rc));
    }
    AfterRemove(parent, name, item);
    Reply(req, 0);
}

void TDrive::Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                    unsigned flags) {
    if (flags & ~unsigned(RENAME_NOREPLACE)) return Reply(req, EINVAL);  // exchange, whiteout
    std::u16string from, to, fromWide, toWide;
    if (int error = ResolveChild(parent, name, from, fromWide)) return Reply(req, error);
    // "mv docs Docs": the target spelling names the same folder, so mv
    // takes it for an existing folder and asks to move "docs" into it as
    // "Docs/docs", a folder into itself, which no drive can do. Taken as what
    // it means: the folder takes the spelling it was named by ("Docs"). The
    // kernel then believes the folder lives at "Docs/docs"; that entry is
    // dropped once the rename is answered.
    std::string spelledAs;
    fuse_ino_t bogusParent = 0;
    const std::string bogusName = newName;
    {
        std::lock_guard<std::mutex> lock(FLock);
        const TNode* target = FNodes.Find(newParent);
        if (target && target->IsDir && !target->Deleted && target->Parent && target->Parent->Ino == parent &&
            target->Folded == efs::FoldName(name) && efs::FoldName(newName) == target->Folded &&
            target->Name != name) {
            spelledAs = target->Name;
            bogusParent = newParent;
        }
    }
    if (bogusParent) {
        newParent = parent;
        newName = spelledAs.c_str();
    }
    if (int error = ResolveChild(newParent, newName, to, toWide)) return Reply(req, error);
    const std::string fromFolded = FoldedPath(from);
    const std::string toFolded = FoldedPath(to);
    // A folder cannot move into its own subtree.
    if (toFolded.size() > fromFolded.size() && toFolded.compare(0, fromFolded.size(), fromFolded) == 0 &&
        toFolded[fromFolded.size()] == '\\')
        return Reply(req, EINVAL);

    TEfsFileInformation source, target;
    if (int32_t rc = CallGetInfo(from, source, 0, false)) return Reply(req, Errno(rc));
    const int32_t targetRc = CallGetInfo(to, target, 0, false);
    if (targetRc != 0 && Errno(targetRc) != ENOENT) return Reply(req, Errno(targetRc));
    const bool targetExists = targetRc == 0;
    const bool sameItem = targetExists && ((source.FileIndex && target.FileIndex)
                                               ? source.FileIndex == target.FileIndex
                                               : fromFolded == toFolded);
    const bool replace = !(flags & RENAME_NOREPLACE);
    const bool sourceDir = IsDirAttr(source.FileAttributes);

    if (targetExists && !sameItem && replace && sourceDir && IsDirAttr(target.FileAttributes)) {
        // A folder replaces an empty folder: the target goes first, the way
        // rmdir removes it.
        int32_t rc = CallDeleteDirectory(to);
        if (rc) return Reply(req, Errno(rc));
        if ((rc = CallCleanup(to, 0, true, true))) {
            const int32_t again = CallDeleteDirectory(to);
            const bool notEmpty = again == kEfsDirectoryNotEmpty || again == kEfsNotEmpty;
            return Reply(req, notEmpty ? ENOTEMPTY : Errno(rc));
        }
        AfterRemove(newParent, newName, target.FileIndex);
    }

    if (!FOps->MoveFile) return Reply(req, ENOSYS);
    TEfsFileInfo slot = Info(0, sourceDir);
    const int32_t rc = FOps->MoveFile(from.c_str(), to.c_str(), replace ? 1 : 0, &slot);
    // The move callback answers a file moved onto a folder with "access
    // denied".
    if (rc == kEfsAccessDenied) return Reply(req, EISDIR);
    if (rc) return Reply(req, Errno(rc));
    NoteChange(source.FileIndex);
    if (targetExists && !sameItem) NoteChange(target.FileIndex);
    AfterRename(parent, name, newParent, newName, toWide, sameItem, source.FileIndex,
                targetExists ? target.FileIndex : 0);
    Reply(req, 0);
    if (bogusParent) FInvalidator.PostEntry(bogusParent, bogusName);
}

void TDrive::Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::u16string path;
    bool isDir = false;
    if (int error = Resolve(ino, path, isDir)) return Reply(req, error);
    if (isDir) return Reply(req, EISDIR);
    EnsureItem(ino, path, false, 0);
    // The handle is the open's context from here on: the drive may keep the
    // file open under it until the close callback.
    auto handle = std::make_unique<THandle>();
    const uint64_t context = reinterpret_cast<uint64_t>(handle.get());
    if (int32_t rc = CallCreate(path, AccessOf(fi->flags), kEfsOpenExisting, context)) return Reply(req, Errno(rc));
    if (fi->flags & O_TRUNC) {
        if (int32_t rc = CallSetEnd(path, 0, context)) {
            CloseSlots(path, context, false);
            return Reply(req, Errno(rc));
        }
        AfterTruncate(ino, 0);
    }
    ReplyOpen(req, ino, fi, path, nullptr, std::move(handle));
}

void TDrive::Create(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_file_info* fi) {
    std::u16string path, wide;
    if (int error = ResolveChild(parent, name, path, wide)) return Reply(req, error);
    const uint32_t disposition = (fi->flags & O_EXCL) ? kEfsCreateNew : kEfsOpenAlways;
    auto handle = std::make_unique<THandle>();
    const uint64_t context = reinterpret_cast<uint64_t>(handle.get());
    TEfsFileInformation info;
    if (int32_t rc = CallCreate(path, AccessOf(fi->flags), disposition, context)) {
        // A folder of that name cannot be opened as a file.
        if (rc == kEfsAccessDenied && CallGetInfo(path, info, 0, true) == 0 && IsDirAttr(info.FileAttributes))
            return Reply(req, EISDIR);
        return Reply(req, Errno(rc));
    }
    int32_t rc = CallGetInfo(path, info, context, false);
    if (rc == 0 && IsDirAttr(info.FileAttributes)) rc = kEfsAccessDenied;
    bool truncated = false;
    if (rc == 0 && (fi->flags & O_TRUNC) && SizeOf(info.FileSizeHigh, info.FileSizeLow) != 0) {
        // Opened an existing file after all (it appeared meanwhile).
        rc = CallSetEnd(path, 0, context);
        info.FileSizeHigh = info.FileSizeLow = 0;
        truncated = true;
    }
    if (rc) {
        CloseSlots(path, context, false);
        return Reply(req, rc == kEfsAccessDenied ? EISDIR : Errno(rc));
    }
    fuse_entry_param entry{};
    {
        std::lock_guard<std::mutex> lock(FLock);
        TNode* dir = FNodes.Find(parent);
        if (dir && !dir->Deleted) {
            TNode* node = FNodes.Bind(dir, name, wide, false);
            ++node->Lookups;
            FNodes.SetItem(node, info.FileIndex);
            entry.ino = node->Ino;
        }
    }
    if (info.FileIndex) FItemsReported = true;
    if (!entry.ino) {
        CloseSlots(path, context, false);
        return Reply(req, ESTALE);
    }
    if (truncated) AfterTruncate(entry.ino, 0);
    entry.attr_timeout = kAttrTimeout;
    entry.entry_timeout = kEntryTimeout;
    FillStat(entry.attr, entry.ino, info);
    ReplyOpen(req, entry.ino, fi, path, &entry, std::move(handle));
}

void TDrive::Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    // The open file is the request's context; the path (even a stale one)
    // is only for drives that go by name.
    std::u16string path;
    bool isDir = false;
    if (Resolve(ino, path, isDir, true) != 0) path.clear();
    if (!FOps->ReadFile) return Reply(req, ENOSYS);
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    TEfsFileInfo slot = Info(fi->fh, false);
    size_t done = 0;
    int32_t rc = 0;
    // The callback may transfer less than asked; it is asked again for the
    // rest until it reports the end of the file (nothing read) or fails.
    while (done < size) {
        uint32_t count = 0;
        const uint32_t want = uint32_t(std::min<size_t>(size - done, UINT32_MAX));
        rc = FOps->ReadFile(path.c_str(), buffer.data() + done, want, &count, int64_t(offset) + int64_t(done), &slot);
        done += std::min<size_t>(count, want);
        if (rc != 0 || count == 0) break;
    }
    if (rc != 0 && done == 0) return Reply(req, Errno(rc));
    fuse_reply_buf(req, buffer.data(), done);
}

void TDrive::Write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset,
                   fuse_file_info* fi) {
    std::u16string path;
    bool isDir = false;
    if (Resolve(ino, path, isDir, true) != 0) path.clear();
    if (!FOps->WriteFile) return Reply(req, ENOSYS);
    TEfsFileInfo slot = Info(fi->fh, false);
    size_t done = 0;
    int32_t rc = 0;
    while (done < size) {
        uint32_t count = 0;
        const uint32_t want = uint32_t(std::min<size_t>(size - done, UINT32_MAX));
        rc = FOps->WriteFile(path.c_str(), data + done, want, &count, int64_t(offset) + int64_t(done), &slot);
        done += std::min<size_t>(count, want);
        if (rc != 0) break;
        if (count == 0) {
            rc = kEfsGenericFailure;  // no progress and no reason
            break;
        }
    }
    if (done != 0) {
        const auto* handle = reinterpret_cast<const THandle*>(fi->fh);
        if (handle && handle->Direct)
            AfterDirectWrite(ino, offset, int64_t(done));
        else
            AfterCachedWrite(ino);
    }
    // A write cut short reports what was written; the next one meets the
    // failure.
    if (done == 0 && rc != 0) return Reply(req, Errno(rc));
    fuse_reply_write(req, done);
}

void TDrive::Fsync(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::u16string path;
    bool isDir = false;
    if (Resolve(ino, path, isDir, true) != 0) path.clear();
    if (!FOps->FlushFileBuffers) return Reply(req, ENOSYS);
    TEfsFileInfo slot = Info(fi ? fi->fh : 0, isDir);
    Reply(req, Errno(FOps->FlushFileBuffers(path.c_str(), &slot)));
}

void TDrive::Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<THandle*>(fi->fh);
    std::u16string path;
    bool isDir = false;
    if (Resolve(ino, path, isDir, true) != 0) path.clear();
    CloseSlots(path, fi->fh, false);
    if (handle) DropHandle(handle);
    Reply(req, 0);
}

void TDrive::Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::u16string path;
    bool isDir = false;
    if (int error = Resolve(ino, path, isDir)) return Reply(req, error);
    if (!isDir) return Reply(req, ENOTDIR);
    if (int32_t rc = CallOpenDirectory(path, 0)) {
        TEfsFileInformation info;
        if (int32_t found = CallGetInfo(path, info, 0, true)) return Reply(req, Errno(found));
        return Reply(req, IsDirAttr(info.FileAttributes) ? Errno(rc) : ENOTDIR);
    }
    auto handle = std::make_unique<TDirHandle>();
    handle->Ino = ino;
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (TNode* node = FNodes.Find(ino)) ++node->OpenDirs;
        FDirs.insert(handle.get());
    }
    fi->fh = reinterpret_cast<uint64_t>(handle.release());
    if (fuse_reply_open(req, fi) != 0) {
        CloseSlots(path, fi->fh, true);
        DropDirHandle(reinterpret_cast<TDirHandle*>(fi->fh));
    }
}

void TDrive::Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
    auto* handle = reinterpret_cast<TDirHandle*>(fi->fh);
    if (!handle) return Reply(req, EBADF);
    if (offset < 0) return Reply(req, EINVAL);
    if (offset == 0 || !handle->Loaded) {
        std::u16string path;
        bool isDir = false;
        if (int error = Resolve(ino, path, isDir)) return Reply(req, error);
        if (!FOps->FindFiles) return Reply(req, ENOSYS);
        std::vector<TDirEntry> entries;
        TEfsFileInfo slot = Info(reinterpret_cast<uint64_t>(&entries), true);
        if (int32_t rc = FOps->FindFiles(path.c_str(), CollectEntry, &slot)) return Reply(req, Errno(rc));
        handle->Entries = std::move(entries);
        handle->Loaded = true;
    }

    std::vector<char> buffer(size);
    size_t used = 0;
    std::vector<uint64_t> counted;  // nodes whose lookup count this reply raises
    {
        std::lock_guard<std::mutex> lock(FLock);
        TNode* dir = FNodes.Find(ino);
        if (!dir) return Reply(req, ESTALE);
        const size_t total = handle->Entries.size() + 2;
        for (size_t i = size_t(offset); i < total; ++i) {
            fuse_entry_param entry{};
            TNode* node = nullptr;
            const char* name;
            if (i < 2) {
                name = i == 0 ? "." : "..";
                entry.attr.st_mode = S_IFDIR;
                const TNode* shown = (i == 1 && dir->Parent) ? dir->Parent : dir;
                entry.attr.st_ino = shown->Item ? shown->Item : shown->Ino;
            } else {
                const TDirEntry& e = handle->Entries[i - 2];
                name = e.Name.c_str();
                uint64_t number = 0;
                if (plus && e.Valid) {
                    node = FNodes.Bind(dir, e.Name, e.Wide, IsDirAttr(e.Attributes));
                    number = node->Ino;
                    entry.ino = node->Ino;
                    entry.attr_timeout = kAttrTimeout;
                    entry.entry_timeout = kEntryTimeout;
                } else {
                    const TNode* known = e.Valid ? FNodes.Child(dir, e.Name) : nullptr;
                    number = known ? known->Ino : FNodes.SpareIno();
                }
                FillStat(entry.attr, e.FileIndex ? e.FileIndex : number, e.Attributes, e.LastAccessTime,
                         e.LastWriteTime, e.Size);
            }
            const size_t room = size - used;
            const size_t need = plus ? fuse_add_direntry_plus(req, buffer.data() + used, room, name, &entry, off_t(i + 1))
                                     : fuse_add_direntry(req, buffer.data() + used, room, name, &entry.attr, off_t(i + 1));
            if (need > room) {
                if (node) FNodes.Release(node);
                break;
            }
            used += need;
            if (node) {
                ++node->Lookups;
                counted.push_back(node->Ino);
            }
        }
    }
    if (fuse_reply_buf(req, buffer.data(), used) != 0)
        for (uint64_t n : counted) Forget(n, 1);
}

void TDrive::Releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<TDirHandle*>(fi->fh);
    std::u16string path;
    bool isDir = false;
    if (Resolve(ino, path, isDir, true) == 0) CloseSlots(path, fi->fh, true);
    if (handle) DropDirHandle(handle);
    Reply(req, 0);
}

void TDrive::Statfs(fuse_req_t req) {
    if (!FOps->GetDiskFreeSpace) return Reply(req, ENOSYS);
    uint64_t available = 0, total = 0, free = 0;
    TEfsFileInfo slot = Info(0, false);
    const int32_t rc = FOps->GetDiskFreeSpace(&available, &total, &free, &slot);
    // The callback reports what it could find even when part of it failed.
    if (rc != 0 && total == 0) return Reply(req, Errno(rc));
    unsigned long nameMax = 255;
    if (FOps->GetVolumeInformation) {
        char16_t volume[261] = {};
        char16_t fileSystem[33] = {};
        uint32_t serial = 0, longest = 0, flags = 0;
        TEfsFileInfo info = Info(0, false);
        if (FOps->GetVolumeInformation(volume, 260, &serial, &longest, &flags, fileSystem, 32, &info) == 0 &&
            longest != 0)
            nameMax = std::min<unsigned long>(nameMax, longest);
    }
    struct statvfs sv;
    std::memset(&sv, 0, sizeof sv);
    sv.f_bsize = kBlockSize;
    sv.f_frsize = kBlockSize;
    sv.f_blocks = fsblkcnt_t(total / kBlockSize);
    sv.f_bfree = fsblkcnt_t(free / kBlockSize);
    sv.f_bavail = fsblkcnt_t(available / kBlockSize);
    sv.f_namemax = nameMax;
    fuse_reply_statfs(req, &sv);
}

// ------------------------------------------------------------------ session

int TDrive::PrepareMountPoint() const {
    struct stat st;
    // A leftover of a drive process that died is detached first (only a
    // dead connection, never a live mount).
    DetachDeadMount(FMountPoint);
    if (::stat(FMountPoint.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno;
        std::error_code ec;
        std::filesystem::create_directories(FMountPoint, ec);
        if (ec) return ec.value() > 0 ? ec.value() : EIO;
        if (::stat(FMountPoint.c_str(), &st) != 0) return errno;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    char real[PATH_MAX];
    const std::string resolved = ::realpath(FMountPoint.c_str(), real) ? std::string(real) : FMountPoint;
    for (const std::string& mounted : MountedPaths())
        if (mounted == resolved) return EBUSY;
    // A drive never hides what a folder holds.
    DIR* dir = ::opendir(FMountPoint.c_str());
    if (!dir) return errno;
    int error = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            error = ENOTEMPTY;
            break;
        }
    }
    ::closedir(dir);
    return error;
}

std::string TDrive::VolumeName() {
    if (!FOps->GetVolumeInformation) return {};
    char16_t volume[261] = {};
    char16_t fileSystem[33] = {};
    uint32_t serial = 0, longest = 0, flags = 0;
    TEfsFileInfo info = Info(0, false);
    if (FOps->GetVolumeInformation(volume, 260, &serial, &longest, &flags, fileSystem, 32, &info) != 0) return {};
    size_t length = 0;
    while (length < 260 && volume[length]) ++length;
    return WideToUtf8(std::u16string_view(volume, length));
}

void TDrive::WidenReadahead() const {
    // The kernel starts every FUSE mount with its default readahead window
    // (128 KiB), whatever max_readahead says; a process allowed to (root)
    // widens it to one full request. Elsewhere this quietly does nothing.
    struct stat st;
    if (::stat(FMountPoint.c_str(), &st) != 0) return;
    const std::string path = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string value = std::to_string(kMaxTransfer / 1024);
    if (::write(fd, value.data(), value.size()) < 0) {
        // Not allowed: the default window stays.
    }
    ::close(fd);
}

void TDrive::MarkEnded() {
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        FEnded = true;
    }
    FStateChanged.notify_all();
}

void TDrive::Worker() {
    fuse_buf buf{};
    for (;;) {
        int res;
        {
            // One worker at a time waits on the device and reads a request;
            // it lets the next one wait before working on its request.
            std::unique_lock<std::mutex> lock(FReadLock);
            if (FStopping) break;
            pollfd fds[2] = {{FDeviceFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                MarkEnded();
                break;
            }
            if (fds[1].revents) break;
            if (!fds[0].revents) continue;
            res = fuse_session_receive_buf(FSession, &buf);
        }
        if (res == -EAGAIN || res == -EINTR) continue;
        if (res <= 0) {
            // 0: the kernel ended the connection (unmounted from outside).
            MarkEnded();
            break;
        }
        fuse_session_process_buf(FSession, &buf);
    }
    std::free(buf.mem);
}

void TDrive::Shutdown() {
    // The invalidator may wait for a request a worker still has to answer,
    // so it stops first.
    FInvalidator.Stop();
    FStopping = true;
    const uint64_t one = 1;
    if (::write(FWakeFd, &one, sizeof one) < 0) {
        // An eventfd written once cannot be full; the workers wake either way.
    }
    for (std::thread& worker : FWorkers) worker.join();
    FWorkers.clear();
    // Closes the device, which ends the connection even while the mount is
    // busy (requests still queued fail), and detaches the mount.
    fuse_session_unmount(FSession);
    fuse_session_destroy(FSession);
    FSession = nullptr;
    ::close(FWakeFd);
    FWakeFd = -1;
    CloseLeftHandles();
    if (FOps->Unmount) {
        TEfsFileInfo info = Info(0, false);
        FOps->Unmount(&info);
    }
}

void OpInit(void* userdata, fuse_conn_info* conn) { static_cast<TDrive*>(userdata)->Init(conn); }

template <class TBody>
void Guard(fuse_req_t req, TBody&& body) {
    try {
        body(Self(req));
    } catch (...) {
        fuse_reply_err(req, EIO);
    }
}

fuse_lowlevel_ops MakeOperations() {
    fuse_lowlevel_ops ops;
    std::memset(&ops, 0, sizeof ops);
    ops.init = OpInit;
    ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
        Guard(req, [&](TDrive* d) { d->Lookup(req, parent, name); });
    };
    ops.forget = [](fuse_req_t req, fuse_ino_t ino, uint64_t count) {
        try {
            Self(req)->Forget(ino, count);
        } catch (...) {
        }
        fuse_reply_none(req);
    };
    ops.forget_multi = [](fuse_req_t req, size_t count, fuse_forget_data* forgets) {
        try {
            for (size_t i = 0; i < count; ++i) Self(req)->Forget(forgets[i].ino, forgets[i].nlookup);
        } catch (...) {
        }
        fuse_reply_none(req);
    };
    ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Getattr(req, ino, fi); });
    };
    ops.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Setattr(req, ino, attr, toSet, fi); });
    };
    ops.mknod = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
        Guard(req, [&](TDrive* d) { d->Mknod(req, parent, name, mode); });
    };
    ops.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
        Guard(req, [&](TDrive* d) { d->Mkdir(req, parent, name); });
    };
    ops.unlink = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
        Guard(req, [&](TDrive* d) { d->Unlink(req, parent, name); });
    };
    ops.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
        Guard(req, [&](TDrive* d) { d->Rmdir(req, parent, name); });
    };
    ops.symlink = [](fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); };
    ops.link = [](fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); };
    ops.rename = [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                    unsigned flags) {
        Guard(req, [&](TDrive* d) { d->Rename(req, parent, name, newParent, newName, flags); });
    };
    ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Open(req, ino, fi); });
    };
    ops.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Create(req, parent, name, fi); });
    };
    ops.read = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Read(req, ino, size, offset, fi); });
    };
    ops.write = [](fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Write(req, ino, buf, size, offset, fi); });
    };
    ops.fsync = [](fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Fsync(req, ino, fi); });
    };
    ops.release = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Release(req, ino, fi); });
    };
    ops.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Opendir(req, ino, fi); });
    };
    ops.readdir = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Readdir(req, ino, size, offset, fi, false); });
    };
    ops.readdirplus = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Readdir(req, ino, size, offset, fi, true); });
    };
    ops.releasedir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
        Guard(req, [&](TDrive* d) { d->Releasedir(req, ino, fi); });
    };
    ops.statfs = [](fuse_req_t req, fuse_ino_t) { Guard(req, [&](TDrive* d) { d->Statfs(req); }); };
    return ops;
}

int TDrive::Run() {
    if (FOptions->MountPoint && *FOptions->MountPoint) {
        FMountPoint = FOptions->MountPoint;
    } else {
        if (FOptions->DriveLetter == 0) return Report(EINVAL);
        FMountPoint = MountPointFor(WideToUtf8(std::u16string(1, FOptions->DriveLetter)));
    }
    if (int error = PrepareMountPoint()) return Report(error);

    // The volume name becomes the file-system name "df" and "mount" show.
    // Without allow_other only the mounting user reaches the drive;
    // default_permissions lets the kernel apply the modes shown (a
    // read-only file cannot be opened for writing).
    std::string volume = VolumeName();
    if (volume.empty()) volume = "qdisk";
    std::string mountOptions = "fsname=" + efs::EscapeOptionValue(volume) + ",subtype=qdisk,default_permissions";
    const std::string accessTimes = FOptions->AccessTimes ? FOptions->AccessTimes : "relatime";
    if (accessTimes != "noatime" && accessTimes != "relatime" && accessTimes != "strictatime") return Report(EINVAL);
    // The kernel mounts with relatime unless told otherwise; the drive keeps
    // the access times itself, the kernel only needs to know when it should
    // not ask for them again after a read.
    if (accessTimes == "noatime") mountOptions += ",noatime";
    const char* argv[] = {"qdisk", "-o", mountOptions.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    const fuse_lowlevel_ops ops = MakeOperations();
    FSession = fuse_session_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (!FSession) return Report(EINVAL);
    errno = 0;
    if (fuse_session_mount(FSession, FMountPoint.c_str()) != 0) {
        const int error = errno > 0 ? errno : EIO;
        fuse_session_destroy(FSession);
        FSession = nullptr;
        return Report(error);
    }
    FDeviceFd = fuse_session_fd(FSession);
    const int flags = ::fcntl(FDeviceFd, F_GETFL);
    FWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (flags < 0 || ::fcntl(FDeviceFd, F_SETFL, flags | O_NONBLOCK) != 0 || FWakeFd < 0) {
        const int error = errno > 0 ? errno : EIO;
        fuse_session_unmount(FSession);
        fuse_session_destroy(FSession);
        FSession = nullptr;
        if (FWakeFd >= 0) ::close(FWakeFd);
        return Report(error);
    }

    FInvalidator.Start(FSession);
    const int threads = std::clamp<int>(FOptions->ThreadCount, 1, kMaxThreads);
    for (int i = 0; i < threads; ++i) FWorkers.emplace_back([this] { Worker(); });

    // Ready once the kernel's first request has been answered.
    bool ready;
    {
        std::unique_lock<std::mutex> lock(FStateLock);
        FStateChanged.wait_for(lock, kInitLimit, [&] { return FInitDone || FEnded; });
        ready = FInitDone && !FEnded;
    }
    if (!ready) {
        Shutdown();
        return Report(EIO);
    }
    WidenReadahead();
    Report(0);

    {
        std::unique_lock<std::mutex> lock(FStateLock);
        while (!FEnded && FOptions->StopRequest.load() == 0) FStateChanged.wait_for(lock, kStopPoll);
    }
    Shutdown();
    return 0;
}

}  // namespace

int EfsMain(TEfsOptions* options, TEfsOperations* operations) {
    if (!options) return EINVAL;
    if (!operations) {
        if (options->OnMountResult) options->OnMountResult(options, EINVAL);
        return EINVAL;
    }
    TDrive drive(options, operations);
    return drive.Run();
}

}  // namespace qd
