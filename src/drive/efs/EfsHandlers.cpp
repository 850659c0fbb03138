// The request handlers of the drive and the callback slots they call.
// Invariants: a handler answers its request exactly once; the node table is
// only used under FLock and no callback is called with it held; requests on
// an open file pass that file's handle as the callback context (the drive
// keeps the file open under it), and its path only for drives that go by
// name, so a stale path never fails such a request.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "container/NameRule.h"
#include "drive/efs/EfsDrive.h"
#include "platform/Time.h"

namespace qd::efs {

// The fill routine handed to the list-directory callback; the request's
// Context carries the list being filled.
int32_t CollectEntry(const TEfsFindData* data, TEfsFileInfo* info) {
    // A nonzero return reports failure to whoever runs the fill routine. A missing Context means
    // there is no list to fill, so nothing is done.
    if (!data || !info || !info->Context) return 1;
    try {
        // Readdir sets Context to the address of its local entry vector, which lives only for the
        // duration of that FindFiles call.
        auto* sink = reinterpret_cast<std::vector<TDirEntry>*>(info->Context);
        size_t length = 0;
        while (length < std::size(data->FileName) && data->FileName[length]) ++length;
        const std::u16string_view wide(data->FileName, length);
        // Readdir produces "." and ".." itself at offsets 0 and 1, so the drive's own copies, and
        // any empty name, are dropped here.
        if (wide.empty() || wide == u"." || wide == u"..") return 0;
        TDirEntry entry;
        entry.Wide = std::u16string(wide);
        entry.Name = WideToUtf8(wide);
        // A name holding '/' would not be a single path component on this side, so the entry is
        // left out of the listing altogether.
        if (entry.Name.find('/') != std::string::npos) return 0;  // cannot be shown at all
        std::u16string back;
        // An entry is Valid only if its UTF-8 form is storable and converts back to exactly the
        // same UTF-16. Readdir binds nodes only for Valid entries; the others are listed with a
        // spare inode number.
        entry.Valid = IsStorableName(entry.Name) && Utf8ToUtf16(entry.Name, back) && back == wide;
        entry.Attributes = data->FileAttributes;
        entry.LastAccessTime = data->LastAccessTime;
        entry.LastWriteTime = data->LastWriteTime;
        // The 64-bit size is built from the high and low halves the drive reports.
        entry.Size = SizeOf(data->FileSizeHigh, data->FileSizeLow);
        entry.FileIndex = data->FileIndex;
        sink->push_back(std::move(entry));
        return 0;
    } catch (...) {
        return 1;
    }
}

// ------------------------------------------------------------------ slots

int32_t TDrive::CallCreate(const std::u16string& path, uint32_t access, uint32_t disposition, uint64_t context) {
    // When the drive has no such callback, kNoSlot is returned, and callers turn it into an errno
    // through Errno.
    if (!FOps->CreateFile) return kNoSlot;
    // Context 0 means a path-only call; a nonzero context is the address of an open THandle.
    TEfsFileInfo info = Info(context, false);
    // The file is always opened with full sharing and no extra attributes; only access and
    // disposition vary between callers.
    return FOps->CreateFile(path.c_str(), access, kShareAll, disposition, 0, &info);
}

// Every caller in this file passes context 0, so directory opens are always path-only calls.
int32_t TDrive::CallOpenDirectory(const std::u16string& path, uint64_t context) {
    if (!FOps->OpenDirectory) return kNoSlot;
    TEfsFileInfo info = Info(context, true);
    return FOps->OpenDirectory(path.c_str(), &info);
}

// Creation carries no context: the new folder is not kept open by this call.
int32_t TDrive::CallCreateDirectory(const std::u16string& path) {
    if (!FOps->CreateDirectory) return kNoSlot;
    TEfsFileInfo info = Info(0, true);
    return FOps->CreateDirectory(path.c_str(), &info);
}

int32_t TDrive::CallCleanup(const std::u16string& path, uint64_t context, bool directory, bool deleteOnClose) {
    // Without a cleanup callback there is nowhere to carry out delete-on-close. A plain cleanup
    // therefore succeeds, but a requested deletion reports kNoSlot, which fails Unlink and Rmdir.
    if (!FOps->Cleanup) return deleteOnClose ? kNoSlot : kEfsSuccess;
    TEfsFileInfo info = Info(context, directory, deleteOnClose);
    return FOps->Cleanup(path.c_str(), &info);
}

int32_t TDrive::CallClose(const std::u16string& path, uint64_t context, bool directory) {
    // A drive without a close callback needs nothing released, so the close counts as done.
    if (!FOps->CloseFile) return kEfsSuccess;
    TEfsFileInfo info = Info(context, directory);
    return FOps->CloseFile(path.c_str(), &info);
}

int32_t TDrive::CallGetInfo(const std::u16string& path, TEfsFileInformation& out, uint64_t context,
                            bool directory) {
    // out is cleared first, so a caller that reads it after a failure sees zeros rather than stale
    // data.
    out = TEfsFileInformation{};
    if (!FOps->GetFileInformation) return kNoSlot;
    TEfsFileInfo info = Info(context, directory);
    return FOps->GetFileInformation(path.c_str(), &out, &info);
}

// length comes straight from Setattr, Open or Create; Setattr has already rejected negative sizes
// and sizes above SizeLimit.
int32_t TDrive::CallSetEnd(const std::u16string& path, int64_t length, uint64_t context) {
    if (!FOps->SetEndOfFile) return kNoSlot;
    TEfsFileInfo info = Info(context, false);
    return FOps->SetEndOfFile(path.c_str(), length, &info);
}

// Deletion is only requested here; Rmdir and Rename finish it with a delete-on-close cleanup.
int32_t TDrive::CallDeleteDirectory(const std::u16string& path) {
    if (!FOps->DeleteDirectory) return kNoSlot;
    TEfsFileInfo info = Info(0, true);
    return FOps->DeleteDirectory(path.c_str(), &info);
}

// ------------------------------------------------------------------ nodes

int TDrive::Resolve(fuse_ino_t ino, std::u16string& path, bool& isDir, bool includeDeleted) {
    // The path is built from the node table, so FLock is held only for the lookup and released
    // before any callback runs.
    std::lock_guard<std::mutex> lock(FLock);
    const TNode* node = FNodes.Find(ino);
    // With includeDeleted set, a node whose name has been removed can still give a path, so
    // requests on an open file keep working after unlink or rmdir.
    if (!node || !FNodes.PathOf(node, path, includeDeleted)) return ESTALE;
    isDir = node->IsDir;
    return 0;
}

int TDrive::ResolveChild(fuse_ino_t parent, const char* name, std::u16string& path, std::u16string& wide) {
    // The limit applies to the UTF-8 byte length, before conversion to UTF-16.
    if (std::strlen(name) > NAME_MAX) return ENAMETOOLONG;
    // Names the container cannot store, or that fail to convert, are refused before the node table
    // is touched.
    if (!IsStorableName(name) || !Utf8ToUtf16(name, wide)) return EINVAL;
    std::lock_guard<std::mutex> lock(FLock);
    const TNode* node = FNodes.Find(parent);
    if (!node || !FNodes.PathOf(node, path)) return ESTALE;
    // A parent that has turned out to be a file gives ENOTDIR, even though its path resolved.
    if (!node->IsDir) return ENOTDIR;
    // A backslash is added only after a parent path longer than one character. For example, "\a"
    // and "b" give "\a\b".
    if (path.size() > 1) path += u'\\';
    path += wide;
    return 0;
}

// Builds the stat reply from drive attributes. number becomes st_ino and is also the key looked up
// in FChanged.
void TDrive::FillStat(struct stat& st, uint64_t number, uint32_t attributes, int64_t access, int64_t write,
                      uint64_t size, uint32_t links) const {
    // Zeroing covers every field not set below, such as st_rdev and st_blksize.
    std::memset(&st, 0, sizeof st);
    st.st_ino = number;
    if (IsDirAttr(attributes)) {
        // Folders always show mode 0755 and a link count of 2, whatever links value is passed in.
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        // The read-only attribute is the only permission information there is: set, it gives 0444;
        // clear, it gives 0644.
        st.st_mode = S_IFREG | ((attributes & kEfsAttrReadOnly) ? 0444 : 0644);
        st.st_nlink = links;  // 0 for a file whose name was removed while open
    }
    st.st_uid = FUid;
    st.st_gid = FGid;
    // off_t is signed, so a size above INT64_MAX is clamped rather than wrapping negative.
    st.st_size = off_t(std::min<uint64_t>(size, uint64_t(INT64_MAX)));
    // Blocks are counted in 512-byte units, rounded up. For example, size 1 gives 1, size 512
    // gives 1, and size 513 gives 2.
    st.st_blocks = blkcnt_t((size + 511) / 512);
    st.st_atim = efs::FileTimeToTimespec(access);
    st.st_mtim = efs::FileTimeToTimespec(write);
    // The container keeps no status-change time: it is the modification
    // time, or the last change of the item's attributes, name or links made
    // through this mount when that is later.
    st.st_ctim = st.st_mtim;
    {
        // FChanged has its own lock, separate from FLock, so FillStat can run while FLock is held,
        // as Readdir does.
        std::lock_guard<std::mutex> lock(FChangedLock);
        auto it = FChanged.find(number);
        // A noted change replaces the ctime only when it is later than the write time; otherwise
        // ctime stays equal to mtime.
        if (it != FChanged.end() && it->second > write) st.st_ctim = efs::FileTimeToTimespec(it->second);
    }
}

// Answers lookup, mknod and mkdir requests: binds the name to a node, counts the lookup the kernel
// now holds, and replies with the entry.
void TDrive::ReplyEntry(fuse_req_t req, fuse_ino_t parent, const std::string& name, const std::u16string& wide,
                        const TEfsFileInformation& info) {
    fuse_entry_param entry{};
    uint64_t ino = 0;
    {
        std::lock_guard<std::mutex> lock(FLock);
        TNode* dir = FNodes.Find(parent);
        // A parent removed meanwhile gets no new child, and the request is answered with ESTALE.
        if (dir && !dir->Deleted) {
            // Bind returns the node for this name under dir; each successful entry reply then owes
            // the kernel one Forget per lookup counted.
            TNode* node = FNodes.Bind(dir, name, wide, IsDirAttr(info.FileAttributes));
            ++node->Lookups;
            // Recording the item number ties the node to the item, which ReplyOpen's keep_cache
            // decision depends on.
            FNodes.SetItem(node, info.FileIndex);
            ino = node->Ino;
        }
    }
    // Once the drive has reported any nonzero item number, EnsureItem starts asking for missing
    // ones.
    if (info.FileIndex) FItemsReported = true;
    // The reply is sent only after FLock has been released.
    if (!ino) return Reply(req, ESTALE);
    entry.ino = ino;
    entry.attr_timeout = kAttrTimeout;
    entry.entry_timeout = kEntryTimeout;
    FillStat(entry.attr, ino, info);
    // If the reply cannot be delivered, the kernel never received the lookup, so the count raised
    // above is taken back.
    if (fuse_reply_entry(req, &entry) != 0) Forget(ino, 1);
}

// Registers a new file handle with its node and the open-file set, chooses the caching mode, and
// answers an open, or a create when entry is given.
void TDrive::ReplyOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, const std::u16string& path,
                       const fuse_entry_param* entry, std::unique_ptr<THandle> handle) {
    // Ino must be set before the handle is registered, because DropHandle finds the node through
    // it.
    handle->Ino = ino;
    {
        std::lock_guard<std::mutex> lock(FLock);
        TNode* node = FNodes.Find(ino);
        if (node) {
            std::vector<TNode*> aliases;
            // When any other alias of this node has files open, the new handle uses direct I/O.
            // This keeps the kernel from serving cached pages for this node alongside writes made
            // through the other one.
            FNodes.Aliases(node, aliases);
            handle->Direct = std::any_of(aliases.begin(), aliases.end(), [&](const TNode* other) {
                return other != node && other->OpenCached + other->OpenDirect != 0;
            });
            fi->direct_io = handle->Direct ? 1 : 0;
            // Cached pages are kept only for a node whose item number is
            // known: only then can every change of the item be traced to it.
            fi->keep_cache = (!handle->Direct && node->CacheValid && node->Item) ? 1 : 0;
            node->CacheValid = true;  // kept, or dropped by the kernel now
            // The counter raised here is the one DropHandle lowers, chosen by the same Direct
            // flag.
            ++(handle->Direct ? node->OpenDirect : node->OpenCached);
            // ContextFor uses the first entry of this list as the context for requests that come
            // without a file handle.
            node->Handles.push_back(reinterpret_cast<uint64_t>(handle.get()));
        }
        // The handle enters FFiles even when its node is gone, so CloseLeftHandles can still close
        // it at the end.
        FFiles.insert(handle.get());
    }
    // fh is the handle's address. Read, Write, Fsync and Release use it as the callback context,
    // and ContextFor accepts it only while it is in FFiles.
    fi->fh = reinterpret_cast<uint64_t>(handle.get());
    const int rc = entry ? fuse_reply_create(req, entry, fi) : fuse_reply_open(req, fi);
    // From here on the handle is owned through FFiles and the kernel's fh, until Release, this
    // failure path or CloseLeftHandles drops it.
    THandle* opened = handle.release();
    if (rc != 0) {
        // The kernel never saw the handle (the request was interrupted).
        CloseSlots(path, fi->fh, false);
        DropHandle(opened);
        // For a create, the lookup that Create counted for the entry is taken back too.
        if (entry) Forget(ino, 1);
    }
}

