/*
 * Implements the qdisk subcommands on a disk file. Each command reads the password into a wiped
 * holder and reports any failure by throwing TCliError. All but create open the disk at the access
 * they need and turn user paths into paths under kDataFolder with DrivePath. put and get first
 * walk the whole source tree to total its bytes for the progress bar and to check local path
 * lengths, then copy recursively. get makes every local item relative to folder descriptors,
 * without following links. gSkippedItems counts stored names that cannot be used; list and get
 * finish their work and then fail if it is non-zero. Repair and password change go through
 * RunRebuild, which turns SIGINT and SIGTERM into a cancel request through the engine's progress
 * callback.
 */
#include "cli/Commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "cipher/NameCompare.h"
#include "cli/CliError.h"
#include "cli/DiskAccess.h"
#include "cli/ErrorText.h"
#include "cli/ProgressBar.h"
#include "container/CreateDisk.h"
#include "container/DriveSettings.h"
#include "container/RepairDisk.h"
#include "engine/KeyRecord.h"
#include "engine/PageFileManager.h"
#include "engine/SingleFileSystem.h"
#include "platform/DriveLetters.h"
#include "platform/Exception.h"
#include "platform/File.h"
#include "platform/Time.h"

namespace qd::cli {
namespace {

// Copy buffer size for put, get and cat, and the largest request passed to one FileRead or
// FileWrite call; it fits easily in their int32_t counts.
constexpr int32_t kChunk = 1 << 20;

// The password, wiped when the command ends.
struct TPassword {
    std::string Value;
    // Because this is a destructor, the wipe also runs when a command leaves by throwing.
    ~TPassword() { WipeString(Value); }
};

// Items a command skipped because their stored names cannot be used; a
// command that skipped any ends with a failure after doing the rest.
int gSkippedItems = 0;

// Assumes containerPath begins with kDataFolder: it strips that prefix and shows backslashes as
// slashes. The root folder leaves nothing after the strip and is shown as "/".
std::string ShownPath(const std::string& containerPath) {
    std::string shown = containerPath.substr(std::strlen(kDataFolder));
    std::replace(shown.begin(), shown.end(), '\\', '/');
    return shown.empty() ? "/" : shown;
}

// Missing items come back as nullopt, so callers can test existence and read the record in one
// step.
std::optional<FileRec> Item(TSingleFileSystem& fs, const std::string& path) {
    int32_t item = fs.FindItem(path);
    if (item < 0) return std::nullopt;
    return fs.ReadItem(item);
}

// False both for a path that does not exist and for a file.
bool IsFolder(TSingleFileSystem& fs, const std::string& path) {
    auto rec = Item(fs, path);
    return rec && rec->IsDirectory;
}

// Collects every entry of the folder with a "*.*" search and closes the search even if nothing was
// found. Sorting with CompareNames gives list, get and the byte totals the same order.
std::vector<TSearchRec> Children(TSingleFileSystem& fs, const std::string& folder) {
    std::vector<TSearchRec> out;
    TSearchRec sr;
    for (int32_t rc = fs.FindFirst(JoinContainerPath(folder, "*.*"), faAnyFile, sr); rc == 0;
         rc = fs.FindNext(sr))
        out.push_back(sr);
    fs.FindClose(sr);
    std::sort(out.begin(), out.end(),
              [](const TSearchRec& a, const TSearchRec& b) { return CompareNames(a.Name, b.Name) < 0; });
    return out;
}

struct timespec ToTimespec(int64_t fileTime) {
    int64_t s, ns;
    FileTimeToUnix(fileTime, s, ns);
    struct timespec ts;
    ts.tv_sec = time_t(s);
    ts.tv_nsec = long(ns);
    return ts;
}

int64_t FromTimespec(const struct timespec& ts) { return UnixToFileTime(ts.tv_sec, ts.tv_nsec); }

// Uses the local time zone at minute precision. The fixed format fits well within 32 bytes.
std::string LocalTimeText(int64_t fileTime) {
    struct timespec ts = ToTimespec(fileTime);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    return text;
}

// Gives the last component after trailing slashes are dropped. Example: "x/y//" gives "y". "/"
// keeps its single slash, and the text after it is empty, so it gives "", which CmdGet rejects.
std::string LocalName(const std::string& localPath) {
    std::string p = localPath;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t cut = p.find_last_of('/');
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

// Local trees are walked without following symbolic links (lstat); with
// dereference (-L) a link's target is copied instead, and a folder already on
// the path being copied (same device and inode) is not entered again, so a
// link back up the tree cannot recurse. Only regular files and folders are
// copied; links (without -L) and special files are skipped with a notice.
struct TLocalWalk {
    bool Dereference = false;
    // Pushed when a folder is entered and popped when it is left, so it holds only the chain from
    // the source root down to the current folder.
    std::vector<std::pair<dev_t, ino_t>> Folders;  // the folders on the current path

    // A linear search by (device, inode) pair; the list is as long as the current depth.
    bool OnPath(const struct stat& st) const {
        return std::find(Folders.begin(), Folders.end(), std::make_pair(st.st_dev, st.st_ino)) != Folders.end();
    }
};

// Shows only the first 60 bytes of the path. The limit shown is PATH_MAX - 1 because PATH_MAX
// counts the terminating NUL.
[[noreturn]] void PathTooLong(const std::string& path) {
    throw TCliError(fmt::format("the local path {}... is {} bytes long, more than the {} a path can have; "
                                "nothing was copied",
                                path.substr(0, 60), path.size(), PATH_MAX - 1));
}

void CheckLocalPathLength(const std::string& path) {
    if (path.size() >= size_t(PATH_MAX)) PathTooLong(path);
}

// What a local item is for put: lstat, or stat through a link with -L.
// False (with a notice) for what put skips.
bool LocalItem(const std::string& path, const TLocalWalk& walk, struct stat& st, bool notice) {
    // A source that cannot be examined stops the command, while kinds that put does not copy are
    // only skipped.
    if (::lstat(path.c_str(), &st) != 0) throw TCliError("cannot read " + path + ": " + std::strerror(errno));
    if (S_ISLNK(st.st_mode)) {
        if (!walk.Dereference) {
            if (notice) std::cerr << "qdisk: skipping " << path << ": a symbolic link (-L copies what it points to)\n";
            return false;
        }
        // With -L the link is replaced by its target's status, so the type and loop checks below
        // apply to what the link points to.
        if (::stat(path.c_str(), &st) != 0) {
            if (notice) std::cerr << "qdisk: skipping " << path << ": a symbolic link to nothing\n";
            return false;
        }
    }
    // Only folders can loop. A file reached twice through links is simply copied twice.
    if (S_ISDIR(st.st_mode) && walk.OnPath(st)) {
        if (notice) std::cerr << "qdisk: skipping " << path << ": a link back to a folder being copied\n";
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        if (notice) std::cerr << "qdisk: skipping " << path << ": not a regular file or folder\n";
        return false;
    }
    return true;
}

// Sorted bytewise so local children are visited in a fixed order; "." and ".." are dropped so the
// walk cannot climb or repeat.
std::vector<std::string> LocalNames(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = ::opendir(path.c_str());
    if (!d) throw TCliError("cannot read the folder " + path + ": " + std::strerror(errno));
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The bytes put will copy; checks every local path's length first, so a
// path that is too long stops the command before anything is copied.
uint64_t LocalTreeBytes(const std::string& path, TLocalWalk& walk) {
    // The length is checked before the skip tests below, so an over-long path fails the command
    // even if it would later be skipped.
    CheckLocalPathLength(path);
    struct stat st;
    // Notices are off here; PutTree prints them during the copy, so each appears once.
    if (!LocalItem(path, walk, st, false)) return 0;
    if (S_ISREG(st.st_mode)) return uint64_t(st.st_size);
    uint64_t total = 0;
    walk.Folders.emplace_back(st.st_dev, st.st_ino);
    std::vector<std::string> names;
    // An unreadable folder counts as 0 bytes here. PutTree reaches the same folder later and
    // throws from LocalNames.
    try {
        names = LocalNames(path);
    } catch (const TCliError&) {
        // Reported by the copy itself.
    }
    for (const auto& n : names) total += LocalTreeBytes(path + "/" + n, walk);
    walk.Folders.pop_back();
    return total;
}

// The bytes get will copy; checks the length of every local path it will
// make (under localPath) before anything is copied.
uint64_t ContainerTreeBytes(TSingleFileSystem& fs, const std::string& path, const std::string& localPath) {
    // localPath is the local name the copy would create for path. Children extend it with "/" +
    // name, as GetTree does.
    CheckLocalPathLength(localPath);
    auto rec = Item(fs, path);
    // A missing item adds nothing; CmdGet accepts the root even when it has no record.
    if (!rec) return 0;
    if (!rec->IsDirectory) return uint64_t(rec->Size);
    uint64_t total = 0;
    for (const auto& c : Children(fs, path))
        if (IsPathSegment(c.Name))  // other names are skipped by the copy itself
            total += ContainerTreeBytes(fs, JoinContainerPath(path, c.Name), localPath + "/" + c.Name);
    return total;
}

// ---------------------------------------------------------------- put

void PutFile(TSingleFileSystem& fs, const std::string& local, const TLocalWalk& walk,
             const std::string& target, TProgressBar& progress) {
    // O_NONBLOCK: an item swapped for a FIFO since it was checked cannot hang
    // the open; O_NOFOLLOW: nor can one swapped for a link.
    int fd = ::open(local.c_str(),
                    O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (walk.Dereference ? 0 : O_NOFOLLOW));
    // O_NOFOLLOW makes open fail on a link when -L is off, so a link swapped in since the check is
    // reported rather than followed.
    if (fd < 0) throw TCliError("cannot read " + local + ": " + std::strerror(errno));
    // Closes the descriptor on every return and throw below.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    struct stat st;
    // Checks the opened descriptor itself. A FIFO or device swapped in since LocalItem is caught
    // here and skipped, and O_NONBLOCK kept the open from waiting on it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::cerr << "qdisk: skipping " << local << ": not a regular file or folder\n";
        return;
    }
    if (IsFolder(fs, target)) throw TCliError("cannot replace the folder " + ShownPath(target) + " with a file");
    // An existing file is replaced only once the new content is complete, so
    // a failed copy (a full disk) never costs the old file.
    const bool replacing = Item(fs, target).has_value();
    // The new content goes to a temporary name in the same folder, tagged with the process id, and
    // is renamed over the target only after a complete copy.
    const std::string written =
        replacing ? JoinContainerPath(target.substr(0, target.find_last_of('\\')),
                                      fmt::format("~qdisk-{}.tmp", ::getpid()))
                  : target;
    int32_t h = fs.FileOpen(written, kModeCreate);
    if (h < 0) {
        if (fs.LastError() == TEngineError::DiskFull) throw TCliError("the disk is full: cannot create " + ShownPath(target));
        throw TCliError("cannot create " + ShownPath(target));
    }
    std::vector<uint8_t> buffer(kChunk);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read cut short by a signal is retried, not treated as an error.
        if (n < 0 && errno == EINTR) continue;
        // errno is saved first because FileClose and DeleteFile may change it.
        if (n < 0) {
            int err = errno;
            fs.FileClose(h);
            fs.DeleteFile(written);
            throw TCliError("cannot read " + local + ": " + std::strerror(err));
        }
        if (n == 0) break;
        // A short write ends the loop with ok false, and the partial file is deleted below.
        if (fs.FileWrite(h, buffer.data(), int32_t(n)) != int32_t(n)) {
            ok = false;
            break;
        }
        progress.Advance(uint64_t(n));
    }
    fs.FileClose(h);
    if (!ok) {
        const TEngineError code = fs.LastError();
        fs.DeleteFile(written);  // no half-copied file stays behind
        if (code == TEngineError::DiskFull) throw TCliError("the disk is full: cannot write " + ShownPath(target));
        throw TCliError(fmt::format("cannot write {} ({})", ShownPath(target), EngineErrorText(code)));
    }
    // The old file is deleted before the rename so the name is free. If either step fails, the
    // temporary file is removed.
    if (replacing && (!fs.DeleteFile(target) || !fs.RenameFile(written, target))) {
        fs.DeleteFile(written);
        throw TCliError("cannot replace " + ShownPath(target));
    }
    // Times are set last because writing the content would overwrite them; the first time argument
    // is left null.
    int64_t access = FromTimespec(st.st_atim), write = FromTimespec(st.st_mtim);
    fs.SetFileTimes(target, nullptr, &access, &write);
}

void PutTree(TSingleFileSystem& fs, const std::string& local, const std::string& target, TLocalWalk& walk,
             TProgressBar& progress) {
    struct stat st;
    // Items LocalItem rejects are skipped here with a notice; only files and folders go on.
    if (!LocalItem(local, walk, st, true)) return;
    if (S_ISREG(st.st_mode)) return PutFile(fs, local, walk, target, progress);
    // An existing folder is merged into. An existing file of that name stops the command.
    if (!IsFolder(fs, target)) {
        if (Item(fs, target)) throw TCliError(ShownPath(target) + " exists and is not a folder");
        if (!fs.CreateDir(target)) {
            if (fs.LastError() == TEngineError::DiskFull) throw TCliError("the disk is full: cannot create " + ShownPath(target));
            throw TCliError("cannot create the folder " + ShownPath(target));
        }
    }
    walk.Folders.emplace_back(st.st_dev, st.st_ino);
    for (const auto& n : LocalNames(local)) {
        const std::string child = local + "/" + n;
        struct stat cst;
        // Skippable children are dropped before the name test, so an unstorable name on a skipped
        // link does not fail the command.
        if (!LocalItem(child, walk, cst, true)) continue;
        // Unlike get, put stops at the first name the disk file cannot hold.
        if (!IsStorableName(n)) throw TCliError("cannot store " + child + ": a disk file cannot hold that name");
        PutTree(fs, child, JoinContainerPath(target, n), walk, progress);
    }
    walk.Folders.pop_back();
    // Folder times are set after the children are written, since adding entries changes the
    // folder.
    int64_t access = FromTimespec(st.st_atim), write = FromTimespec(st.st_mtim);
    fs.SetFileTimes(target, nullptr, &access, &write);
}

// ---------------------------------------------------------------- get

// Everything get makes below the destination is made relative to the
// descriptor of its folder, never through a symbolic link: files are written
// to a new temporary file (O_CREAT|O_EXCL|O_NOFOLLOW, unpredictable name) and
// renamed over the name, which replaces a link planted there instead of
// writing through it (as tar does); a link where a folder is to be made is
// removed and the folder made in its place. New items get the usual modes
// (0666 and 0777 less the umask) and the stored times.

struct TDirFd {
    // -1 means no descriptor; the destructor closes any valid one, so every folder opened by get
    // is released on throw.
    int Fd = -1;
    ~TDirFd() {
        if (Fd >= 0) ::close(Fd);
    }
};

// 8 bytes from getrandom become 16 hex digits, as in ".qdisk-" + 16 hex + ".part". A short or
// failed draw stops the command instead of falling back to a guessable name.
std::string TempName() {
    unsigned char bytes[8];
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
        throw TCliError("cannot draw random bytes for a temporary file name");
    std::string name = ".qdisk-";
    for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
    return name + ".part";
}

void GetFile(TSingleFileSystem& fs, const std::string& path, const FileRec& rec, int folderFd,
             const std::string& name, const std::string& local, TProgressBar& progress) {
    struct stat existing;
    // The test does not follow links, so only a real folder blocks the copy; a link of that name
    // is replaced by the rename.
    if (::fstatat(folderFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode))
        throw TCliError("cannot replace the folder " + local + " with a file");
    int32_t h = fs.FileOpen(path, kOpenRead);
    if (h < 0) throw TCliError("cannot open " + ShownPath(path));
    const std::string temp = TempName();
    // O_EXCL with O_NOFOLLOW fails on any existing item of this name, so the copy is never written
    // through a link. The file is created with mode 0666 less the umask.
    int fd = ::openat(folderFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        int err = errno;
        fs.FileClose(h);
        throw TCliError("cannot write " + local + ": " + std::strerror(err));
    }
    std::vector<uint8_t> buffer(kChunk);
    // The stored size drives the loop. A shorter read than asked means the disk file is damaged,
    // and the copy is abandoned.
    int64_t left = rec.Size;
    std::string failure;
    while (left > 0 && failure.empty()) {
        int32_t want = int32_t(std::min<int64_t>(left, kChunk));
        int32_t got = fs.FileRead(h, buffer.data(), want);
        if (got != want) {
            failure = fmt::format("cannot read {}: the disk file is damaged ({}); repair it",
                                  ShownPath(path), EngineErrorText(fs.LastError()));
            break;
        }
        // Handles partial writes. A zero return makes no progress and is reported as ENOSPC so the
        // loop cannot spin.
        for (int32_t off = 0; off < got;) {
            ssize_t n = ::write(fd, buffer.data() + off, size_t(got - off));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failure = "cannot write " + local + ": " + std::strerror(n < 0 ? errno : ENOSPC);
                break;
            }
            off += int32_t(n);
        }
        left -= got;
        progress.Advance(uint64_t(got));
    }
    fs.FileClose(h);
    struct timespec times[2] = {ToTimespec(rec.LastAccessTime), ToTimespec(rec.LastWriteTime)};
    // Times are set while the descriptor is open and before the rename, so the final name carries
    // the stored times.
    if (failure.empty()) ::futimens(fd, times);
    // close can report a write failure that was delayed until then, so its result is checked.
    if (::close(fd) != 0 && failure.empty()) failure = "cannot write " + local + ": " + std::strerror(errno);
    // renameat replaces whatever holds the name, a link included, in one step; before that, the
    // name is left untouched.
    if (failure.empty() && ::renameat(folderFd, temp.c_str(), folderFd, name.c_str()) != 0)
        failure = "cannot write " + local + ": " + std::strerror(errno);
    if (!failure.empty()) {
        ::unlinkat(folderFd, temp.c_str(), 0);
        throw TCliError(failure);
    }
}

void GetTree(TSingleFileSystem& fs, const std::string& path, int folderFd, const std::string& name,
             const std::string& local, TProgressBar& progress) {
    auto rec = Item(fs, path);
    if (!rec) throw TCliError("no such file or folder: " + ShownPath(path));
    if (!rec->IsDirectory) return GetFile(fs, path, *rec, folderFd, name, local, progress);
    struct stat st;
    // Not following links lets a link of this name be told apart from a real folder.
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // Replaced, never followed.
            if (::unlinkat(folderFd, name.c_str(), 0) != 0 || ::mkdirat(folderFd, name.c_str(), 0777) != 0)
                throw TCliError("cannot replace the link " + local + " with a folder: " + std::strerror(errno));
        } else if (!S_ISDIR(st.st_mode)) {
            throw TCliError(local + " exists and is not a folder");
        }
    } else if (::mkdirat(folderFd, name.c_str(), 0777) != 0) {
        throw TCliError("cannot create the folder " + local + ": " + std::strerror(errno));
    }
    // O_NOFOLLOW makes the open fail if the folder was swapped for a link after it was checked or
    // made.
    TDirFd dir{::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.Fd < 0) throw TCliError("cannot open the folder " + local + ": " + std::strerror(errno));
    // Children are opened relative to dir.Fd, never by their full local path, so no link higher up
    // the local tree is followed.
    for (const auto& c : Children(fs, path)) {
        // A stored name that is not one path segment would name another item
        // (or a place outside this folder): it is skipped with a warning, the
        // copy goes on, and the command ends with a failure.
        if (!IsPathSegment(c.Name)) {
            std::cerr << "qdisk: skipped \"" << EscapedName(c.Name) << "\" in " << ShownPath(path)
                      << ": the name cannot be used as a file name; repair the disk file\n";
            ++gSkippedItems;
            continue;
        }
        GetTree(fs, JoinContainerPath(path, c.Name), dir.Fd, c.Name, local + "/" + c.Name, progress);
    }
    // Stored times are applied after the children are made, since creating them changes the
    // folder's times.
    struct timespec times[2] = {ToTimespec(rec->LastAccessTime), ToTimespec(rec->LastWriteTime)};
    ::futimens(dir.Fd, times);
}

