/*
 * Runs each drive operation on the container as one call under the session's recursive lock.
 * Locked checks that a container is open, clears the disk-full flag, runs the body on the file
 * system and turns any exception into a failure code. Path operations open a container handle for
 * the one call and close it through TOpenFile; descriptor operations look the request's key up in
 * FDescriptors and use the handle kept there. Removing or replacing an open file moves its item
 * into a hidden unlinked folder instead of deleting it. CloseDescriptor deletes such an item once
 * its last handle closes, and Open frees any that an earlier session left behind.
 */
#include "drive/SingleFile.h"

#include <exception>

#include "container/DriveSettings.h"
#include "drive/ResultCodes.h"
#include "container/Layout.h"
#include "container/Text.h"
#include "engine/DIRArray.h"
#include "engine/DIRManager.h"
#include "engine/KeyRecord.h"
#include "engine/PageFileManager.h"
#include "engine/SingleFileSystem.h"
#include "platform/Exception.h"
#include "platform/Time.h"

namespace qd {
namespace {

// Read and write, exclusive: no other process may open the container while
// the session has it.
constexpr TOpenMode kSessionOpenMode = kOpenExclusive;
constexpr TOpenMode kModeRead = kOpenRead;
constexpr TOpenMode kModeReadWrite = kOpenReadWrite;

// Paths may carry either separator; both end a folder part here.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A failed call always answers a failure code, even when the engine left no
// code of its own.
int32_t FailureOf(int32_t driveCode) { return driveCode == kDriveOk ? kDriveFailed : driveCode; }

// Closes a container file handle when the operation leaves, also through an
// exception.
class TOpenFile {
public:
    // FHandle comes from FileOpen in the initialiser; a negative value marks a failed open, which
    // the destructor leaves alone.
    TOpenFile(TSingleFileSystem& fs, const std::string& path, TOpenMode mode)
        : FFs(fs), FHandle(fs.FileOpen(path, mode)) {}
    ~TOpenFile() {
        if (FHandle >= 0) FFs.FileClose(FHandle);
    }
    TOpenFile(const TOpenFile&) = delete;
    TOpenFile& operator=(const TOpenFile&) = delete;
    bool IsOpen() const { return FHandle >= 0; }
    int32_t Handle() const { return FHandle; }

private:
    TSingleFileSystem& FFs;
    int32_t FHandle;
};

// Frees a directory search slot when the operation leaves.
class TSearch {
public:
    explicit TSearch(TSingleFileSystem& fs) : FFs(fs) {}
    // FindClose runs on Rec whether or not FindFirst found anything.
    ~TSearch() { FFs.FindClose(Rec); }
    TSearch(const TSearch&) = delete;
    TSearch& operator=(const TSearch&) = delete;
    TSearchRec Rec;

private:
    TSingleFileSystem& FFs;
};

bool ParentExists(TSingleFileSystem& fs, const std::string& path) {
    std::string dir, name;
    // A path without a separator lies in the current folder, which exists.
    if (!SplitPath(path, dir, name)) return true;
    return fs.DirectoryExists(dir);
}

// Why a path could not be opened or found.
int32_t MissingItemCode(TSingleFileSystem& fs, const std::string& path) {
    // The order matters: a missing folder is reported before a missing item, and an item that
    // exists but could not be opened is a plain failure.
    if (!ParentExists(fs, path)) return kDrivePathNotFound;
    if (!fs.FileExists(path)) return kDriveFileNotFound;
    return kDriveFailed;
}

// Whether item lies inside the folder root (or is root), walking up the
// parent chain; bounded so a damaged chain cannot loop.
bool IsInSubtree(TSingleFileSystem& fs, int32_t item, int32_t root) {
    // ItemCount bounds the walk: with 10 items at most 11 steps are taken, so a parent chain that
    // loops ends with false instead of spinning.
    const int32_t limit = fs.ItemCount();
    for (int32_t steps = 0; item >= 0 && steps <= limit; ++steps) {
        if (item == root) return true;
        // A negative parent number ends the loop on the next check.
        item = fs.ReadItem(item).ParentID;
    }
    return false;
}

// The container root and the data folder are the drive's fixed frame: the
// drive may never remove, move or replace them.
bool IsFrameItem(TSingleFileSystem& fs, int32_t item) {
    // FindItem resolves the data folder again on each call; a negative item never matches it.
    return item == kRootItem || (item >= 0 && item == fs.FindItem(kDataFolder));
}

void FillInfo(const FileRec& rec, TDriveFileInfo& info) {
    info.Attributes = rec.Attr;
    info.CreationTime = rec.CreationTime;
    info.LastAccessTime = rec.LastAccessTime;
    info.LastWriteTime = rec.LastWriteTime;
    // The size is split into halves: 5 GiB (0x140000000) gives FileSizeHigh 1 and FileSizeLow
    // 0x40000000.
    const uint64_t size = uint64_t(rec.Size);
    info.FileSizeHigh = uint32_t(size >> 32);
    info.FileSizeLow = uint32_t(size & 0xFFFFFFFFu);
}

// Where the items whose names were removed while a descriptor held them
// wait for their last close: a folder of the container root, outside "\Data",
// so the drive never shows it.
constexpr const char* kUnlinkedFolder = "\\Unlinked";

// An entry was added to, removed from or renamed in the folder: its
// modification time follows. The container root has no record of its own.
void TouchFolder(TSingleFileSystem& fs, int32_t folder) {
    // Negative numbers, the container root's among them, have no record to update.
    if (folder < 0) return;
    FileRec rec = fs.ReadItem(folder);
    // A slot that was deleted meanwhile, or a file, is left untouched.
    if (rec.Deleted || !rec.IsDirectory) return;
    rec.LastWriteTime = NowFileTime();
    fs.DirManager().WriteItem(folder, rec);
}

// Gives an item another folder and name in one record write, open or not:
// its handles, its times and its item number stay (a move keeps the
// modification time, as a local disk's rename does). The caller has checked
// that the name is free and that a folder does not go below itself.
bool Relink(TSingleFileSystem& fs, int32_t item, int32_t parent, std::string name) {
    // Over-long names are cut before the emptiness check, so only a name that is empty to begin
    // with is refused.
    if (name.size() > size_t(kMaxItemNameLength)) name.resize(size_t(kMaxItemNameLength));
    if (item < 0 || name.empty()) return false;
    FileRec rec = fs.ReadItem(item);
    // A deleted slot is not brought back under a new name.
    if (rec.Deleted) return false;
    rec.ParentID = parent;
    rec.SetName(name);
    fs.DirManager().WriteItem(item, rec);
    return true;
}

bool IsUnlinked(TSingleFileSystem& fs, int32_t item) {
    // False while the unlinked folder does not exist yet.
    const int32_t folder = fs.FindItem(kUnlinkedFolder);
    return folder >= 0 && item >= 0 && fs.ReadItem(item).ParentID == folder;
}

// Takes the name of an open file away: the item moves into the unlinked
// folder under its own item number (unique there, as slots are).
bool UnlinkOpenItem(TSingleFileSystem& fs, int32_t item) {
    int32_t folder = fs.FindItem(kUnlinkedFolder);
    if (folder < 0) {
        // The folder is made on first use; if it still cannot be found the unlink fails and the
        // item keeps its name.
        fs.CreateDir(kUnlinkedFolder);
        folder = fs.FindItem(kUnlinkedFolder);
        if (folder < 0) return false;
    }
    // The old parent is read before Relink overwrites ParentID, so the folder the name left gets
    // its time updated.
    const int32_t parent = fs.ReadItem(item).ParentID;
    // The name is the decimal item number: item 42 becomes "\Unlinked\42".
    if (!Relink(fs, item, folder, std::to_string(item))) return false;
    TouchFolder(fs, parent);
    return true;
}

bool IsOpenFile(TSingleFileSystem& fs, int32_t item) {
    // Folders never count as open files, so they are never unlinked.
    return item >= 0 && !fs.ReadItem(item).IsDirectory && fs.DirManager().GetOpenCount(item) > 0;
}

// The names in a folder, in the order of the container's search.
std::vector<std::string> NamesIn(TSingleFileSystem& fs, const std::string& folder) {
    std::vector<std::string> names;
    TSearchRec rec;
    // The loop stops at the first nonzero return; FindClose below runs even when FindFirst found
    // nothing.
    for (int32_t rc = fs.FindFirst(folder + "\\*.*", faAnyFile, rec); rc == 0; rc = fs.FindNext(rec))
        names.push_back(rec.Name);
    fs.FindClose(rec);
    return names;
}

TDriveDirEntry MakeEntry(const TSearchRec& sr) {
    TDriveDirEntry e;
    const TFindData& d = sr.FindData;
    e.Attributes = d.FileAttributes;
    e.CreationTime = d.CreationTime;
    e.LastAccessTime = d.LastAccessTime;
    e.LastWriteTime = d.LastWriteTime;
    e.FileSizeHigh = d.FileSizeHigh;
    e.FileSizeLow = d.FileSizeLow;
    e.Name = sr.Name;
    // The wide name is made once here, for the callbacks to copy into their find data.
    e.WideName = Utf8ToWide(e.Name);
    return e;
}

}  // namespace

// ---------------------------------------------------------------- session

TSingleFile::TSingleFile() = default;

TSingleFile::~TSingleFile() {
    FFileSystem.reset();
}

bool TSingleFile::Open(const std::string& fileName, const std::string& password, TStorageEnv& env) {
    // The lock is held for the whole open, so no operation sees a half-built session.
    std::lock_guard<std::recursive_mutex> guard(FLock);
    FContainerName = fileName;
    // The previous container is closed and its descriptors dropped before another is opened.
    FFileSystem.reset();
    FDescriptors.clear();
    FErrorCode = 0;
    try {
        // Opening throws on failure; the catch below turns the message into an error code.
        auto fs = std::make_unique<TSingleFileSystem>(fileName, kSessionOpenMode, password, "", "", 0, env);
        if (!fs->DirectoryExists(kDataFolder)) {
            fs->CreateDir(kDataFolder);
            // Without the data folder the open fails and FFileSystem stays null, so every Locked
            // call answers kDriveFailed.
            if (!fs->DirectoryExists(kDataFolder)) {
                FErrorCode = kOpenNoDataFolder;
                return false;
            }
        }
        // The engine's disk-full hook sets a flag that Locked clears before each body and the
        // bodies read after a failed write or create.
        fs->OnDiskFull = [this](TSingleFileSystem&) { FDiskFull = true; };
        // Items a session that ended without closing its descriptors (a
        // process that died) left unlinked are freed now.
        FDescriptors.clear();
        FUnlinkedFreed = 0;
        // Skipped on a read-only container; FUnlinkedFreed counts only the deletions that
        // succeeded.
        if (fs->FindItem(kUnlinkedFolder) >= 0 && !fs->ReadOnly())
            for (const std::string& name : NamesIn(*fs, kUnlinkedFolder))
                if (fs->DeleteFile(std::string(kUnlinkedFolder) + "\\" + name)) ++FUnlinkedFreed;
        // Stored only after every check, so a failed open never leaves a usable file system.
        FFileSystem = std::move(fs);
        return true;
    } catch (const Exception& e) {
        // The failure is classified by matching text in the exception message; any other text
        // gives kOpenFailed.
        const std::string message = e.what();
        if (message.find("not found") != std::string::npos)
            FErrorCode = kOpenNotFound;
        else if (message.find("invalid password") != std::string::npos)
            FErrorCode = kOpenInvalidPassword;
        else
            FErrorCode = kOpenFailed;
        return false;
    }
}

template <class TBody>
TDriveResult TSingleFile::Locked(TBody&& body) {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // Without an open container every operation fails with kDriveFailed before its body runs.
    if (!FFileSystem) return TDriveResult::Failure(kDriveFailed);
    // Reset so that only a disk-full raised during this request is seen by its body.
    FDiskFull = false;
    // The write-failure count is taken first, so the catch can tell whether this request produced
    // a new failed page write.
    const int64_t failuresBefore = FFileSystem->PageFile().WriteFailures();
    try {
        return body(*FFileSystem);
    } catch (const std::exception&) {
        // A damaged container or a failing disk ends this request only; a
        // page that could not be written because the host volume is full
        // makes it a full disk.
        TPageFileManager& pages = FFileSystem->PageFile();
        // Both a new failed write and an out-of-space cause are needed: an exception after an
        // earlier full-disk failure, with no new one, stays kDriveFailed.
        if (pages.WriteFailures() > failuresBefore && pages.LastWriteOutOfSpace())
            return TDriveResult::Failure(kDriveDiskFull);
        return TDriveResult::Failure(kDriveFailed);
    }
}

// ---------------------------------------------------------------- settings

std::string TSingleFile::ReadConfigText() {
    std::string text;
    // The result of Locked is ignored: without a container, or when the read throws, the text
    // stays empty.
    Locked([&](TSingleFileSystem& fs) {
        text = qd::ReadConfigText(fs);
        return TDriveResult::Success();
    });
    return text;
}

bool TSingleFile::WriteConfigText(const std::string& text) {
    bool written = false;
    Locked([&](TSingleFileSystem& fs) {
        // The flag stays false when the container is not open or the write throws.
        written = qd::WriteConfigText(fs, text);
        return TDriveResult::Success();
    });
    return written;
}

// Each call reads and parses the whole settings text again.
std::string TSingleFile::GetDriveName() { return ParseSettingsText(ReadConfigText()).DriveName; }
std::string TSingleFile::GetDriveLetter() { return ParseSettingsText(ReadConfigText()).DriveLetter; }

// ---------------------------------------------------------------- paths

std::string TSingleFile::MapDrivePath(std::u16string_view drivePath) {
    // The UTF-16 name is converted leniently, so a malformed unit becomes U+FFFD instead of
    // refusing the path.
    return qd::MapDrivePath(std::string_view(WideToUtf8(drivePath)));
}

std::string TSingleFile::MapDrivePath(std::string_view drivePath) {
    return qd::MapDrivePath(drivePath);
}

// ---------------------------------------------------------------- queries

TDriveResult TSingleFile::DirExists(const std::string& path) {
    return Locked([&](TSingleFileSystem& fs) { return TDriveResult::Answer(fs.DirectoryExists(path)); });
}

TDriveResult TSingleFile::ItemExists(const std::string& path) {
    return Locked([&](TSingleFileSystem& fs) { return TDriveResult::Answer(fs.FileExists(path)); });
}

TDriveResult TSingleFile::CheckOwnPassword(const std::string& path) {
    return Locked([&](TSingleFileSystem& fs) {
        const int32_t item = fs.FindItem(path);
        if (item < 0) return TDriveResult::Failure(MissingItemCode(fs, path));
        const FileRec rec = fs.ReadItem(item);
        // Folders and files without a password of their own pass at once.
        if (rec.IsDirectory || !rec.HasPassword) return TDriveResult::Success();
        // The read open is itself the check; the handle closes again when the body leaves.
        TOpenFile file(fs, path, kModeRead);
        return file.IsOpen() ? TDriveResult::Success() : TDriveResult::Failure(kDriveFailed);
    });
}

TDriveResult TSingleFile::DirIsEmpty(const std::string& path) {
    return Locked([&](TSingleFileSystem& fs) { return TDriveResult::Answer(fs.IsDirectoryEmpty(path)); });
}

TDriveResult TSingleFile::GetFileInfo(const std::string& path, TDriveFileInfo& info) {
    return Locked([&](TSingleFileSystem& fs) {
        // Looked up by name rather than by a search, so a name holding "*" or
        // "?" never matches another item.
        const int32_t item = fs.FindItem(path);
        // A missing item is a false answer that carries no failure code, so the callback can
        // report file-not-found apart from a failed request.
        if (item < 0) return TDriveResult::Answer(false);
        FillInfo(fs.ReadItem(item), info);
        info.ItemNo = item;
        return TDriveResult::Success();
    });
}

TDriveResult TSingleFile::ListDir(const std::string& path, std::vector<TDriveDirEntry>& entries) {
    entries.clear();
    TDriveResult r = Locked([&](TSingleFileSystem& fs) {
        std::string mask = path;
        // "\Data\Docs" and "\Data\Docs\" both become the mask "\Data\Docs\*.*".
        if (mask.empty() || !IsSeparator(mask.back())) mask += '\\';
        mask += "*.*";
        TSearch search(fs);
        for (int32_t rc = fs.FindFirst(mask, faAnyFile, search.Rec); rc == 0; rc = fs.FindNext(search.Rec))
            entries.push_back(MakeEntry(search.Rec));
        std::string folder = path;
        while (!folder.empty() && IsSeparator(folder.back())) folder.pop_back();
        for (TDriveDirEntry& e : entries) e.ItemNo = fs.FindItem(folder + "\\" + e.Name);
        return TDriveResult::Success();
    });
    // A body that throws after some entries were added would leave a partial list; it is emptied
    // on any failure.
    if (!r) entries.clear();
    return r;
}

// ---------------------------------------------------------------- items

TDriveResult TSingleFile::MakeDir(const std::string& path) {
    return Locked([&](TSingleFileSystem& fs) {
        // The parent's modification time changes only when the folder was really created.
        if (fs.CreateDir(path)) {
            TouchFolder(fs, fs.ReadItem(fs.FindItem(path)).ParentID);
            return TDriveResult::Success();
        }
        // The reasons are tried in order: an item already there, a missing parent, then the
        // disk-full flag set during this request.
        if (fs.FileExists(path)) return TDriveResult::Failure(kDriveAlreadyExists);
        if (!ParentExists(fs, path)) return TDriveResult::Failure(kDrivePathNotFound);
        return TDriveResult::Failure(FDiskFull ? kDriveDiskFull : kDriveFailed);
    });
}

TDriveResult TSingleFile::MakeFile(const std::string& path) {
    return Locked([&](TSingleFileSystem& fs) {
        // The engine's create replaces an existing file; making one must not.
        if (fs.FindItem(path) >= kRootItem) return TDriveResult::Failure(kDriveAlreadyExists);
        if (!ParentExists(fs, path)) return TDriveResult::Failure(kDrivePathNotFound);
        if (fs.FileCreate(path) >= 0) {
            TouchFolder(fs, fs.ReadItem(fs.FindItem(path)).ParentID);
            return TDriveResult::Success();
        }
        return TDriveResult::Failure(FDiskFull ? kDriveDiskFull : kDriveFailed);
    });
}

TDriveResult TSingleFile::EraseFile(const std::string& path) {
    return Locked([&](TSingleFileSystem& fs) {
        const int32_t item = fs.FindItem(path);
        // An open file is not deleted: its name moves to the unlinked folder and its descriptors
        // keep reading it.
        if (IsOpenFile(fs, item))
            return UnlinkOpenItem(fs, item) ? TDriveResult::Success() : TDriveResult::Failure(kDriveFailed);
        // The parent is read before the delete removes the record; a missing item gives kRootItem,
        // a negative number that TouchFolder skips.
        const int32_t parent = item >= 0 ? fs.ReadItem(item).ParentID : kRootItem;
        if (fs.DeleteFile(path)) {
            TouchFolder(fs, parent);
            return TDriveResult::Success();
        }
        // A file still present after a failed delete is a failure; otherwise it was never there.
        return TDriveResult::Failure(fs.FileExists(path) ? kDriveFailed : kDriveFileNotFound);
    });
}

TDriveResult TSingleFile::EraseDir(const std::string& path) {
    return Locked([&](TSingleFileSystem& fs) {
        const int32_t item = fs.FindItem(path);
        const int32_t parent = item >= 0 ? fs.ReadItem(item).ParentID : kRootItem;
        // Frame items are refused before RemoveDir runs.
        if (!IsFrameItem(fs, item) && fs.RemoveDir(path)) {
            TouchFolder(fs, parent);
            return TDriveResult::Success();
        }
        return TDriveResult::Failure(fs.DirectoryExists(path) ? kDriveFailed : kDrivePathNotFound);
    });
}

TDriveResult TSingleFile::SetTimes(const std::string& path, const int64_t* creation,
                                   const int64_t* lastAccess, const int64_t* lastWrite) {
    return Locked([&](TSingleFileSystem& fs) {
        if (fs.SetFileTimes(path, creation, lastAccess, lastWrite)) return TDriveResult::Success();
        // A failed set is explained by what is missing, or is a plain failure.
        return TDriveResult::Failure(MissingItemCode(fs, path));
    });
}

TDriveResult TSingleFile::SetAttributes(const std::string& path, uint32_t attr) {
    return Locked([&](TSingleFileSystem& fs) {
        const int32_t item = fs.FindItem(path);
        // The container root cannot take attributes; any other miss is explained by
        // MissingItemCode.
        if (item < 0) return TDriveResult::Failure(item == kRootItem ? kDriveFailed : MissingItemCode(fs, path));
        const uint32_t directory = fs.ReadItem(item).Attr & faDirectory;
        // The item's own directory bit always wins and faVolumeID is dropped: a request with
        // faDirectory on a file clears it, one without it on a folder keeps it.
        const uint32_t value = (attr & ~uint32_t(faDirectory | faVolumeID)) | directory;
        if (fs.FileSetAttr(path, value) == 0) return TDriveResult::Success();
        return TDriveResult::Failure(MissingItemCode(fs, path));
    });
}

// ---------------------------------------------------------------- file data

TDriveResult TSingleFile::FlushFile(const std::string& path) {
    return Locked([&](TSingleFileSystem& fs) {
        // The open for writing only proves the file exists and may be written; Flush takes no
        // handle.
        TOpenFile file(fs, path, kModeReadWrite);
        if (!file.IsOpen()) return TDriveResult::Failure(MissingItemCode(fs, path));
        fs.Flush();
        return TDriveResult::Success();
    });
}

TDriveResult TSingleFile::ReadData(const std::string& path, void* buffer, int32_t length, int32_t& count,
                                   int64_t offset) {
    count = 0;
    return Locked([&](TSingleFileSystem& fs) {
        TOpenFile file(fs, path, kModeRead);
        if (!file.IsOpen()) return TDriveResult::Failure(MissingItemCode(fs, path));
        // A seek that lands anywhere but the requested offset is a failure.
        if (length < 0 || offset < 0 || fs.FileSeek(file.Handle(), offset, soBeginning) != offset)
            return TDriveResult::Failure(kDriveFailed);
        // The count may be less than length when the read passes the end of the file.
        count = fs.FileRead(file.Handle(), buffer, length);
        // The read stops early at the end of the file without an error; an
        // error means a page could not be read or did not check out.
        if (fs.LastError() != TEngineError::Ok) return TDriveResult::Failure(kDriveFailed);
        return TDriveResult::Success();
    });
}

TDriveResult TSingleFile::WriteData(const std::string& path, const void* buffer, int32_t length,
                                    int32_t& count, int64_t offset) {
    count = 0;
    return Locked([&](TSingleFileSystem& fs) {
        TOpenFile file(fs, path, kModeReadWrite);
        if (!file.IsOpen()) return TDriveResult::Failure(MissingItemCode(fs, path));
        if (length < 0 || offset < 0 || fs.FileSeek(file.Handle(), offset, soBeginning) != offset)
            return TDriveResult::Failure(kDriveFailed);
        count = fs.FileWrite(file.Handle(), buffer, length);
        // A short write is a failure: disk full first, otherwise the engine's error, which
        // FailureOf turns into kDriveFailed even when the engine reported Ok.
        if (count < length)
            return TDriveResult::Failure(FDiskFull ? kDriveDiskFull : FailureOf(DriveCodeOf(fs.LastError())));
        return TDriveResult::Success();
    });
}

TDriveResult TSingleFile::ResizeFile(const std::string& path, int64_t size) {
    return Locked([&](TSingleFileSystem& fs) {
        TOpenFile file(fs, path, kModeReadWrite);
        if (!file.IsOpen()) return TDriveResult::Failure(MissingItemCode(fs, path));
        // Checked after the open, so a missing file is reported as missing rather than as a bad
        // size.
        if (size < 0) return TDriveResult::Failure(kDriveFailed);
        const int64_t result = fs.FileSetSize(file.Handle(), size);
        // FileSetSize returns the new size or a negated engine code; any other value, such as a
        // smaller size, is a failure.
        if (result == size) return TDriveResult::Success();
        return TDriveResult::Failure(FDiskFull ? kDriveDiskFull : FailureOf(DriveCodeOfReturn(result)));
    });
}

TDriveResult TSingleFile::StampFile(const std::string& path, int64_t lastWrite) {
    return Locked([&](TSingleFileSystem& fs) {
        TOpenFile file(fs, path, kModeRead);
        if (!file.IsOpen()) return TDriveResult::Failure(MissingItemCode(fs, path));
        int64_t local = 0;
        uint16_t date = 0;
        uint16_t time = 0;
        // The time is turned to local time and then into the DOS date and time, which fails for
        // times outside the DOS range.
        if (!FileTimeToLocalFileTime(lastWrite, local) || !FileTimeToDosDateTime(local, date, time))
            return TDriveResult::Failure(kDriveFailed);
        // The DOS date fills the high 16 bits and the time the low 16 bits.
        const int32_t age = int32_t((uint32_t(date) << 16) | time);
        if (fs.FileSetDate(file.Handle(), age) != 0) return TDriveResult::Failure(kDriveFailed);
        return TDriveResult::Success();
    });
}

// ---------------------------------------------------------------- moves

TDriveResult TSingleFile::MoveItem(const std::string& oldPath, const std::string& newPath, bool replace) {
    return Locked([&](TSingleFileSystem& fs) {
        const int32_t source = fs.FindItem(oldPath);
        // A missing source or a frame item is refused before anything changes.
        if (source < 0 || IsFrameItem(fs, source)) return TDriveResult::Failure(kDriveFailed);
        // The same path is a move that does nothing.
        if (oldPath == newPath) return TDriveResult::Success();

        std::string newDir, newName;
        // A new path without a separator lands in the engine's current folder.
        int32_t newParent = fs.FindItem(fs.GetCurrentDir());
        if (SplitPath(newPath, newDir, newName)) {
            if (!fs.DirectoryExists(newDir)) return TDriveResult::Failure(kDrivePathNotFound);
            newParent = fs.FindItem(newDir);
        } else {
            newName = newPath;
        }
        const bool sourceIsDir = fs.ReadItem(source).IsDirectory != 0;
        // A folder never goes below itself; checked before anything at the
        // target is removed.
        if (sourceIsDir && IsInSubtree(fs, newParent, source)) return TDriveResult::Failure(kDriveFailed);

        const int32_t target = fs.FindItem(newPath);
        // The same item under another letter case is a plain rename.
        if (target >= kRootItem && target != source) {
            // An existing target is removed only when replacing is allowed, and only if its kind
            // matches the source.
            if (!replace) return TDriveResult::Failure(kDriveAlreadyExists);
            if (IsFrameItem(fs, target)) return TDriveResult::Failure(kDriveFailed);
            const bool targetIsDir = fs.ReadItem(target).IsDirectory != 0;
            if (sourceIsDir && !targetIsDir) return TDriveResult::Failure(kDriveNotDirectory);
            if (!sourceIsDir && targetIsDir) return TDriveResult::Failure(kDriveIsDirectory);
            if (targetIsDir) {
                // A target folder must be empty; it is removed before the source takes its name.
                if (!fs.IsDirectoryEmpty(newPath)) return TDriveResult::Failure(kDriveDirNotEmpty);
                if (!fs.RemoveDir(newPath)) return TDriveResult::Failure(kDriveFailed);
            } else if (IsOpenFile(fs, target)) {
                // The replaced file stays readable through its descriptors.
                if (!UnlinkOpenItem(fs, target)) return TDriveResult::Failure(FDiskFull ? kDriveDiskFull : kDriveFailed);
            } else if (!fs.DeleteFile(newPath)) {
                return TDriveResult::Failure(kDriveFailed);
            }
        }
        // Open or not, the item keeps its number, handles and times.
        const int32_t oldParent = fs.ReadItem(source).ParentID;
        if (!Relink(fs, source, newParent, newName)) return TDriveResult::Failure(kDriveFailed);
        TouchFolder(fs, oldParent);
        // A rename within one folder touches that folder once; a move touches both.
        if (newParent != oldParent) TouchFolder(fs, newParent);
        return TDriveResult::Success();
    });
}

TDriveResult TSingleFile::MoveFileLocked(const std::string& oldPath, const std::string& newPath) {
    return Locked([&](TSingleFileSystem& fs) {
        // The engine's own move runs with none of MoveItem's checks.
        if (fs.MoveFile(oldPath, newPath)) return TDriveResult::Success();
        return TDriveResult::Failure(FDiskFull ? kDriveDiskFull : kDriveFailed);
    });
}

// ---------------------------------------------------------------- descriptors

TDriveResult TSingleFile::OpenDescriptor(uint64_t key, const std::string& path, bool write) {
    return Locked([&](TSingleFileSystem& fs) {
        // One descriptor per key: a second open under a context already in use is refused.
        if (FDescriptors.count(key)) return TDriveResult::Failure(kDriveFailed);
        const int32_t item = fs.FindItem(path);
        // A folder cannot take a descriptor; MissingItemCode says why, which for an existing
        // folder is a plain failure.
        if (item < 0 || fs.ReadItem(item).IsDirectory) return TDriveResult::Failure(MissingItemCode(fs, path));
        // The access time is saved before the open, so the Never rule can put it back.
        const int64_t accessed = fs.ReadItem(item).LastAccessTime;
        const int32_t handle = fs.FileOpen(path, write ? kModeReadWrite : kModeRead);
        if (handle < 0) return TDriveResult::Failure(MissingItemCode(fs, path));
        // The handle stays open in the map until CloseDescriptor; that open handle is what makes
        // IsOpenFile unlink the item instead of deleting it.
        FDescriptors[key] = TDescriptor{handle, item};
        if (FAccessTimes == TAccessTimes::Never) {
            // The open for reading may have recorded an access: undone.
            FileRec rec = fs.ReadItem(item);
            if (rec.LastAccessTime != accessed) {
                rec.LastAccessTime = accessed;
                fs.DirManager().WriteItem(item, rec);
            }
        }
        return TDriveResult::Success();
    });
}

TDriveResult TSingleFile::CloseDescriptor(uint64_t key) {
    return Locked([&](TSingleFileSystem& fs) {
        auto it = FDescriptors.find(key);
        if (it == FDescriptors.end()) return TDriveResult::Failure(kDriveFailed);
        // Copied before the erase so the handle and item stay usable.
        const TDescriptor d = it->second;
        FDescriptors.erase(it);
        fs.FileClose(d.Handle);
        // An unlinked item is deleted only when this was its last handle; other descriptors on the
        // same item keep it alive.
        if (IsUnlinked(fs, d.Item) && fs.DirManager().GetOpenCount(d.Item) == 0) {
            const std::string name = std::string(kUnlinkedFolder) + "\\" + fs.ReadItem(d.Item).NameString();
            // The descriptor is already gone when a failed delete is reported.
            if (!fs.DeleteFile(name)) return TDriveResult::Failure(kDriveFailed);
        }
        return TDriveResult::Success();
    });
}

bool TSingleFile::HasDescriptor(uint64_t key) {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // The lock is taken directly, not through Locked, so this answers even with no container open.
    return FDescriptors.count(key) != 0;
}

size_t TSingleFile::DescriptorCount() {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    return FDescriptors.size();
}

size_t TSingleFile::UnlinkedCount() {
    size_t count = 0;
    Locked([&](TSingleFileSystem& fs) {
        // Zero when the unlinked folder does not exist or no container is open.
        if (fs.FindItem(kUnlinkedFolder) >= 0) count = NamesIn(fs, kUnlinkedFolder).size();
        return TDriveResult::Success();
    });
    return count;
}

TDriveResult TSingleFile::DescriptorRead(uint64_t key, void* buffer, int32_t length, int32_t& count,
                                         int64_t offset) {
    count = 0;
    return Locked([&](TSingleFileSystem& fs) {
        auto it = FDescriptors.find(key);
        if (it == FDescriptors.end()) return TDriveResult::Failure(kDriveFailed);
        const int32_t handle = it->second.Handle;
        if (length < 0 || offset < 0 || fs.FileSeek(handle, offset, soBeginning) != offset)
            return TDriveResult::Failure(kDriveFailed);
        count = fs.FileRead(handle, buffer, length);
        // The access time is stamped only after a read without an engine error.
        if (fs.LastError() != TEngineError::Ok) return TDriveResult::Failure(kDriveFailed);
        // Under the Strict rule each read stamps the current time; the other rules leave the time
        // as it is here.
        if (FAccessTimes == TAccessTimes::Strict) {
            FileRec rec = fs.ReadItem(it->second.Item);
            rec.LastAccessTime = NowFileTime();
            fs.DirManager().WriteItem(it->second.Item, rec);
        }
        return TDriveResult::Success();
    });
}

void TSingleFile::SetAccessTimes(TAccessTimes rule) {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // Applies to later opens and reads; open descriptors pick it up at their next call.
    FAccessTimes = rule;
}

TDriveResult TSingleFile::DescriptorWrite(uint64_t key, const void* buffer, int32_t length, int32_t& count,
                                          int64_t offset) {
    count = 0;
    return Locked([&](TSingleFileSystem& fs) {
        auto it = FDescriptors.find(key);
        if (it == FDescriptors.end()) return TDriveResult::Failure(kDriveFailed);
        const int32_t handle = it->second.Handle;
        if (length < 0 || offset < 0 || fs.FileSeek(handle, offset, soBeginning) != offset)
            return TDriveResult::Failure(kDriveFailed);
        count = fs.FileWrite(handle, buffer, length);
        // A short write fails the same way as in WriteData.
        if (count < length)
            return TDriveResult::Failure(FDiskFull ? kDriveDiskFull : FailureOf(DriveCodeOf(fs.LastError())));
        return TDriveResult::Success();
    });
}

TDriveResult TSingleFile::DescriptorResize(uint64_t key, int64_t size) {
    return Locked([&](TSingleFileSystem& fs) {
        auto it = FDescriptors.find(key);
        // An unknown key and a negative size are both plain failures.
        if (it == FDescriptors.end() || size < 0) return TDriveResult::Failure(kDriveFailed);
        const int64_t result = fs.FileSetSize(it->second.Handle, size);
        if (result == size) return TDriveResult::Success();
        return TDriveResult::Failure(FDiskFull ? kDriveDiskFull : FailureOf(DriveCodeOfReturn(result)));
    });
}

TDriveResult TSingleFile::DescriptorFlush(uint64_t key) {
    return Locked([&](TSingleFileSystem& fs) {
        // The key is only checked; the whole file system is flushed.
        if (!FDescriptors.count(key)) return TDriveResult::Failure(kDriveFailed);
        fs.Flush();
        return TDriveResult::Success();
    });
}

TDriveResult TSingleFile::DescriptorInfo(uint64_t key, TDriveFileInfo& info) {
    return Locked([&](TSingleFileSystem& fs) {
        auto it = FDescriptors.find(key);
        if (it == FDescriptors.end()) return TDriveResult::Failure(kDriveFailed);
        FillInfo(fs.ReadItem(it->second.Item), info);
        info.ItemNo = it->second.Item;
        // An unlinked item reports 0 links, any other 1; the callback passes this on as
        // NumberOfLinks.
        info.Links = IsUnlinked(fs, it->second.Item) ? 0 : 1;
        return TDriveResult::Success();
    });
}

TDriveResult TSingleFile::DescriptorSetTimes(uint64_t key, const int64_t* creation, const int64_t* lastAccess,
                                             const int64_t* lastWrite) {
    return Locked([&](TSingleFileSystem& fs) {
        auto it = FDescriptors.find(key);
        if (it == FDescriptors.end()) return TDriveResult::Failure(kDriveFailed);
        // The times are written straight into the record; a null pointer leaves its time as it is.
        FileRec rec = fs.ReadItem(it->second.Item);
        if (creation) rec.CreationTime = *creation;
        if (lastAccess) rec.LastAccessTime = *lastAccess;
        if (lastWrite) rec.LastWriteTime = *lastWrite;
        fs.DirManager().WriteItem(it->second.Item, rec);
        return TDriveResult::Success();
    });
}

TDriveResult TSingleFile::DescriptorSetAttributes(uint64_t key, uint32_t attr) {
    return Locked([&](TSingleFileSystem& fs) {
        auto it = FDescriptors.find(key);
        if (it == FDescriptors.end()) return TDriveResult::Failure(kDriveFailed);
        FileRec rec = fs.ReadItem(it->second.Item);
        // The same attribute rule as SetAttributes, written into the record without a path lookup.
        rec.Attr = (attr & ~uint32_t(faDirectory | faVolumeID)) | (rec.Attr & faDirectory);
        fs.DirManager().WriteItem(it->second.Item, rec);
        return TDriveResult::Success();
    });
}

TDriveResult TSingleFile::KeepAlive() {
    // Only takes and releases the lock, so it returns once any operation running on another thread
    // has finished.
    std::lock_guard<std::recursive_mutex> guard(FLock);
    return TDriveResult::Success();
}

}  // namespace qd