// Unregisters a file handle and frees it. Callers must close the drive's side first through
// CloseSlots.
void TDrive::DropHandle(THandle* handle) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        FFiles.erase(handle);
        // The node may already be gone; the handle is still freed.
        if (TNode* node = FNodes.Find(handle->Ino)) {
            uint32_t& count = handle->Direct ? node->OpenDirect : node->OpenCached;
            // The zero check keeps the unsigned counter from wrapping.
            if (count) --count;
            auto& open = node->Handles;
            open.erase(std::remove(open.begin(), open.end(), reinterpret_cast<uint64_t>(handle)), open.end());
            FNodes.Release(node);
        }
    }
    // The handle is deleted only after the lock has been released.
    delete handle;
}

// Unregisters and frees a directory handle, lowering its node's open-directory count when the node
// still exists.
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

// Closes every file and directory handle still registered, so the drive gets a close for each one.
void TDrive::CloseLeftHandles() {
    std::vector<THandle*> files;
    std::vector<TDirHandle*> dirs;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Copies are taken because DropHandle and DropDirHandle erase from these sets and take
        // FLock themselves; iterating the sets directly would break.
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
        // A directory handle whose path no longer resolves is not closed with the drive, but it is
        // still freed.
        if (Resolve(handle->Ino, path, isDir, true) == 0) CloseSlots(path, reinterpret_cast<uint64_t>(handle), true);
        DropDirHandle(handle);
    }
}