// Long format prints a type letter, the size right-aligned in 14 columns ("-" for folders), the
// local write time and the escaped name. With recursion, all entries are printed first, then each
// subfolder follows after a blank line under its own header.
void ListFolder(TSingleFileSystem& fs, const std::string& path, bool longFormat, bool recursive, bool header) {
    if (header) std::cout << EscapedName(ShownPath(path)) << ":\n";
    auto children = Children(fs, path);
    for (const auto& c : children) {
        if (longFormat) {
            bool folder = (c.Attr & faDirectory) != 0;
            std::cout << fmt::format("{} {:>14} {}  {}\n", folder ? 'd' : '-',
                                     folder ? std::string("-") : std::to_string(c.Size64()),
                                     LocalTimeText(c.FindData.LastWriteTime), EscapedName(c.Name));
        } else {
            std::cout << EscapedName(c.Name) << "\n";
        }
    }
    if (!recursive) return;
    for (const auto& c : children) {
        if (!(c.Attr & faDirectory)) continue;
        // A folder whose name is not one path segment cannot be joined into a child path, so its
        // contents are skipped and counted.
        if (!IsPathSegment(c.Name)) {
            std::cerr << "qdisk: not listing inside \"" << EscapedName(c.Name) << "\" in " << ShownPath(path)
                      << ": the name cannot be used in a path; repair the disk file\n";
            ++gSkippedItems;
            continue;
        }
        std::cout << "\n";
        ListFolder(fs, JoinContainerPath(path, c.Name), longFormat, recursive, true);
    }
}

