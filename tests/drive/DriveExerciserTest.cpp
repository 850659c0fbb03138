// A model-based random exerciser on a real mounted container. Several
// threads, each in a folder of its own, create, write, read, truncate,
// rename, unlink, mkdir, rmdir and fsync, keep descriptors open across
// renames and unlinks made through other spellings of the names, and compare
// every read, listing and stat with an in-memory model. After every round the
// drive is unmounted and mounted again and the whole tree is compared with
// the model.
//
// The test command runs a short fixed-seed run. bench/drive_exerciser.sh
// runs long ones through the same test, set by the environment:
// QD_EXERCISE_SEEDS (seeds 1..N), QD_EXERCISE_THREADS, QD_EXERCISE_ROUNDS,
// QD_EXERCISE_OPS (operations per thread and round); the figures are printed.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "container/CreateDisk.h"
#include "drive/FileDisk.h"
#include "drive/SingleFile.h"
#include "support/Helpers.h"
#include "support/TempDir.h"

namespace qd {
namespace {

// Unset or empty gives the fallback; atoi turns a non-numeric value into 0, which makes that count
// zero.
int EnvOr(const char* name, int otherwise) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : otherwise;
}

// ASCII letters are lowercased byte by byte and other bytes pass through. Model keys are folded,
// so paths differing only in letter case are one entry, as the respelled-path checks expect of the
// drive.
std::string Fold(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The contents of a file: shared by its name in the model and by the
// descriptors open on it, so a renamed or unlinked file stays one object.
struct TItem {
    // Folders keep Data empty; only files use it.
    bool Dir = false;
    std::string Data;
};

struct TEntry {
    // Spelled keeps the case chosen at creation or rename. Listings and the tree walk compare
    // against it, so the drive must keep that spelling while the key stays folded.
    std::string Spelled;  // relative path as the drive shows it
    std::shared_ptr<TItem> Item;
};

// Item is shared with the model entry, so writes through Fd and through a path change the same
// data, even after rename or unlink.
struct TOpen {
    int Fd = -1;
    std::shared_ptr<TItem> Item;
};

// One thread's part of the drive: the folder "t<n>" and everything below.
class TWorker {
public:
    TWorker(const std::string& mount, int index, uint32_t seed)
        : FMount(mount), FRoot("t" + std::to_string(index)), FRandom(seed) {
        // The root entry's key is the folded "t<n>", its spelling the unfolded one; Keys never
        // returns it.
        FModel[Fold(FRoot)] = {FRoot, std::make_shared<TItem>(TItem{true, {}})};
    }

    const std::map<std::string, TEntry>& Model() const { return FModel; }
    const std::string& Root() const { return FRoot; }
    uint64_t Operations() const { return FOperations; }
    const std::string& Failure() const { return FFailure; }

    // Must succeed before Run. Fail returns false, so a failed mkdir yields false with the message
    // recorded.
    bool Setup() { return ::mkdir(Abs(FRoot).c_str(), 0755) == 0 || Fail("mkdir " + FRoot); }

    // Runs count operations; false at the first disagreement with the model.
    bool Run(int count) {
        // Stops at the first failure and also runs nothing if a failure is already recorded.
        for (int i = 0; i < count && FFailure.empty(); ++i) {
            ++FOperations;
            Step();
        }
        return FFailure.empty();
    }

    // Called between rounds so no descriptor stays open across the remount; the model entries are
    // kept.
    void CloseAll() {
        for (TOpen& o : FOpen) ::close(o.Fd);
        FOpen.clear();
    }

private:
    std::string Abs(const std::string& rel) const { return FMount + "/" + rel; }
    // Callers pass n of at least 1; Pick(100) yields 0..99.
    size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(FRandom); }
    bool Chance(int percent) { return int(Pick(100)) < percent; }

    // Only the first failure is kept. errno is read here, so this must run straight after the
    // failing call; the operation number locates the failure.
    bool Fail(const std::string& what) {
        if (FFailure.empty()) FFailure = what + " (errno " + std::to_string(errno) + ", op " + std::to_string(FOperations) + ")";
        return false;
    }

    // The same path with the case of its letters changed at random.
    std::string Respell(const std::string& rel) {
        std::string s = rel;
        for (char& c : s)
            if (std::isalpha(static_cast<unsigned char>(c)) && Chance(50))
                c = std::isupper(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : char(std::toupper(c));
        return s;
    }

    std::string Bytes(size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = char('a' + Pick(26));
        return s;
    }

    // kind 0 gives files, 1 folders, 2 both. Leaving out the root means it is never renamed,
    // unlinked or removed.
    std::vector<std::string> Keys(int kind) const {  // 0 files, 1 folders, 2 both (never the root)
        std::vector<std::string> keys;
        for (const auto& [key, e] : FModel)
            if (key != Fold(FRoot) && (kind == 2 || e.Item->Dir == (kind == 1))) keys.push_back(key);
        return keys;
    }

    // The root is always a candidate. A folder whose key has two or more slashes, such as
    // "t0/a/b", is swapped for the root, so Create and Mkdir go no deeper than two levels.
    std::string PickFolder() {
        std::vector<std::string> dirs = Keys(1);
        dirs.push_back(Fold(FRoot));
        const std::string key = dirs[Pick(dirs.size())];
        // Two levels below the thread's folder at most.
        return std::count(key.begin(), key.end(), '/') >= 2 ? Fold(FRoot) : key;
    }

    // With seven base names, "Dd" and "dd" fold to the same key; Create and Mkdir then skip rather
    // than collide.
    std::string NewName() {
        static const char* const kNames[] = {"a", "b", "cc", "Dd", "report.txt", "Notes", "e"};
        return Respell(kNames[Pick(std::size(kNames))]);
    }

    // True when any model key starts with key + "/"; the slash keeps "t0/a" from matching "t0/ab".
    bool Children(const std::string& key) const {
        const std::string prefix = key + "/";
        for (const auto& [k, e] : FModel)
            if (k.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

    // Reads with pread from offset 0 until a read returns 0 or fails, leaving the descriptor's
    // offset alone. An error shows up as short data, which the caller's comparison catches.
    std::string ReadAllFd(int fd) {
        std::string out;
        char buf[8192];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd, buf, sizeof buf, at);
            if (n <= 0) break;
            out.append(buf, size_t(n));
            at += n;
        }
        return out;
    }

    // Mirrors pwrite past the end with a zero-filled gap: data "abc" with "xy" at offset 5 becomes
    // "abc\0\0xy".
    void Write(std::string& data, const std::string& bytes, size_t offset) {
        if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size(), '\0');
        data.replace(offset, bytes.size(), bytes);
    }

    // op picks a bucket out of 100. When a bucket's precondition fails, control falls to later
    // buckets: op 20 with no open descriptor skips WriteFd and may write by path instead. The
    // remaining values, 95..99, close one random descriptor.
    void Step() {
        const size_t op = Pick(100);
        std::vector<std::string> files = Keys(0);
        if (op < 14) return Create();
        if (op < 26 && !FOpen.empty()) return WriteFd();
        if (op < 32 && !files.empty()) return WritePath(files[Pick(files.size())]);
        if (op < 42 && !FOpen.empty()) return ReadFd();
        if (op < 50 && !files.empty()) return ReadPath(files[Pick(files.size())]);
        if (op < 56) return Truncate();
        if (op < 70) return Rename();
        if (op < 76 && !files.empty()) return Unlink(files[Pick(files.size())]);
        if (op < 82) return Mkdir();
        if (op < 86) return Rmdir();
        if (op < 89 && !FOpen.empty()) {
            if (::fsync(FOpen[Pick(FOpen.size())].Fd) != 0) Fail("fsync");
            return;
        }
        if (op < 95) return List();
        if (!FOpen.empty()) {
            const size_t i = Pick(FOpen.size());
            ::close(FOpen[i].Fd);
            FOpen.erase(FOpen.begin() + long(i));
        }
    }

    // The model is checked first because O_EXCL would fail on an existing name. The path sent
    // respells the parent, so the parent must resolve whatever its case. New files get 0..8999
    // bytes.
    void Create() {
        const std::string parent = PickFolder();
        const std::string name = NewName();
        const std::string key = parent + "/" + Fold(name);
        if (FModel.count(key)) return;
        const std::string spelled = FModel[parent].Spelled + "/" + name;
        const int fd = ::open(Abs(Respell(FModel[parent].Spelled) + "/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
        if (fd < 0) return (void)Fail("create " + spelled);
        auto item = std::make_shared<TItem>();
        item->Data = Bytes(Pick(9000));
        if (::write(fd, item->Data.data(), item->Data.size()) != ssize_t(item->Data.size())) {
            ::close(fd);
            return (void)Fail("write new " + spelled);
        }
        FModel[key] = {spelled, item};
        // Sixty percent of new files stay open for later descriptor operations, but no more are
        // added once six are open.
        if (Chance(60) && FOpen.size() < 6)
            FOpen.push_back({fd, item});
        else
            ::close(fd);
    }

    // Offsets reach up to 99 bytes past the end: with 10 bytes of data, offset is 0..109, so gaps
    // get zero-filled. The descriptor may name a file since renamed or unlinked.
    void WriteFd() {
        TOpen& o = FOpen[Pick(FOpen.size())];
        const size_t offset = Pick(o.Item->Data.size() + 100);
        const std::string bytes = Bytes(1 + Pick(5000));
        if (::pwrite(o.Fd, bytes.data(), bytes.size(), off_t(offset)) != ssize_t(bytes.size()))
            return (void)Fail("pwrite fd");
        Write(o.Item->Data, bytes, offset);
    }

    // A fresh open by a respelled path, closed before the result is judged, so no descriptor leaks
    // on failure.
    void WritePath(const std::string& key) {
        TEntry& e = FModel[key];
        const int fd = ::open(Abs(Respell(e.Spelled)).c_str(), O_WRONLY);
        if (fd < 0) return (void)Fail("open for writing " + e.Spelled);
        const size_t offset = Pick(e.Item->Data.size() + 100);
        const std::string bytes = Bytes(1 + Pick(3000));
        const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)) == ssize_t(bytes.size());
        ::close(fd);
        if (!ok) return (void)Fail("pwrite " + e.Spelled);
        Write(e.Item->Data, bytes, offset);
    }

    // The size from fstat and the full contents must match the shared item, including for files
    // renamed or unlinked while this descriptor stayed open.
    void ReadFd() {
        TOpen& o = FOpen[Pick(FOpen.size())];
        struct stat st;
        if (::fstat(o.Fd, &st) != 0) return (void)Fail("fstat");
        if (uint64_t(st.st_size) != o.Item->Data.size()) return (void)Fail("fstat size " + std::to_string(st.st_size));
        if (ReadAllFd(o.Fd) != o.Item->Data) return (void)Fail("read through a descriptor");
    }

    // Two independent respellings of one path must reach the same inode number and size, and then
    // the contents must match.
    void ReadPath(const std::string& key) {
        const TEntry& e = FModel[key];
        const std::string one = Abs(Respell(e.Spelled));
        const std::string two = Abs(Respell(e.Spelled));
        struct stat a, b;
        if (::stat(one.c_str(), &a) != 0 || ::stat(two.c_str(), &b) != 0) return (void)Fail("stat " + e.Spelled);
        if (a.st_ino != b.st_ino) return (void)Fail("two spellings, two inode numbers: " + e.Spelled);
        if (uint64_t(a.st_size) != e.Item->Data.size() || uint64_t(b.st_size) != e.Item->Data.size())
            return (void)Fail("stat size of " + e.Spelled);
        const int fd = ::open(one.c_str(), O_RDONLY);
        if (fd < 0) return (void)Fail("open " + e.Spelled);
        const bool same = ReadAllFd(fd) == e.Item->Data;
        ::close(fd);
        if (!same) return (void)Fail("contents of " + e.Spelled);
    }

    // Half the time through an open descriptor, otherwise by path. New sizes go up to 2999 bytes
    // past the current size, so files grow with zeros as well as shrink.
    void Truncate() {
        if (!FOpen.empty() && Chance(50)) {
            TOpen& o = FOpen[Pick(FOpen.size())];
            const size_t size = Pick(o.Item->Data.size() + 3000);
            if (::ftruncate(o.Fd, off_t(size)) != 0) return (void)Fail("ftruncate");
            o.Item->Data.resize(size, '\0');
            return;
        }
        std::vector<std::string> files = Keys(0);
        if (files.empty()) return;
        TEntry& e = FModel[files[Pick(files.size())]];
        const size_t size = Pick(e.Item->Data.size() + 3000);
        if (::truncate(Abs(Respell(e.Spelled)).c_str(), off_t(size)) != 0) return (void)Fail("truncate " + e.Spelled);
        e.Item->Data.resize(size, '\0');
    }

    // Any file or folder may move. Thirty percent of the time it stays in its folder, and thirty
    // percent keeps its name in new case, so case-only renames happen often.
    void Rename() {
        std::vector<std::string> items = Keys(2);
        if (items.empty()) return;
        const std::string from = items[Pick(items.size())];
        const TEntry source = FModel[from];
        std::string parent = PickFolder();
        if (Chance(30)) parent = from.substr(0, from.rfind('/'));  // within its folder, maybe a case change
        // A folder is never moved into itself or below itself: "t0/a" into parent "t0/a/b" is
        // skipped.
        if (source.Item->Dir && (parent == from || parent.compare(0, from.size() + 1, from + "/") == 0)) return;
        const std::string name = Chance(30) ? Respell(source.Spelled.substr(source.Spelled.rfind('/') + 1)) : NewName();
        const std::string to = parent + "/" + Fold(name);
        // For example, "t0/Notes" to "t0/notes" has the same folded key; the target then is the
        // source itself and is allowed.
        const bool caseOnly = to == from;
        if (!caseOnly && FModel.count(to)) {
            const TEntry& target = FModel[to];
            // Only a file may replace a file. The replaced entry is overwritten when the moved
            // entries are inserted, and descriptors open on it keep its old item.
            if (target.Item->Dir || source.Item->Dir) return;  // only files replace files here
        }
        const std::string spelled = FModel[parent].Spelled + "/" + name;
        const std::string oldPath = Abs(Respell(source.Spelled));
        const std::string newPath = Abs(Respell(FModel[parent].Spelled) + "/" + name);
        if (::rename(oldPath.c_str(), newPath.c_str()) != 0)
            return (void)Fail("rename " + source.Spelled + " -> " + spelled);
        // One name for both: a rename onto itself changes nothing.
        if (oldPath == newPath) return;
        // The model: the item (and what lies below a folder) moves.
        std::map<std::string, TEntry> moved;
        for (auto it = FModel.begin(); it != FModel.end();) {
            const std::string& k = it->first;
            // Matches the item and everything below it. Keys and spellings swap the old prefix for
            // the new: with "t0/a" moved to "t0/b", key "t0/a/x" becomes "t0/b/x" and its spelling
            // becomes spelled + "/x".
            if (k == from || k.compare(0, from.size() + 1, from + "/") == 0) {
                TEntry e = it->second;
                e.Spelled = spelled + e.Spelled.substr(source.Spelled.size());
                moved[to + k.substr(from.size())] = e;
                // Moved entries are collected apart and inserted after the scan, so new keys are
                // never visited or erased by it. A case-only rename erases its key and puts it
                // back with the new spelling.
                it = FModel.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [k, e] : moved) FModel[k] = e;
    }

    // Descriptors open on the file keep its item, so later reads through them still compare
    // against its data.
    void Unlink(const std::string& key) {
        const TEntry e = FModel[key];
        if (::unlink(Abs(Respell(e.Spelled)).c_str()) != 0) return (void)Fail("unlink " + e.Spelled);
        FModel.erase(key);
    }

    void Mkdir() {
        const std::string parent = PickFolder();
        const std::string name = NewName();
        const std::string key = parent + "/" + Fold(name);
        if (FModel.count(key)) return;
        const std::string spelled = FModel[parent].Spelled + "/" + name;
        if (::mkdir(Abs(Respell(FModel[parent].Spelled) + "/" + name).c_str(), 0755) != 0)
            return (void)Fail("mkdir " + spelled);
        FModel[key] = {spelled, std::make_shared<TItem>(TItem{true, {}})};
    }

    // Any folder may be tried. If the model says it has children, the drive must refuse with
    // ENOTEMPTY and the model stays as it is.
    void Rmdir() {
        std::vector<std::string> dirs = Keys(1);
        if (dirs.empty()) return;
        const std::string key = dirs[Pick(dirs.size())];
        const TEntry e = FModel[key];
        const int rc = ::rmdir(Abs(Respell(e.Spelled)).c_str());
        if (Children(key)) {
            // errno is still the one from rmdir, since Children makes no system call.
            if (rc == 0 || errno != ENOTEMPTY) Fail("rmdir of a full folder " + e.Spelled);
            return;
        }
        if (rc != 0) return (void)Fail("rmdir " + e.Spelled);
        FModel.erase(key);
    }

    // The folder's direct children are compared as exact spellings relative to it, sorted on both
    // sides. A case change or a duplicate entry therefore fails.
    void List() {
        const std::string key = PickFolder();
        const std::string& spelled = FModel[key].Spelled;
        std::vector<std::string> want;
        for (const auto& [k, e] : FModel)
            if (k.compare(0, key.size() + 1, key + "/") == 0 && k.find('/', key.size() + 1) == std::string::npos)
                want.push_back(e.Spelled.substr(spelled.size() + 1));
        std::vector<std::string> got;
        DIR* dir = ::opendir(Abs(Respell(spelled)).c_str());
        if (!dir) return (void)Fail("opendir " + spelled);
        while (const dirent* d = ::readdir(dir))
            if (std::strcmp(d->d_name, ".") && std::strcmp(d->d_name, "..")) got.push_back(d->d_name);
        ::closedir(dir);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        if (want != got) Fail("listing of " + spelled);
    }

    std::string FMount;
    std::string FRoot;
    std::mt19937 FRandom;
    // Keys are folded relative paths; a rename rewrites every key below a moved folder.
    std::map<std::string, TEntry> FModel;  // folded relative path -> entry
    // Create leaves at most six descriptors open; CloseAll empties the list between rounds.
    std::vector<TOpen> FOpen;
    uint64_t FOperations = 0;
    std::string FFailure;
};

// The whole tree under the mount, as relative spelled path -> (folder, data).
void Walk(const std::string& mount, const std::string& rel, std::map<std::string, std::pair<bool, std::string>>& out) {
    // An unopenable folder adds nothing, and entries whose stat fails are left out; either shows
    // up as missing when compared with the model.
    DIR* dir = ::opendir((mount + "/" + rel).c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (const dirent* d = ::readdir(dir))
        if (std::strcmp(d->d_name, ".") && std::strcmp(d->d_name, "..")) names.push_back(d->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
        // Top-level paths have no leading slash, matching the model's "t<n>/..." spellings.
        const std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (::stat((mount + "/" + path).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[path] = {true, {}};
            Walk(mount, path, out);
        } else {
            std::string data;
            const int fd = ::open((mount + "/" + path).c_str(), O_RDONLY);
            char buf[8192];
            // A failed open or read leaves the data empty or short, which the comparison then
            // reports.
            for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, size_t(n));
            if (fd >= 0) ::close(fd);
            out[path] = {false, data};
        }
    }
}

// Summed over every seed and printed once at the end.
struct TFigures {
    uint64_t Operations = 0;
    int Remounts = 0;
    int Failures = 0;
};

// One seed: threads x rounds x ops, a remount and a whole-tree check after
// every round. Failures are reported through gtest and counted.
void Exercise(uint32_t seed, int threads, int rounds, int ops, TFigures& figures) {
    test::TempDir dir;
    const std::string disk = dir / "x.dsk";
    const std::string mount = dir / "mnt";
    // An ASSERT here only returns from Exercise, so later seeds still run.
    ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(disk, "pw", "Exerciser", "E"));
    auto drive = std::make_unique<TFileDisk>("Exerciser", "E", disk, "pw", mount);
    drive->Start();
    ASSERT_EQ(0, drive->WaitMounted());

    std::vector<std::unique_ptr<TWorker>> workers;
    for (int t = 0; t < threads; ++t) {
        // Each thread gets seed * 7919 + t: seed 1, thread 2 gives 7921. One seed therefore always
        // replays the same operations per thread.
        workers.push_back(std::make_unique<TWorker>(mount, t, seed * 7919u + uint32_t(t)));
        ASSERT_TRUE(workers.back()->Setup()) << workers.back()->Failure();
    }
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::thread> running;
        // Each worker touches only its own folder and model, so the threads share no state needing
        // a lock. The vector of workers does not change while they run.
        for (auto& w : workers) running.emplace_back([&w, ops] { w->Run(ops); });
        for (std::thread& t : running) t.join();
        for (auto& w : workers) {
            w->CloseAll();
            if (!w->Failure().empty()) {
                ++figures.Failures;
                ADD_FAILURE() << "seed " << seed << ", " << w->Root() << ": " << w->Failure();
            }
        }
        // Nothing waits for a last close any more (the kernel sends the
        // releases after close() has returned, so they may still be on
        // their way).
        size_t unlinked = drive->Session().UnlinkedCount();
        // Polls up to 500 times, 10 ms apart, about five seconds, for the session's count of
        // unlinked files to fall to zero as late releases arrive.
        for (int i = 0; i < 500 && unlinked != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            unlinked = drive->Session().UnlinkedCount();
        }
        EXPECT_EQ(0u, unlinked) << "seed " << seed << " round " << round;
        // The mounted drive is destroyed before a new one is made on the same disk file and mount
        // path.
        drive.reset();
        drive = std::make_unique<TFileDisk>("Exerciser", "E", disk, "pw", mount);
        drive->Start();
        ASSERT_EQ(0, drive->WaitMounted());
        ++figures.Remounts;

        std::map<std::string, std::pair<bool, std::string>> want, got;
        // All workers' models are merged by spelling, with folders carrying empty data. Anything
        // else the walk finds under the mount counts as unexpected.
        for (auto& w : workers)
            for (const auto& [key, e] : w->Model()) want[e.Spelled] = {e.Item->Dir, e.Item->Data};
        Walk(mount, "", got);
        if (want != got) {
            ++figures.Failures;
            std::string diff;
            for (const auto& [path, v] : want)
                if (!got.count(path) || got[path] != v) diff += " missing-or-different:" + path;
            for (const auto& [path, v] : got)
                if (!want.count(path)) diff += " unexpected:" + path;
            ADD_FAILURE() << "seed " << seed << " round " << round << ": tree after remount differs:" << diff;
        }
        bool failed = false;
        for (auto& w : workers) failed |= !w->Failure().empty();
        // Later rounds stop after any failure, so one fault is reported once rather than echoed.
        if (failed || want != got) break;
    }
    // Operations are summed even after an early stop.
    for (auto& w : workers) figures.Operations += w->Operations();
}

TEST(DriveExerciser, RandomOperationsAgreeWithTheModelAcrossRemounts) {
    // Defaults are 1 seed, 3 threads, 3 rounds and 120 operations per thread and round.
    if (!test::FuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened";
    const int seeds = EnvOr("QD_EXERCISE_SEEDS", 1);
    const int threads = EnvOr("QD_EXERCISE_THREADS", 3);
    const int rounds = EnvOr("QD_EXERCISE_ROUNDS", 3);
    const int ops = EnvOr("QD_EXERCISE_OPS", 120);
    TFigures figures;
    // Each seed gets a fresh container and mount.
    for (int seed = 1; seed <= seeds; ++seed) Exercise(uint32_t(seed), threads, rounds, ops, figures);
    std::printf("exerciser: %d seeds, %d threads, %llu operations, %d remounts, %d failures\n", seeds, threads,
                static_cast<unsigned long long>(figures.Operations), figures.Remounts, figures.Failures);
    // Only counted failures are checked here; the unlinked-count expectation reports through gtest
    // directly and is not counted.
    EXPECT_EQ(0, figures.Failures);
}

}  // namespace
}  // namespace qd