// Records the item number the drive reported for a node. A zero FileIndex is passed on to SetItem
// as it is.
void TDrive::LearnItem(fuse_ino_t ino, const TEfsFileInformation& info) {
    if (info.FileIndex) FItemsReported = true;
    std::lock_guard<std::mutex> lock(FLock);
    if (TNode* node = FNodes.Find(ino)) FNodes.SetItem(node, info.FileIndex);
}

void TDrive::EnsureItem(fuse_ino_t ino, const std::u16string& path, bool isDir, uint64_t context) {
    // While the drive has never reported an item number, the extra info call is skipped.
    if (!FItemsReported) return;
    {
        std::lock_guard<std::mutex> lock(FLock);
        const TNode* node = FNodes.Find(ino);
        // The lock is released before the callback below, keeping the rule that no callback runs
        // with FLock held.
        if (!node || node->Item) return;
    }
    TEfsFileInformation info;
    if (CallGetInfo(path, info, context, isDir) == 0) LearnItem(ino, info);
}

// Chooses the callback context for a request on an inode: its own file handle if it has one,
// otherwise any open handle of the node, otherwise 0 for a path-only call.
uint64_t TDrive::ContextFor(fuse_ino_t ino, const fuse_file_info* fi) {
    std::lock_guard<std::mutex> lock(FLock);
    // fi->fh is used only while it is registered in FFiles, so a directory handle or a released
    // handle is never passed as a file context.
    if (fi && FFiles.count(reinterpret_cast<THandle*>(fi->fh))) return fi->fh;
    const TNode* node = FNodes.Find(ino);
    if (node && !node->Handles.empty()) return node->Handles.front();
    return 0;
}