// Ctrl-C during a repair or password change asks the engine to cancel at the
// next item instead of killing the process half-way.
volatile std::sig_atomic_t gInterrupted = 0;

// Only stores into the sig_atomic_t flag, which a signal handler may do.
extern "C" void OnInterrupt(int) { gInterrupted = 1; }

class TInterruptScope {
public:
    // sa_flags is zero, so the handler stays installed after the first signal. The previous
    // handlers are saved and restored by the destructor, so the cancel behaviour lasts only for
    // this scope.
    TInterruptScope() {
        gInterrupted = 0;
        struct sigaction sa = {};
        sa.sa_handler = OnInterrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &FSavedInt);
        sigaction(SIGTERM, &sa, &FSavedTerm);
    }
    ~TInterruptScope() {
        sigaction(SIGINT, &FSavedInt, nullptr);
        sigaction(SIGTERM, &FSavedTerm, nullptr);
    }

private:
    struct sigaction FSavedInt, FSavedTerm;
};

// Runs a rebuild with a progress bar and cancellation on Ctrl-C.
void RunRebuild(TSingleFileSystem& fs, const std::function<bool()>& rebuild, const std::string& what) {
    // Declared first so the handlers are still installed while the bar is destroyed at the end.
    TInterruptScope interrupt;
    TProgressBar bar = TProgressBar::Percent();
    // The engine calls this during the rebuild. A negative percent is shown as 0, and a pending
    // interrupt turns into a cancel at the next call.
    fs.OnProgressCancel = [&bar](TSingleFileSystem&, bool& cancel, double percent) {
        bar.SetDone(uint64_t(percent < 0 ? 0 : percent));
        if (gInterrupted) cancel = true;
    };
    bool ok = rebuild();
    bar.Finish();
    // The error is picked in this order: an interrupt means cancelled, then a failed rename means
    // the rebuilt copy was left under the name with "_new", and anything else is reported as a
    // failure.
    if (!ok) {
        if (gInterrupted) throw TCliError(what + " cancelled; the disk file was left as it was");
        if (fs.LastError() == TEngineError::RepairRenameFailed)
            throw TCliError(what + " failed: the rebuilt disk file could not take the file's name; it was "
                                   "left beside it as " + fs.FileName() + "_new");
        throw TCliError(what + " failed; the disk file was left as it was");
    }
}

}  // namespace