// Gives the largest file size Setattr accepts: the drive's total capacity in bytes, or INT64_MAX
// when that is unknown.
uint64_t TDrive::SizeLimit() {
    uint64_t available = 0, total = 0, free = 0;
    if (!FOps->GetDiskFreeSpace) return uint64_t(INT64_MAX);
    TEfsFileInfo slot = Info(0, false);
    // The return code is ignored. If the call fails without reporting a total, total stays 0 and
    // the limit falls back to INT64_MAX.
    FOps->GetDiskFreeSpace(&available, &total, &free, &slot);
    return total ? total : uint64_t(INT64_MAX);
}

void TDrive::RetireStale(fuse_ino_t ino) {
    std::lock_guard<std::mutex> lock(FLock);
    if (TNode* node = FNodes.Find(ino)) FNodes.Retire(node, true);
}

// ------------------------------------------------------------------ requests

void TDrive::Init(fuse_conn_info* conn) {
    // These capabilities are always turned off: writeback caching, automatic readdirplus, async
    // direct I/O, automatic data invalidation and splicing.
    conn->want &= ~unsigned(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_ASYNC_DIO |
                            FUSE_CAP_AUTO_INVAL_DATA | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE |
                            FUSE_CAP_SPLICE_MOVE);
    const unsigned wanted = FUSE_CAP_ASYNC_READ | FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_READDIRPLUS |
                            FUSE_CAP_PARALLEL_DIROPS | FUSE_CAP_EXPLICIT_INVAL_DATA;
    // A capability is requested only when the kernel offers it.
    conn->want |= wanted & conn->capable;
    conn->max_write = kMaxTransfer;
    conn->max_readahead = kMaxTransfer;
    conn->max_background = kMaxBackground;
    conn->congestion_threshold = kCongestionThreshold;
    conn->time_gran = kTimeGranularity;
    {
        std::lock_guard<std::mutex> lock(FStateLock);
        // FInitDone is set under FStateLock before the notification, so a waiter that checks it
        // under the same lock cannot miss it.
        FInitDone = true;
    }
    FStateChanged.notify_all();
}

void TDrive::Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    std::u16string path, wide;
    if (int error = ResolveChild(parent, name, path, wide)) return Reply(req, error);
    TEfsFileInformation info;
    // The lookup runs as a path-only info call. The drive's status goes through Errno, so a
    // missing name becomes whatever Errno maps it to.
    if (int32_t rc = CallGetInfo(path, info, 0, false)) return Reply(req, Errno(rc));
    ReplyEntry(req, parent, name, wide, info);
}

// Lowers a node's lookup count by what the kernel gives back. It is also used here to undo counts
// raised for replies that failed.
void TDrive::Forget(fuse_ino_t ino, uint64_t count) {
    std::lock_guard<std::mutex> lock(FLock);
    if (TNode* node = FNodes.Find(ino)) FNodes.Forget(node, count);
}

void TDrive::Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::u16string path;
    bool isDir = false;
    const uint64_t context = ContextFor(ino, fi);
    // With an open-file context, a removed name still resolves, so fstat on an unlinked open file
    // works and shows a link count of 0.
    if (int error = Resolve(ino, path, isDir, context != 0)) return Reply(req, error);
    TEfsFileInformation info;
    if (int32_t rc = CallGetInfo(path, info, context, isDir)) return Reply(req, Errno(rc));
    // The kind check runs only for path-only calls, where the path may now name a different item.
    if (!context && IsDirAttr(info.FileAttributes) != isDir) {
        // Another kind of item now has this name: this inode is stale.
        RetireStale(ino);
        return Reply(req, ESTALE);
    }
    // The item number is recorded here so later caching and change tracking can use it.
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
    // Changing the owner or group is accepted only as a no-op to the mount's own ids; anything
    // else gives EPERM.
    if ((toSet & FUSE_SET_ATTR_UID) && attr->st_uid != FUid) return Reply(req, EPERM);
    if ((toSet & FUSE_SET_ATTR_GID) && attr->st_gid != FGid) return Reply(req, EPERM);
    int32_t rc;
    // The item number is learned before any change, so the change notes below can be keyed by it.
    EnsureItem(ino, path, isDir, context);
    if (toSet & FUSE_SET_ATTR_SIZE) {
        if (isDir) return Reply(req, EISDIR);
        if (attr->st_size < 0) return Reply(req, EINVAL);
        // A size larger than the drive's total capacity gives EFBIG before the drive is asked.
        if (uint64_t(attr->st_size) > SizeLimit()) return Reply(req, EFBIG);
        if ((rc = CallSetEnd(path, attr->st_size, context))) return Reply(req, Errno(rc));
        // AfterTruncate receives the new size, and runs only after the drive has accepted the
        // change.
        AfterTruncate(ino, attr->st_size);
    }
    TEfsFileInformation info;
    if (toSet & FUSE_SET_ATTR_MODE) {
        // The current attributes are read first, so every bit except read-only is written back
        // unchanged.
        if ((rc = CallGetInfo(path, info, context, isDir))) return Reply(req, Errno(rc));
        // Only the read-only bit follows the mode: no write permission for
        // the owner makes the item read-only.
        uint32_t attributes = info.FileAttributes & ~kEfsAttrReadOnly;
        if (!(attr->st_mode & S_IWUSR)) attributes |= kEfsAttrReadOnly;
        // The directory bit is kept set for folders, so the attribute write does not clear it.
        if (isDir) attributes |= kEfsAttrDirectory;
        if (!FOps->SetFileAttributes) return Reply(req, ENOSYS);
        TEfsFileInfo slot = Info(context, isDir);
        if ((rc = FOps->SetFileAttributes(path.c_str(), attributes, &slot))) return Reply(req, Errno(rc));
        AfterAttributeChange(ino);
    }
    const int timeBits = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW;
    if (toSet & timeBits) {
        // A single clock reading serves both "now" times, so atime and mtime set to now come out
        // equal.
        const int64_t now = NowFileTime();
        int64_t access = 0, write = 0;
        // A null pointer leaves that time unchanged in the drive. The creation time is always
        // passed as null.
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
    // The attributes are read again after all the changes, so the reply shows what the drive
    // actually stored.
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
    // Only regular files can be made; fifos, sockets and device nodes give EPERM.
    if (!S_ISREG(mode)) return Reply(req, EPERM);  // a container holds files and folders only
    // kEfsCreateNew makes the call fail when the name already exists.
    if (int32_t rc = CallCreate(path, kGenericRead | kGenericWrite, kEfsCreateNew, 0)) return Reply(req, Errno(rc));
    // The open made by the create call has no handle, so it is closed at once with context 0.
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
    // Unlinking a folder gives EISDIR before anything is deleted.
    if (IsDirAttr(info.FileAttributes)) return Reply(req, EISDIR);
    if (!FOps->DeleteFile) return Reply(req, ENOSYS);
    TEfsFileInfo slot = Info(0, false);
    if (int32_t rc = FOps->DeleteFile(path.c_str(), &slot)) return Reply(req, Errno(rc));
    // The deletion is carried out by the delete-on-close cleanup; without a cleanup callback this
    // step fails.
    if (int32_t rc = CallCleanup(path, 0, false, true)) return Reply(req, Errno(rc));
    NoteChange(info.FileIndex);  // its link count fell
    // AfterRemove receives the item number read before deletion, which may be 0 when the drive
    // does not report one.
    AfterRemove(parent, name, info.FileIndex);
    Reply(req, 0);
}