void CmdRepair(const std::string& disk, const TPasswordOptions& passwordOptions) {
    TPassword password{ReadPassword(passwordOptions, false)};
    auto fs = OpenDisk(disk, password.Value, TAccess::Repair);
    std::string log;
    // The log is printed even when the repair throws, and the error is then thrown again.
    try {
        RunRebuild(*fs, [&] { return RepairDisk(*fs, log); }, "repair");
    } catch (...) {
        // Adds a final newline only when the log lacks one.
        if (!log.empty()) std::cout << log << (log.back() == '\n' ? "" : "\n");
        throw;
    }
    if (log.empty())
        std::cout << "Repair finished: no problems found.\n";
    else
        std::cout << log;
}

void CmdChangePassword(const std::string& disk, const TPasswordOptions& passwordOptions,
                       const std::string& newPasswordFile) {
    TPassword password{ReadPassword(passwordOptions, false)};
    auto fs = OpenDisk(disk, password.Value, TAccess::Write);
    TPasswordOptions newOptions;
    newOptions.File = newPasswordFile;
    // Both passwords cannot come from standard input, so the new one must come from a file.
    if (newPasswordFile.empty() && passwordOptions.Stdin)
        throw TCliError("with --password-stdin give the new password with --new-password-file");
    // Without a file, a heading tells the user that the prompt that follows is for the new
    // password.
    std::cerr << (newPasswordFile.empty() ? "New password.\n" : "");
    TPassword fresh{ReadPassword(newOptions, true)};
    // The new password is checked before the rebuild begins, so a long one changes nothing.
    if (fresh.Value.size() > size_t(kMaxPasswordLength))
        throw TCliError(fmt::format("the new password is longer than {} bytes", kMaxPasswordLength));
    if (fresh.Value.empty()) std::cerr << "qdisk: warning: empty password, the disk file will not be encrypted\n";
    RunRebuild(*fs, [&] { return fs->ChangePassword(fresh.Value, "", ""); }, "password change");
}