void TDrive::Rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    std::u16string path, wide;
    if (int error = ResolveChild(parent, name, path, wide)) return Reply(req, error);
    int32_t rc = CallDeleteDirectory(path);
    // A refusal can also mean the name is a file or is missing, so the item is looked up to pick
    // the right errno.
    if (rc == kEfsAccessDenied) {
        // Refused: tell a missing item and a file from a real refusal.
        TEfsFileInformation info;
        if (int32_t found = CallGetInfo(path, info, 0, true)) return Reply(req, Errno(found));
        return Reply(req, IsDirAttr(info.FileAttributes) ? EACCES : ENOTDIR);
    }
    if (rc) return Reply(req, Errno(rc));
    TEfsFileInformation info;
    // The item number is read before cleanup removes the folder; it is 0 when the lookup fails.
    const uint64_t item = CallGetInfo(path, info, 0, true) == 0 ? info.FileIndex : 0;
    if ((rc = CallCleanup(path, 0, true, true))) {
        // Something may have been created in it since the check.
        const int32_t again = CallDeleteDirectory(path);
        // Either not-empty status from the retry becomes ENOTEMPTY; any other result reports the
        // cleanup's own error.
        const bool notEmpty = again == kEfsDirectoryNotEmpty || again == kEfsNotEmpty;
        return Reply(req, notEmpty ? ENOTEMPTY : Errno(rc));
    }
    AfterRemove(parent, name, item);
    Reply(req, 0);
}

void TDrive::Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                    unsigned flags) {
    // Only RENAME_NOREPLACE is accepted; RENAME_EXCHANGE and RENAME_WHITEOUT give EINVAL.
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
    // This case is detected when newParent is a live folder directly under parent whose folded
    // name equals both folded names, while its stored spelling differs from name. For example,
    // "docs" renamed into the folder seen as "Docs" under the name "docs".
    fuse_ino_t bogusParent = 0;
    // The kernel's original target name is copied, because newName is redirected to spelledAs
    // below.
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
    // Both paths are compared in folded form, so the subtree check and the same-item fallback
    // ignore differences in case.
    const std::string fromFolded = FoldedPath(from);
    const std::string toFolded = FoldedPath(to);
    // A folder cannot move into its own subtree.
    if (toFolded.size() > fromFolded.size() && toFolded.compare(0, fromFolded.size(), fromFolded) == 0 &&
        toFolded[fromFolded.size()] == '\\')
        return Reply(req, EINVAL);

    TEfsFileInformation source, target;
    if (int32_t rc = CallGetInfo(from, source, 0, false)) return Reply(req, Errno(rc));
    const int32_t targetRc = CallGetInfo(to, target, 0, false);
    // A missing target is fine. Any other failure to look it up ends the rename.
    if (targetRc != 0 && Errno(targetRc) != ENOENT) return Reply(req, Errno(targetRc));
    const bool targetExists = targetRc == 0;
    // Item numbers decide identity when both are known. Otherwise only equal folded paths, such as
    // a rename that changes only case, count as the same item.
    const bool sameItem = targetExists && ((source.FileIndex && target.FileIndex)
                                               ? source.FileIndex == target.FileIndex
                                               : fromFolded == toFolded);
    const bool replace = !(flags & RENAME_NOREPLACE);
    const bool sourceDir = IsDirAttr(source.FileAttributes);

    // When the target is an existing folder and the source is a folder, the target is removed
    // first, and a non-empty target stops the rename.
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
        // The removed target's node is handled before the move re-binds the name.
        AfterRemove(newParent, newName, target.FileIndex);
    }

    if (!FOps->MoveFile) return Reply(req, ENOSYS);
    TEfsFileInfo slot = Info(0, sourceDir);
    // The replace flag lets the drive overwrite an existing file target; a replaced folder was
    // already deleted above.
    const int32_t rc = FOps->MoveFile(from.c_str(), to.c_str(), replace ? 1 : 0, &slot);
    // The move callback answers a file moved onto a folder with "access
    // denied".
    if (rc == kEfsAccessDenied) return Reply(req, EISDIR);
    if (rc) return Reply(req, Errno(rc));
    NoteChange(source.FileIndex);
    // A replaced target loses a link, so its status change is noted as well.
    if (targetExists && !sameItem) NoteChange(target.FileIndex);
    AfterRename(parent, name, newParent, newName, toWide, sameItem, source.FileIndex,
                targetExists ? target.FileIndex : 0);
    Reply(req, 0);
    // The stray kernel entry is invalidated only after the reply has been sent, and is queued
    // through FInvalidator rather than done here.
    if (bogusParent) FInvalidator.PostEntry(bogusParent, bogusName);
}