void CmdSettings(const std::string& disk, const std::string* driveName, const std::string* driveLetter,
                 const TPasswordOptions& passwordOptions) {
    TPassword password{ReadPassword(passwordOptions, false)};
    bool change = driveName || driveLetter;
    // Read access is enough when settings are only shown.
    auto fs = OpenDisk(disk, password.Value, change ? TAccess::Write : TAccess::Read);
    TDriveSettings settings = ParseSettingsText(ReadConfigText(*fs));
    if (change) {
        if (driveName) settings.DriveName = *driveName;
        if (driveLetter) settings.DriveLetter = *driveLetter;
        // Both values are checked after the update, so a value taken unchanged from the disk file
        // is checked too.
        if (settings.DriveName.find_first_of("\r\n") != std::string::npos ||
            settings.DriveLetter.find_first_of("\r\n") != std::string::npos)
            throw TCliError("a drive name or letter cannot contain a line break");
        // The settings are rebuilt from the two values and written back; false means the disk file
        // has no settings file.
        if (!WriteConfigText(*fs, BuildSettingsText(settings.DriveName, settings.DriveLetter, true)))
            throw TCliError("the disk file has no settings file; its settings cannot be changed");
        fs->Flush();
    }
    std::cout << fmt::format("Drive name:    {}\nDrive letter:  {}\n", settings.DriveName, settings.DriveLetter);
}

void CmdCreate(const TCreateOptions& options, const TPasswordOptions& passwordOptions) {
    struct stat st;
    // stat follows links, so the check applies to what the path names. Anything that is not a
    // regular file is refused even with --force.
    if (::stat(options.DiskFile.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) throw TCliError(options.DiskFile + " exists and is not a file");
        if (!options.Force) throw TCliError(options.DiskFile + " already exists (use --force to replace it)");
    }
    std::string letter = options.DriveLetter;
    // With no letter given, the first one GetFreeDriveLetters reports is used.
    if (letter.empty()) {
        auto free = GetFreeDriveLetters();
        if (free.empty()) throw TCliError("no drive letter from D to Z is free; choose one with --drive-letter");
        letter = free.front();
    }
    // The password is asked for only after the path and letter checks, so a command that would
    // fail anyway never prompts.
    TPassword password{ReadPassword(passwordOptions, true)};
    if (password.Value.size() > size_t(kMaxPasswordLength))
        throw TCliError(fmt::format("the password is longer than {} bytes", kMaxPasswordLength));
    if (password.Value.empty()) std::cerr << "qdisk: warning: empty password, the disk file is not encrypted\n";
    std::string error;
    switch (CreateDiskFile(options.DiskFile, password.Value, options.DriveName, letter, &error)) {
        case TCreateDiskOutcome::Created:
            return;
        case TCreateDiskOutcome::CreateError:
            throw TCliError("cannot create " + options.DiskFile + (error.empty() ? "" : ": " + error));
        case TCreateDiskOutcome::ConfigError:
            throw TCliError("cannot create " + options.DiskFile + ": the settings could not be written");
    }
}

// Counts only files and folders under the data folder, found by walking each item's parent chain.
// If there is no data folder, the counts stay 0.
void CmdInfo(const std::string& disk, const TPasswordOptions& passwordOptions) {
    TPassword password{ReadPassword(passwordOptions, false)};
    auto fs = OpenDisk(disk, password.Value, TAccess::Read);
    TDriveSettings settings = ParseSettingsText(ReadConfigText(*fs));
    int32_t data = fs->FindItem(kDataFolder);
    int64_t files = 0, folders = 0;
    for (int32_t i = 0; i < fs->ItemCount() && data >= 0; ++i) {
        FileRec rec = fs->ReadItem(i);
        if (rec.Deleted) continue;
        bool inside = false;
        // steps is capped at ItemCount, so a cycle in damaged parent links ends the walk.
        for (int32_t p = rec.ParentID, steps = 0; p >= 0 && steps <= fs->ItemCount(); ++steps) {
            if (p == data) {
                inside = true;
                break;
            }
            p = fs->ReadItem(p).ParentID;
        }
        if (inside) ++(rec.IsDirectory ? folders : files);
    }
    int64_t size = fs->ContainerSize();
    std::cout << fmt::format("Disk file:     {}\n", disk)
              << fmt::format("Drive name:    {}\n", settings.DriveName)
              << fmt::format("Drive letter:  {}\n", settings.DriveLetter)
              << fmt::format("Page size:     {} bytes\n", fs->PageFile().PageSize())
              << fmt::format("Size on disk:  {} bytes ({:.1f} MB)\n", size, double(size) / 1e6)
              << fmt::format("Encrypted:     {}\n", fs->IsEncrypted() ? "yes" : "no")
              << fmt::format("Files:         {}\n", files)
              << fmt::format("Folders:       {}\n", folders);
}

void CmdList(const std::string& disk, const std::string& userPath, bool longFormat, bool recursive,
             const TPasswordOptions& passwordOptions) {
    TPassword password{ReadPassword(passwordOptions, false)};
    auto fs = OpenDisk(disk, password.Value, TAccess::Read);
    std::string path = DrivePath(userPath);
    auto rec = Item(*fs, path);
    if (!rec) throw TCliError("no such file or folder: " + ShownPath(path));
    // A file path is listed as a single line, in the same format as ListFolder.
    if (!rec->IsDirectory) {
        // Fields of the packed record are copied out before use: a
        // reference to one would be misaligned.
        const int64_t size = rec->Size;
        // Fields of the packed record are copied out before use, since a reference to one would be
        // misaligned.
        const int64_t written = rec->LastWriteTime;
        if (longFormat)
            std::cout << fmt::format("- {:>14} {}  {}\n", size, LocalTimeText(written), EscapedName(rec->NameString()));
        else
            std::cout << EscapedName(rec->NameString()) << "\n";
        return;
    }
    // The folder header is printed only for recursive listings.
    ListFolder(*fs, path, longFormat, recursive, recursive);
    if (gSkippedItems > 0) throw TCliError(std::to_string(gSkippedItems) + " folder(s) could not be listed");
}