void TDrive::Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::u16string path;
    bool isDir = false;
    // Without includeDeleted, a removed name cannot be opened again.
    if (int error = Resolve(ino, path, isDir)) return Reply(req, error);
    if (isDir) return Reply(req, EISDIR);
    // The item number is learned before the open, so ReplyOpen can decide whether cached pages may
    // be kept.
    EnsureItem(ino, path, false, 0);
    // The handle is the open's context from here on: the drive may keep the
    // file open under it until the close callback.
    auto handle = std::make_unique<THandle>();
    const uint64_t context = reinterpret_cast<uint64_t>(handle.get());
    // Only an existing file is opened; AccessOf turns the open flags into the access mask passed
    // to the drive.
    if (int32_t rc = CallCreate(path, AccessOf(fi->flags), kEfsOpenExisting, context)) return Reply(req, Errno(rc));
    if (fi->flags & O_TRUNC) {
        if (int32_t rc = CallSetEnd(path, 0, context)) {
            // The open just made is closed before the error is returned, since no handle will ever
            // be released for it.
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
    // O_EXCL requires a new file; otherwise an existing file is opened, or a new one created.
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
    // If the opened item turns out to be a folder, the access-denied status is reused so the
    // branch below answers EISDIR.
    if (rc == 0 && IsDirAttr(info.FileAttributes)) rc = kEfsAccessDenied;
    bool truncated = false;
    // Truncation is done only when the file is not already empty. For example, a file just created
    // with size 0 is left alone.
    if (rc == 0 && (fi->flags & O_TRUNC) && SizeOf(info.FileSizeHigh, info.FileSizeLow) != 0) {
        // Opened an existing file after all (it appeared meanwhile).
        rc = CallSetEnd(path, 0, context);
        // The size is cleared so the reply reports the truncated length without another info call.
        info.FileSizeHigh = info.FileSizeLow = 0;
        truncated = true;
    }
    if (rc) {
        CloseSlots(path, context, false);
        return Reply(req, rc == kEfsAccessDenied ? EISDIR : Errno(rc));
    }
    // The entry is bound here rather than through ReplyEntry, because ReplyOpen must answer with a
    // create reply that carries both the entry and the open file.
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
    // If the parent is gone, the file opened in the drive is closed before ESTALE is returned.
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
    // The buffer is kept per thread and only ever grows, so concurrent reads do not share it.
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    TEfsFileInfo slot = Info(fi->fh, false);
    size_t done = 0;
    int32_t rc = 0;
    // The callback may transfer less than asked; it is asked again for the
    // rest until it reports the end of the file (nothing read) or fails.
    while (done < size) {
        uint32_t count = 0;
        // Each call is capped at 32 bits, and the reported count is clamped to what was asked, so
        // done never passes size.
        const uint32_t want = uint32_t(std::min<size_t>(size - done, UINT32_MAX));
        rc = FOps->ReadFile(path.c_str(), buffer.data() + done, want, &count, int64_t(offset) + int64_t(done), &slot);
        done += std::min<size_t>(count, want);
        if (rc != 0 || count == 0) break;
    }
    // Data already read is returned even if a later call failed. For example, 4096 bytes read and
    // then an error gives a 4096-byte reply.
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
            // Zero bytes written with success would loop forever, so it is turned into a failure.
            rc = kEfsGenericFailure;  // no progress and no reason
            break;
        }
    }
    // Any bytes written change what the kernel may have cached: a direct handle reports the
    // written range, and a cached one reports only the node.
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
    // fi may be null, in which case the flush runs path-only; isDir stays false when the path did
    // not resolve.
    TEfsFileInfo slot = Info(fi ? fi->fh : 0, isDir);
    Reply(req, Errno(FOps->FlushFileBuffers(path.c_str(), &slot)));
}

void TDrive::Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<THandle*>(fi->fh);
    std::u16string path;
    bool isDir = false;
    // The path may be empty. The handle context still lets the drive close the file.
    if (Resolve(ino, path, isDir, true) != 0) path.clear();
    CloseSlots(path, fi->fh, false);
    // Release always answers 0, whatever the close callbacks return.
    if (handle) DropHandle(handle);
    Reply(req, 0);
}