void CmdPut(const std::string& disk, const std::vector<std::string>& sources, const std::string& dest,
            bool dereference, const TPasswordOptions& passwordOptions) {
    TPassword password{ReadPassword(passwordOptions, false)};
    auto fs = OpenDisk(disk, password.Value, TAccess::Write);
    std::string target = DrivePath(dest);
    bool intoFolder = IsFolder(*fs, target);
    // A destination that is not a folder names the new item itself. That allows only one source,
    // the name must be storable and not the root, and the parent must already exist.
    if (!intoFolder) {
        if (sources.size() > 1) throw TCliError("the destination " + ShownPath(target) + " is not a folder");
        std::string parent = target.substr(0, target.find_last_of('\\'));
        if (target == kDataFolder || !IsFolder(*fs, parent))
            throw TCliError("no such folder: " + ShownPath(parent));
        if (!IsStorableName(LastSegment(target)))
            throw TCliError("cannot store " + ShownPath(target) + ": a disk file cannot hold that name");
    }
    TLocalWalk walk;
    walk.Dereference = dereference;
    uint64_t total = 0;
    // All byte totals and path-length checks finish before the first item is copied.
    for (const auto& s : sources) total += LocalTreeBytes(s, walk);
    TProgressBar progress(total);
    for (const auto& s : sources) {
        std::string name = LocalName(s);
        if (intoFolder && !IsStorableName(name))
            throw TCliError("cannot store " + s + ": a disk file cannot hold that name");
        // When copying into a folder, each source keeps its local name; otherwise the single
        // source takes the destination's name.
        PutTree(*fs, s, intoFolder ? JoinContainerPath(target, name) : target, walk, progress);
    }
    progress.Finish();
    // Writes the changes to the disk file before the command ends.
    fs->Flush();
}

void CmdGet(const std::string& disk, const std::vector<std::string>& sources, const std::string& dest,
            const TPasswordOptions& passwordOptions) {
    TPassword password{ReadPassword(passwordOptions, false)};
    auto fs = OpenDisk(disk, password.Value, TAccess::Read);
    struct stat st;
    // stat follows links here, so a destination the user names as a link to a folder is copied
    // into.
    bool intoFolder = ::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!intoFolder && sources.size() > 1) throw TCliError("the destination " + dest + " is not a folder");
    // The destination is taken as given (a link the user names is followed);
    // everything below it is made without following links.
    std::string folder = dest, destName;
    if (!intoFolder) {
        destName = LocalName(dest);
        size_t cut = dest.find_last_of('/');
        // Splits a new destination into its folder and name. Example: "out" gives ".", "/out"
        // gives "/", and "a/b" gives "a".
        folder = cut == std::string::npos ? "." : cut == 0 ? "/" : dest.substr(0, cut);
        if (destName.empty() || destName == "." || destName == ".." || destName == "/")
            throw TCliError("cannot write to " + dest);
    }
    auto localFor = [&](const std::string& path) {
        // The drive's root has no last segment, so a copied root is named "Data".
        std::string name = path == kDataFolder ? std::string("Data") : LastSegment(path);
        return intoFolder ? std::make_pair(name, dest + "/" + name) : std::make_pair(destName, dest);
    };
    uint64_t total = 0;
    for (const auto& s : sources) {
        std::string path = DrivePath(s);
        // The root is accepted even if it has no item record.
        if (!Item(*fs, path) && path != kDataFolder) throw TCliError("no such file or folder: " + ShownPath(path));
        total += ContainerTreeBytes(*fs, path, localFor(path).second);
    }
    // Opened once, without O_NOFOLLOW, because the destination is followed as given; every source
    // is then made relative to this descriptor.
    TDirFd folderFd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folderFd.Fd < 0) throw TCliError("cannot open the folder " + folder + ": " + std::strerror(errno));
    TProgressBar progress(total);
    for (const auto& s : sources) {
        std::string path = DrivePath(s);
        auto [name, local] = localFor(path);
        GetTree(*fs, path, folderFd.Fd, name, local, progress);
    }
    progress.Finish();
    if (gSkippedItems > 0) throw TCliError(std::to_string(gSkippedItems) + " item(s) could not be copied");
}

void CmdCat(const std::string& disk, const std::string& userPath, const TPasswordOptions& passwordOptions) {
    TPassword password{ReadPassword(passwordOptions, false)};
    auto fs = OpenDisk(disk, password.Value, TAccess::Read);
    std::string path = DrivePath(userPath);
    auto rec = Item(*fs, path);
    if (!rec) throw TCliError("no such file: " + ShownPath(path));
    if (rec->IsDirectory) throw TCliError(ShownPath(path) + " is a folder");
    int32_t h = fs->FileOpen(path, kOpenRead);
    if (h < 0) throw TCliError("cannot open " + ShownPath(path));
    std::vector<uint8_t> buffer(kChunk);
    int64_t left = rec->Size;
    while (left > 0) {
        int32_t want = int32_t(std::min<int64_t>(left, kChunk));
        int32_t got = fs->FileRead(h, buffer.data(), want);
        // Data read so far is written out before a short read is reported.
        if (got > 0) std::cout.write(reinterpret_cast<const char*>(buffer.data()), got);
        if (got != want) {
            fs->FileClose(h);
            throw TCliError(fmt::format("cannot read {}: the disk file is damaged ({}); repair it",
                                        ShownPath(path), EngineErrorText(fs->LastError())));
        }
        left -= got;
    }
    fs->FileClose(h);
    std::cout.flush();
    // The stream state is checked after the flush, so a write error on standard output, such as a
    // closed pipe, fails the command.
    if (!std::cout) throw TCliError("cannot write to standard output");
}