void TDrive::Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::u16string path;
    bool isDir = false;
    if (int error = Resolve(ino, path, isDir)) return Reply(req, error);
    if (!isDir) return Reply(req, ENOTDIR);
    // When the drive refuses to open the folder, the item's kind decides between ENOTDIR and the
    // drive's own error.
    if (int32_t rc = CallOpenDirectory(path, 0)) {
        TEfsFileInformation info;
        if (int32_t found = CallGetInfo(path, info, 0, true)) return Reply(req, Errno(found));
        return Reply(req, IsDirAttr(info.FileAttributes) ? Errno(rc) : ENOTDIR);
    }
    auto handle = std::make_unique<TDirHandle>();
    handle->Ino = ino;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // The count is raised only for a node that still exists, and DropDirHandle lowers it the
        // same way.
        if (TNode* node = FNodes.Find(ino)) ++node->OpenDirs;
        FDirs.insert(handle.get());
    }
    fi->fh = reinterpret_cast<uint64_t>(handle.release());
    // A reply that cannot be delivered means the kernel holds no handle, so the folder is closed
    // and the handle freed here.
    if (fuse_reply_open(req, fi) != 0) {
        CloseSlots(path, fi->fh, true);
        DropDirHandle(reinterpret_cast<TDirHandle*>(fi->fh));
    }
}

void TDrive::Readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
    auto* handle = reinterpret_cast<TDirHandle*>(fi->fh);
    if (!handle) return Reply(req, EBADF);
    if (offset < 0) return Reply(req, EINVAL);
    // The listing is read again at offset 0, so a rewind sees current contents. Later offsets
    // reuse the loaded listing.
    if (offset == 0 || !handle->Loaded) {
        std::u16string path;
        bool isDir = false;
        if (int error = Resolve(ino, path, isDir)) return Reply(req, error);
        if (!FOps->FindFiles) return Reply(req, ENOSYS);
        std::vector<TDirEntry> entries;
        // The context is the address of the local vector, which CollectEntry fills during the
        // FindFiles call.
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
        // Offsets count "." and ".." first, and each entry's next offset is its index plus 1. For
        // example, Entries[0] has index 2 and resumes at 3.
        const size_t total = handle->Entries.size() + 2;
        for (size_t i = size_t(offset); i < total; ++i) {
            fuse_entry_param entry{};
            TNode* node = nullptr;
            const char* name;
            if (i < 2) {
                name = i == 0 ? "." : "..";
                entry.attr.st_mode = S_IFDIR;
                const TNode* shown = (i == 1 && dir->Parent) ? dir->Parent : dir;
                // "." and ".." show the item number when it is known, otherwise the inode. At the
                // root, ".." shows the folder itself.
                entry.attr.st_ino = shown->Item ? shown->Item : shown->Ino;
            } else {
                const TDirEntry& e = handle->Entries[i - 2];
                name = e.Name.c_str();
                uint64_t number = 0;
                // Only readdirplus with a Valid name binds a node, because only that reply hands
                // the kernel an entry it must later forget.
                if (plus && e.Valid) {
                    node = FNodes.Bind(dir, e.Name, e.Wide, IsDirAttr(e.Attributes));
                    number = node->Ino;
                    entry.ino = node->Ino;
                    entry.attr_timeout = kAttrTimeout;
                    entry.entry_timeout = kEntryTimeout;
                } else {
                    const TNode* known = e.Valid ? FNodes.Child(dir, e.Name) : nullptr;
                    // Plain listings reuse a known child's inode, or take a spare number, without
                    // creating a node.
                    number = known ? known->Ino : FNodes.SpareIno();
                }
                FillStat(entry.attr, e.FileIndex ? e.FileIndex : number, e.Attributes, e.LastAccessTime,
                         e.LastWriteTime, e.Size);
            }
            const size_t room = size - used;
            const size_t need = plus ? fuse_add_direntry_plus(req, buffer.data() + used, room, name, &entry, off_t(i + 1))
                                     : fuse_add_direntry(req, buffer.data() + used, room, name, &entry.attr, off_t(i + 1));
            // An entry that does not fit ends the reply; the binding made for it is given back,
            // and the kernel asks again from this index.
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
    // If the reply is lost, every lookup this reply raised is taken back.
    if (fuse_reply_buf(req, buffer.data(), used) != 0)
        for (uint64_t n : counted) Forget(n, 1);
}

void TDrive::Releasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<TDirHandle*>(fi->fh);
    std::u16string path;
    bool isDir = false;
    // fi->fh is the directory handle's address, and it is the context given to the close
    // callbacks.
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
    // The default is 255, and it is only ever lowered, to the longest name the drive reports.
    unsigned long nameMax = 255;
    if (FOps->GetVolumeInformation) {
        // Each buffer has one more element than the length passed to the drive, leaving room for a
        // terminator.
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
    // Byte counts are divided by kBlockSize, rounding down, so a partial last block is not
    // counted.
    sv.f_blocks = fsblkcnt_t(total / kBlockSize);
    sv.f_bfree = fsblkcnt_t(free / kBlockSize);
    sv.f_bavail = fsblkcnt_t(available / kBlockSize);
    sv.f_namemax = nameMax;
    fuse_reply_statfs(req, &sv);
}

}  // namespace qd::efs