void CmdMkdir(const std::string& disk, const std::string& userPath, bool parents,
              const TPasswordOptions& passwordOptions) {
    TPassword password{ReadPassword(passwordOptions, false)};
    auto fs = OpenDisk(disk, password.Value, TAccess::Write);
    std::string path = DrivePath(userPath);
    // With -p the root already counts as made.
    if (path == kDataFolder) {
        if (parents) return;
        throw TCliError("/ already exists");
    }
    // Each segment from the full path up to the root is checked before anything is made. Example:
    // "…\a\b" checks "b", then "a".
    for (std::string p = path; p != kDataFolder; p = p.substr(0, p.find_last_of('\\')))
        if (!IsStorableName(LastSegment(p)))
            throw TCliError("cannot create " + ShownPath(path) + ": a disk file cannot hold that name");
    if (parents) {
        bool ok = false;
        try {
            // Exceptions from ForceDirectories are absorbed. The result is then judged by whether
            // the folder exists, which also covers a folder that was already there.
            ok = fs->ForceDirectories(path);
        } catch (const Exception&) {
        }
        if (!ok && !IsFolder(*fs, path)) {
            if (fs->LastError() == TEngineError::DiskFull) throw TCliError("the disk is full: cannot create " + ShownPath(path));
            throw TCliError("cannot create " + ShownPath(path) + ": a file is in the way");
        }
        return;
    }
    // Without -p the item must be new and its parent must already be a folder.
    if (Item(*fs, path)) throw TCliError(ShownPath(path) + " already exists");
    std::string parent = path.substr(0, path.find_last_of('\\'));
    if (!IsFolder(*fs, parent)) throw TCliError("no such folder: " + ShownPath(parent));
    if (!fs->CreateDir(path)) {
        if (fs->LastError() == TEngineError::DiskFull) throw TCliError("the disk is full: cannot create " + ShownPath(path));
        throw TCliError("cannot create " + ShownPath(path));
    }
}

void CmdRemove(const std::string& disk, const std::string& userPath, bool recursive,
               const TPasswordOptions& passwordOptions) {
    TPassword password{ReadPassword(passwordOptions, false)};
    auto fs = OpenDisk(disk, password.Value, TAccess::Write);
    std::string path = DrivePath(userPath);
    if (path == kDataFolder) throw TCliError("the drive's root folder cannot be removed");
    auto rec = Item(*fs, path);
    if (!rec) throw TCliError("no such file or folder: " + ShownPath(path));
    if (rec->IsDirectory) {
        // The result of DeleteDirectory is not used; success means the path no longer exists
        // afterwards.
        if (recursive) {
            fs->DeleteDirectory(path);
            if (Item(*fs, path)) throw TCliError("cannot remove " + ShownPath(path));
        } else if (!fs->RemoveDir(path)) {
            throw TCliError("cannot remove " + ShownPath(path) + ": the folder is not empty (use -r)");
        }
        return;
    }
    if (!fs->DeleteFile(path)) throw TCliError("cannot remove " + ShownPath(path));
}

void CmdMove(const std::string& disk, const std::string& from, const std::string& to,
             const TPasswordOptions& passwordOptions) {
    TPassword password{ReadPassword(passwordOptions, false)};
    auto fs = OpenDisk(disk, password.Value, TAccess::Write);
    std::string source = DrivePath(from), target = DrivePath(to);
    if (source == kDataFolder) throw TCliError("the drive's root folder cannot be moved");
    auto rec = Item(*fs, source);
    if (!rec) throw TCliError("no such file or folder: " + ShownPath(source));
    // Moving onto an existing folder places the source inside it under its own name, unless that
    // folder is the source itself.
    if (IsFolder(*fs, target) && fs->FindItem(target) != fs->FindItem(source))
        target = JoinContainerPath(target, LastSegment(source));
    if (!IsStorableName(LastSegment(target)))
        throw TCliError("cannot move to " + ShownPath(target) + ": a disk file cannot hold that name");
    int32_t existing = fs->FindItem(target);
    // An existing item is allowed only when it is the source itself.
    if (existing >= 0 && existing != fs->FindItem(source))
        throw TCliError(ShownPath(target) + " already exists");
    std::string parent = target.substr(0, target.find_last_of('\\'));
    if (!IsFolder(*fs, parent)) throw TCliError("no such folder: " + ShownPath(parent));
    // A failed folder move is reported as a move into itself.
    if (!fs->RenameFile(source, target)) {
        if (rec->IsDirectory) throw TCliError("cannot move the folder " + ShownPath(source) + " into itself");
        throw TCliError("cannot move " + ShownPath(source));
    }
}

}  // namespace qd::cli
