// Requests on a mounted drive, made with ordinary POSIX calls, against the
// in-memory drive of FakeDrive.h: how they reach the callback slots and what
// the callers get back.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "drive/efs/FakeDrive.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::FakeDrive;
using test::MountedDrive;
using test::SlotCall;
using test::TempDir;

// errno of a call that returned -1, 0 for success.
int ErrOf(long rc) { return rc < 0 ? errno : 0; }

// Reads the whole file in 64 KiB chunks until read returns 0. It returns nullopt if open or any
// read fails, so an empty file gives an empty string rather than nullopt. Callers use
// value_or("?") so a failure never matches real contents.
std::optional<std::string> ReadText(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

// 0 or the errno of the first failing step.
int WriteText(const std::string& path, const std::string& text, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return errno;
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int err = n < 0 ? errno : (size_t(n) != text.size() ? EIO : 0);
    ::close(fd);
    return err;
}

// The set includes "." and "..". An empty set means opendir failed, since even an empty directory
// lists those two.
std::set<std::string> List(const std::string& path) {
    std::set<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return names;
    while (const dirent* e = ::readdir(dir)) names.insert(e->d_name);
    ::closedir(dir);
    return names;
}

// Deterministic pseudo-random bytes: the same size and seed always give the same string. Each byte
// comes from a linear congruential step and keeps bits 16 to 23 of the state once narrowed to
// char.
std::string Bytes(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

class EfsDriveTest : public ::testing::Test {
protected:
    // When FUSE cannot be opened the test is skipped before mount_ is set, so TearDown sees a null
    // mount_ and does not call Stop. A failed mount still leaves mount_ set, so Stop runs.
    void SetUp() override {
        if (!test::FuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened";
        mount_ = std::make_unique<MountedDrive>(drive_, dir_ / "mnt");
        ASSERT_EQ(0, mount_->MountResult());
    }
    void TearDown() override {
        if (mount_) {
            EXPECT_EQ(0, mount_->Stop());
        }
    }
    // Builds a path under the mount point. It needs a live mount_, so it is only valid after SetUp
    // succeeded.
    std::string P(const std::string& relative) const { return mount_->MountPoint() + "/" + relative; }

    // Declared before drive_ and mount_, so the temporary directory outlives the mount that uses
    // it.
    TempDir dir_;
    FakeDrive drive_;
    std::unique_ptr<MountedDrive> mount_;
};

// ------------------------------------------------------------ files

TEST_F(EfsDriveTest, CreateOpenAndTruncateUseTheirDispositions) {
    // O_CREAT with O_EXCL must arrive as kEfsCreateNew.
    const int fd = ::open(P("new.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(5, ::write(fd, "hello", 5));
    ASSERT_EQ(0, ::close(fd));
    // O_CREAT without O_EXCL must arrive as kEfsOpenAlways.
    ASSERT_EQ(0, WriteText(P("plain.txt"), "x", O_WRONLY | O_CREAT));
    EXPECT_EQ("hello", ReadText(P("new.txt")).value_or("?"));
    ASSERT_EQ(0, WriteText(P("new.txt"), "bye", O_WRONLY | O_TRUNC));

    // Groups the slot 0 calls by name in call order. "\\new.txt" is expected three times: the
    // exclusive create, the read's open and the O_TRUNC open. Both later opens are plain opens of
    // an existing file.
    auto creates = drive_.CallsOf(0);
    std::map<std::string, std::vector<uint32_t>> dispositions;
    for (const SlotCall& c : creates) dispositions[c.Name].push_back(c.Value);
    EXPECT_EQ((std::vector<uint32_t>{kEfsCreateNew, kEfsOpenExisting, kEfsOpenExisting}), dispositions["\\new.txt"]);
    EXPECT_EQ((std::vector<uint32_t>{kEfsOpenAlways}), dispositions["\\plain.txt"]);
    // O_TRUNC must reach slot 16 exactly once, with length 0, before "bye" is written.
    auto ends = drive_.CallsOf(16, "\\new.txt");
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ(0, ends[0].Length);
    EXPECT_EQ("bye", drive_.Find("\\new.txt")->Data);
}

TEST_F(EfsDriveTest, ReleaseCleansUpThenClosesAndCloseIsNoFlush) {
    ASSERT_EQ(0, WriteText(P("f"), "data"));
    // Stops the mount before the recorded calls are read, so no release reply is still pending.
    mount_->Stop();  // every release has been answered once EfsMain returned
    mount_.reset();
    std::vector<int> tail;
    // Keeps only the slots 3, 4 and 7 calls for "\\f". Expecting exactly {3, 4} checks both the
    // order and that closing the file never reached slot 7.
    for (const SlotCall& c : drive_.Calls())
        if (c.Name == "\\f" && (c.Slot == 3 || c.Slot == 4 || c.Slot == 7)) tail.push_back(c.Slot);
    EXPECT_EQ((std::vector<int>{3, 4}), tail);
    // Every slot 3 call in this test must come from an ordinary close, not a deletion.
    for (const SlotCall& c : drive_.CallsOf(3)) EXPECT_EQ(0, c.DeleteOnClose);
}

TEST_F(EfsDriveTest, FsyncReachesTheFlushSlot) {
    const int fd = ::open(P("f").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, ::write(fd, "x", 1));
    // Writing alone must not reach slot 7; only fsync does.
    EXPECT_TRUE(drive_.CallsOf(7).empty());
    EXPECT_EQ(0, ::fsync(fd));
    EXPECT_EQ(1u, drive_.CallsOf(7, "\\f").size());
    // Makes slot 7 fail for any name, so the second fsync shows that kEfsGenericFailure reaches
    // the caller as EIO.
    drive_.Fail = [](int slot, const std::string&) -> std::optional<int32_t> {
        if (slot == 7) return kEfsGenericFailure;
        return std::nullopt;
    };
    EXPECT_EQ(EIO, ErrOf(::fsync(fd)));
    ::close(fd);
}

TEST_F(EfsDriveTest, LargeTransfersTravelInMegabyteRequests) {
    // 3 MiB written at offset 4096 leaves a 4096-byte gap before the data.
    const std::string data = Bytes(3 << 20, 7);
    const int fd = ::open(P("big").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(data.size()), ::pwrite(fd, data.data(), data.size(), 4096));
    ::close(fd);
    uint64_t largest = 0;
    // The largest slot 6 request must be exactly 1 MiB, so 3 MiB travels in several requests
    // instead of one.
    for (const SlotCall& c : drive_.CallsOf(6, "\\big")) largest = std::max<uint64_t>(largest, uint64_t(c.Length));
    EXPECT_EQ(uint64_t(1) << 20, largest);
    const std::string stored = drive_.Find("\\big")->Data;
    // The file ends up 4096 plus 3 MiB long, and the gap reads back as zero bytes.
    ASSERT_EQ(data.size() + 4096, stored.size());
    EXPECT_EQ(std::string(4096, '\0'), stored.substr(0, 4096));
    EXPECT_TRUE(stored.substr(4096) == data);
    auto back = ReadText(P("big"));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == stored);
}

TEST_F(EfsDriveTest, TransfersLoopUntilTheSlotHasMovedEverything) {
    // Caps each slot call of the fake drive at 1000 bytes. The 100000-byte write then needs at
    // least 100 slot 6 calls, yet write() still reports the full count.
    drive_.MaxTransfer = 1000;
    const std::string data = Bytes(100000, 3);
    const int fd = ::open(P("pieces").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ssize_t(data.size()), ::write(fd, data.data(), data.size()));
    ::close(fd);
    EXPECT_GE(drive_.CallsOf(6, "\\pieces").size(), 100u);
    EXPECT_TRUE(drive_.Find("\\pieces")->Data == data);
    // Put writes straight into the drive, so the kernel holds no pages of "\\stored" and the read
    // must go through slot 5, again in at least 100 pieces.
    drive_.Put("\\stored", data);  // never cached by the kernel
    auto back = ReadText(P("stored"));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == data);
    EXPECT_GE(drive_.CallsOf(5, "\\stored").size(), 100u);
}

TEST_F(EfsDriveTest, AWriteWithoutSpaceReportsTheShortCountThenEnospc) {
    // With room for 10000 bytes, the first 8000 fit and the next 4000 leave room for only 2000.
    // That short count is returned, and a further write then fails with ENOSPC.
    drive_.Capacity = 10000;
    // O_DIRECT: each write() is one request, so its result is the reply.
    const int fd = ::open(P("full").c_str(), O_WRONLY | O_CREAT | O_DIRECT, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string chunk(8000, 'a');
    ASSERT_EQ(8000, ::write(fd, chunk.data(), chunk.size()));
    EXPECT_EQ(2000, ::write(fd, chunk.data(), 4000));
    EXPECT_EQ(-1, ::write(fd, chunk.data(), 100));
    EXPECT_EQ(ENOSPC, errno);
    ::close(fd);
    // The stored file is exactly the capacity: 8000 plus 2000 bytes.
    EXPECT_EQ(10000u, drive_.Find("\\full")->Data.size());
    // Through the page cache the kernel may split and round the count, but
    // running out of space ends in ENOSPC all the same.
    const int cached = ::open(P("more").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(cached, 0);
    EXPECT_EQ(-1, ::write(cached, chunk.data(), 100));
    EXPECT_EQ(ENOSPC, errno);
    ::close(cached);
}

TEST_F(EfsDriveTest, StatShowsTypeModeOwnerSizeAndBlocks) {
    ASSERT_EQ(0, ::mkdir(P("dir").c_str(), 0700));
    ASSERT_EQ(0, WriteText(P("dir/f"), std::string(1000, 'z')));
    ASSERT_EQ(0, ::chmod(P("dir/f").c_str(), 0400));
    ASSERT_EQ(0, WriteText(P("g"), "1"));
    struct stat st;
    // The directory was made with 0700 but reports 0755, so the requested mode is not kept.
    ASSERT_EQ(0, ::stat(P("dir").c_str(), &st));
    EXPECT_EQ(mode_t(S_IFDIR | 0755), st.st_mode);
    EXPECT_EQ(2u, st.st_nlink);
    EXPECT_EQ(::getuid(), st.st_uid);
    EXPECT_EQ(::getgid(), st.st_gid);
    // chmod 0400 shows as 0444 because only the read-only state survives, which clears every write
    // bit.
    ASSERT_EQ(0, ::stat(P("dir/f").c_str(), &st));
    EXPECT_EQ(mode_t(S_IFREG | 0444), st.st_mode);
    EXPECT_EQ(1u, st.st_nlink);
    EXPECT_EQ(1000, st.st_size);
    // st_blocks counts 512-byte units, rounded up: 1000 bytes gives 2.
    EXPECT_EQ(2, st.st_blocks);
    ASSERT_EQ(0, ::stat(P("g").c_str(), &st));
    EXPECT_EQ(mode_t(S_IFREG | 0644), st.st_mode);
    EXPECT_NE(0u, st.st_ino);
    struct stat root;
    // The mount root itself must stat as a directory.
    ASSERT_EQ(0, ::stat(mount_->MountPoint().c_str(), &root));
    EXPECT_TRUE(S_ISDIR(root.st_mode));
}

TEST_F(EfsDriveTest, ListingShowsEveryEntryWithItsType) {
    ASSERT_EQ(0, ::mkdir(P("sub").c_str(), 0755));
    std::set<std::string> expected = {".", "..", "sub"};
    // The entries are put straight into the drive, so the listing has to fetch them through the
    // callbacks rather than from anything the kernel already saw.
    for (int i = 0; i < 300; ++i) {
        const std::string name = "file-with-a-longish-name-" + std::to_string(i);
        drive_.Put("\\" + name, std::to_string(i));
        expected.insert(name);
    }
    EXPECT_EQ(expected, List(mount_->MountPoint()));
    DIR* dir = ::opendir(mount_->MountPoint().c_str());
    ASSERT_NE(nullptr, dir);
    int dirs = 0, files = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_type == DT_DIR) ++dirs;
        if (e->d_type == DT_REG) ++files;
    }
    ::closedir(dir);
    // The three directories are ".", ".." and "sub". Every put entry must come back as a regular
    // file.
    EXPECT_EQ(3, dirs);
    EXPECT_EQ(300, files);
    struct stat st;
    ASSERT_EQ(0, ::stat(P("file-with-a-longish-name-42").c_str(), &st));
    // The file holds the text "42", so its size is 2.
    EXPECT_EQ(2, st.st_size);
    // Listing the root must reach both slot 1 and slot 9 for "\\".
    EXPECT_FALSE(drive_.CallsOf(1, "\\").empty());
    EXPECT_FALSE(drive_.CallsOf(9, "\\").empty());
}

TEST_F(EfsDriveTest, StatfsReportsFreeSpaceFromTheCallbacks) {
    struct statvfs sv;
    ASSERT_EQ(0, ::statvfs(mount_->MountPoint().c_str(), &sv));
    // Block counts are byte totals from slot 19 divided by the 4096-byte fragment size. For
    // example, 16 GiB gives 4194304 blocks.
    EXPECT_EQ(4096u, sv.f_frsize);
    EXPECT_EQ((16ull << 30) / 4096, uint64_t(sv.f_blocks));
    // Free and available differ: f_bfree is all free space (5 GiB), while f_bavail is the part
    // open to the caller (3 GiB).
    EXPECT_EQ((5ull << 30) / 4096, uint64_t(sv.f_bfree));
    EXPECT_EQ((3ull << 30) / 4096, uint64_t(sv.f_bavail));
    EXPECT_EQ(255u, sv.f_namemax);
    EXPECT_FALSE(drive_.CallsOf(19).empty());
}

// ------------------------------------------------------------ errors

struct ErrnoCase {
    int32_t Result;
    int Errno;
};

// Maps each callback result to the errno the caller should see. The last row uses an unlisted code
// to show that any unknown result falls back to EIO.
const ErrnoCase kErrnoTable[] = {
    {kEfsGenericFailure, EIO},        {kEfsFileNotFound, ENOENT},     {kEfsPathNotFound, ENOENT},
    {kEfsAccessDenied, EACCES},       {kEfsFileExists, EEXIST},       {kEfsAlreadyExists, EEXIST},
    {kEfsDirectoryNotEmpty, ENOTEMPTY}, {kEfsNotEmpty, ENOTEMPTY},    {kEfsDiskFull, ENOSPC},
    {kEfsNotADirectory, ENOTDIR},     {kEfsInvalidName, EINVAL},      {-999, EIO},
};

TEST_F(EfsDriveTest, CallbackResultsBecomeErrnoValues) {
    ASSERT_EQ(0, WriteText(P("existing"), "abc"));
    ASSERT_EQ(0, ::mkdir(P("from").c_str(), 0755));
    // Each operation fails in the slot that does its work, for its name only.
    struct Operation {
        const char* What;
        int Slot;
        std::string Name;
        std::function<int()> Run;
    };
    const std::vector<Operation> operations = {
        {"stat", 8, "\\victim", [&] { struct stat st; return ErrOf(::stat(P("victim").c_str(), &st)); }},
        {"mkdir", 2, "\\victim", [&] { return ErrOf(::mkdir(P("victim").c_str(), 0755)); }},
        {"write", 6, "\\existing", [&] {
             // Opens without O_CREAT, so the failure is injected only into the slot 6 write and
             // not into the open.
             const int fd = ::open(P("existing").c_str(), O_WRONLY);
             const int err = ErrOf(::write(fd, "x", 1));
             ::close(fd);
             return err;
         }},
        {"rename", 15, "\\from", [&] { return ErrOf(::rename(P("from").c_str(), P("victim").c_str())); }},
    };
    // Runs every operation against every table row. The hook fails only the operation's own slot
    // and name, so any other calls the operation makes still succeed.
    for (const Operation& op : operations) {
        for (const ErrnoCase& row : kErrnoTable) {
            // The rename slot's "access denied" means a file onto a folder.
            const int expected = (op.Slot == 15 && row.Result == kEfsAccessDenied) ? EISDIR : row.Errno;
            // Captures op and row by reference. This is fine because the hook is cleared before
            // the loop moves on.
            drive_.Fail = [&](int slot, const std::string& name) -> std::optional<int32_t> {
                if (slot == op.Slot && name == op.Name) return row.Result;
                return std::nullopt;
            };
            EXPECT_EQ(expected, op.Run()) << op.What << " failed with " << row.Result;
            drive_.Fail = nullptr;
        }
    }
}

TEST_F(EfsDriveTest, NamesAContainerCannotHoldNeverReachTheCallbacks) {
    ASSERT_EQ(0, WriteText(P("ok"), "1"));
    // A name over 255 bytes is too long, as on a local disk; the others are
    // invalid.
    const std::vector<std::pair<std::string, int>> names = {
        {"bad:colon", EINVAL},      {"bad*star", EINVAL},         {"bad?question", EINVAL},
        {"bad\"quote", EINVAL},     {"bad<less", EINVAL},         {"bad>more", EINVAL},
        {"bad|bar", EINVAL},        {"bad\\backslash", EINVAL},   {"bad\x01control", EINVAL},
        {"bad\ttab", EINVAL},       {"bad\x7f\xff-not-utf8", EINVAL}, {"bad" + std::string(253, 'x'), ENAMETOOLONG},
    };
    // Clears earlier calls so the scan below sees only calls made for the bad names.
    drive_.ClearCalls();
    for (const auto& [name, error] : names) {
        struct stat st;
        EXPECT_EQ(error, ErrOf(::stat(P(name).c_str(), &st))) << name;
        EXPECT_EQ(error, ErrOf(::open(P(name).c_str(), O_WRONLY | O_CREAT, 0644))) << name;
        EXPECT_EQ(error, ErrOf(::mkdir(P(name).c_str(), 0755))) << name;
        // Also checks the target side of a rename, which reaches the callbacks as Name2.
        EXPECT_EQ(error, ErrOf(::rename(P("ok").c_str(), P(name).c_str()))) << name;
    }
    // No recorded call may carry a bad name in either name field. This proves the rejection
    // happens before any slot is reached.
    for (const SlotCall& c : drive_.Calls()) {
        EXPECT_EQ(std::string::npos, c.Name.find("bad")) << "slot " << c.Slot << " got " << c.Name;
        EXPECT_EQ(std::string::npos, c.Name2.find("bad")) << "slot " << c.Slot << " got " << c.Name2;
    }
    // The longest name a container holds still works.
    const std::string longest(255, 'y');
    EXPECT_EQ(0, WriteText(P(longest), "long"));
    EXPECT_EQ("long", drive_.Find("\\" + longest)->Data);
}

TEST_F(EfsDriveTest, UnlinkAndRmdirDeleteThroughCleanUp) {
    ASSERT_EQ(0, WriteText(P("f"), "1"));
    ASSERT_EQ(0, ::mkdir(P("d").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(P("full").c_str(), 0755));
    ASSERT_EQ(0, WriteText(P("full/inside"), "1"));
    drive_.ClearCalls();

    ASSERT_EQ(0, ::unlink(P("f").c_str()));
    ASSERT_EQ(0, ::rmdir(P("d").c_str()));
    // Removing a non-empty folder must fail with ENOTEMPTY and leave its content in place.
    EXPECT_EQ(ENOTEMPTY, ErrOf(::rmdir(P("full").c_str())));
    // The second unlink of "\\f" must fail without reaching slot 13; the expected list below holds
    // only one slot 13 call.
    EXPECT_EQ(ENOENT, ErrOf(::unlink(P("f").c_str())));

    std::vector<std::pair<int, std::string>> deleting;
    // Collects slot 13 and 14 calls plus the slot 3 calls that delete on close. Slot 3 deletions
    // must mark a directory only for "\\d".
    for (const SlotCall& c : drive_.Calls()) {
        if (c.Slot == 13 || c.Slot == 14) deleting.emplace_back(c.Slot, c.Name);
        if (c.Slot == 3 && c.DeleteOnClose) {
            deleting.emplace_back(3, c.Name);
            EXPECT_EQ(c.Name == "\\d" ? 1 : 0, c.IsDirectory) << c.Name;
        }
    }
    // Each removal asks slot 13 (file) or 14 (folder) first, then deletes through a slot 3 call.
    // For "\\full" slot 14 refuses, so no slot 3 deletion follows.
    const std::vector<std::pair<int, std::string>> expected = {
        {13, "\\f"}, {3, "\\f"}, {14, "\\d"}, {3, "\\d"}, {14, "\\full"}};
    EXPECT_EQ(expected, deleting);
    EXPECT_FALSE(drive_.Find("\\f"));
    EXPECT_FALSE(drive_.Find("\\d"));
    EXPECT_TRUE(drive_.Find("\\full\\inside"));
}

// ------------------------------------------------------------ renames

TEST_F(EfsDriveTest, AFileReplacesAFileInOneMove) {
    ASSERT_EQ(0, WriteText(P("src"), "new"));
    ASSERT_EQ(0, WriteText(P("dst"), "old"));
    drive_.ClearCalls();
    ASSERT_EQ(0, ::rename(P("src").c_str(), P("dst").c_str()));
    // Replacing an existing file is a single slot 15 call with Value 1 and no separate slot 13
    // deletion of the target.
    auto moves = drive_.CallsOf(15);
    ASSERT_EQ(1u, moves.size());
    EXPECT_EQ("\\src", moves[0].Name);
    EXPECT_EQ("\\dst", moves[0].Name2);
    EXPECT_EQ(1u, moves[0].Value);
    EXPECT_TRUE(drive_.CallsOf(13).empty());
    EXPECT_EQ("new", ReadText(P("dst")).value_or("?"));
    EXPECT_EQ(ENOENT, ErrOf(::access(P("src").c_str(), F_OK)));
}

TEST_F(EfsDriveTest, NoReplaceMovesWithoutReplacingAndRefusesAnExistingTarget) {
    ASSERT_EQ(0, WriteText(P("a"), "a"));
    ASSERT_EQ(0, WriteText(P("b"), "b"));
    // RENAME_NOREPLACE onto an existing name must fail with EEXIST and leave the target's contents
    // unchanged.
    EXPECT_EQ(EEXIST, ErrOf(::renameat2(AT_FDCWD, P("a").c_str(), AT_FDCWD, P("b").c_str(), RENAME_NOREPLACE)));
    EXPECT_EQ("b", ReadText(P("b")).value_or("?"));
    drive_.ClearCalls();
    ASSERT_EQ(0, ::renameat2(AT_FDCWD, P("a").c_str(), AT_FDCWD, P("c").c_str(), RENAME_NOREPLACE));
    auto moves = drive_.CallsOf(15);
    ASSERT_EQ(1u, moves.size());
    // A no-replace move reaches slot 15 with Value 0.
    EXPECT_EQ(0u, moves[0].Value);
    EXPECT_EQ("a", ReadText(P("c")).value_or("?"));
}

TEST_F(EfsDriveTest, ExchangeIsRefused) {
    ASSERT_EQ(0, WriteText(P("a"), "a"));
    ASSERT_EQ(0, WriteText(P("b"), "b"));
    // RENAME_EXCHANGE is refused with EINVAL before any slot 15 call, and the file is unchanged.
    EXPECT_EQ(EINVAL, ErrOf(::renameat2(AT_FDCWD, P("a").c_str(), AT_FDCWD, P("b").c_str(), RENAME_EXCHANGE)));
    EXPECT_TRUE(drive_.CallsOf(15).empty());
    EXPECT_EQ("a", ReadText(P("a")).value_or("?"));
}

TEST_F(EfsDriveTest, AFolderReplacesOnlyAnEmptyFolder) {
    ASSERT_EQ(0, ::mkdir(P("src").c_str(), 0755));
    ASSERT_EQ(0, WriteText(P("src/kept"), "k"));
    ASSERT_EQ(0, ::mkdir(P("empty").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(P("full").c_str(), 0755));
    ASSERT_EQ(0, WriteText(P("full/x"), "x"));
    ASSERT_EQ(0, WriteText(P("file"), "f"));

    // Moving onto a non-empty folder must change neither tree.
    EXPECT_EQ(ENOTEMPTY, ErrOf(::rename(P("src").c_str(), P("full").c_str())));
    EXPECT_TRUE(drive_.Find("\\full\\x"));
    EXPECT_TRUE(drive_.Find("\\src\\kept"));
    // A folder onto a file gives ENOTDIR, and a file onto a folder gives EISDIR.
    EXPECT_EQ(ENOTDIR, ErrOf(::rename(P("src").c_str(), P("file").c_str())));
    EXPECT_EQ(EISDIR, ErrOf(::rename(P("file").c_str(), P("empty").c_str())));

    drive_.ClearCalls();
    ASSERT_EQ(0, ::rename(P("src").c_str(), P("empty").c_str()));
    std::vector<int> order;
    for (const SlotCall& c : drive_.Calls())
        if ((c.Slot == 14 || (c.Slot == 3 && c.DeleteOnClose) || c.Slot == 15)) order.push_back(c.Slot);
    EXPECT_EQ((std::vector<int>{14, 3, 15}), order);
    EXPECT_EQ("k", ReadText(P("empty/kept")).value_or("?"));
    EXPECT_EQ(ENOENT, ErrOf(::access(P("src").c_str(), F_OK)));
}

TEST_F(EfsDriveTest, RenamingToAnotherCaseOfTheSameNameChangesTheCase) {
    ASSERT_EQ(0, WriteText(P("abc.txt"), "content"));
    ASSERT_EQ(0, ::mkdir(P("Folder").c_str(), 0755));
    ASSERT_EQ(0, WriteText(P("Folder/child"), "c"));
    struct stat st;
    // This stat makes the kernel know both spellings before the renames, so it cannot simply reuse
    // the upper-case entry.
    ASSERT_EQ(0, ::stat(P("ABC.TXT").c_str(), &st));  // both spellings known to the kernel

    ASSERT_EQ(0, ::rename(P("abc.txt").c_str(), P("ABC.TXT").c_str()));
    ASSERT_EQ(0, ::rename(P("Folder").c_str(), P("FOLDER").c_str()));
    // The drive must now hold only the new spellings.
    EXPECT_EQ((std::vector<std::string>{"ABC.TXT", "FOLDER"}), drive_.Children("\\"));
    const auto names = List(mount_->MountPoint());
    EXPECT_TRUE(names.count("ABC.TXT")) << "listing lacks the new case";
    EXPECT_TRUE(names.count("FOLDER"));
    EXPECT_EQ("content", ReadText(P("ABC.TXT")).value_or("?"));
    // The old spelling still reaches the same file through a case-insensitive lookup.
    EXPECT_EQ("content", ReadText(P("abc.txt")).value_or("?"));
    EXPECT_EQ("c", ReadText(P("FOLDER/child")).value_or("?"));
    // Each case-changing move asks slot 15 to replace, with Value 1.
    for (const SlotCall& c : drive_.CallsOf(15)) EXPECT_EQ(1u, c.Value);
}

TEST_F(EfsDriveTest, AFolderCannotMoveIntoItselfUnderAnotherSpelling) {
    ASSERT_EQ(0, ::mkdir(P("d").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(P("d/sub").c_str(), 0755));
    drive_.ClearCalls();
    // "D/sub/inner" is inside "d" under another spelling. The rename must fail with EINVAL before
    // any slot 15 call.
    EXPECT_EQ(EINVAL, ErrOf(::rename(P("d").c_str(), P("D/sub/inner").c_str())));
    EXPECT_TRUE(drive_.CallsOf(15).empty());
    EXPECT_TRUE(drive_.Find("\\d\\sub"));
}

TEST_F(EfsDriveTest, AMovedFolderTakesItsContentAlong) {
    ASSERT_EQ(0, ::mkdir(P("a").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(P("a/b").c_str(), 0755));
    ASSERT_EQ(0, WriteText(P("a/b/f"), "deep"));
    ASSERT_EQ(0, ::mkdir(P("target").c_str(), 0755));
    // This read makes the kernel know the old path before the move.
    EXPECT_EQ("deep", ReadText(P("a/b/f")).value_or("?"));
    ASSERT_EQ(0, ::rename(P("a").c_str(), P("target/moved").c_str()));
    EXPECT_EQ("deep", ReadText(P("target/moved/b/f")).value_or("?"));
    // After the move the old path is gone, even though the kernel had it cached.
    EXPECT_EQ(ENOENT, ErrOf(::access(P("a/b/f").c_str(), F_OK)));
    // A write through the new path must land at the moved item's new drive path.
    EXPECT_EQ(0, WriteText(P("target/moved/b/f"), "changed"));
    EXPECT_EQ("changed", drive_.Find("\\target\\moved\\b\\f")->Data);
}

// ------------------------------------------------------------ attributes

TEST_F(EfsDriveTest, TimesRoundTripExactly) {
    ASSERT_EQ(0, WriteText(P("t"), "1"));
    // The nanosecond parts are multiples of 100, so they survive conversion to file time and back
    // without rounding.
    const timespec times[2] = {{1234567890, 123456700}, {1700000000, 999999900}};
    drive_.ClearCalls();
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, P("t").c_str(), times, 0));
    struct stat st;
    ASSERT_EQ(0, ::stat(P("t").c_str(), &st));
    EXPECT_EQ(times[0].tv_sec, st.st_atim.tv_sec);
    EXPECT_EQ(times[0].tv_nsec, st.st_atim.tv_nsec);
    EXPECT_EQ(times[1].tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(times[1].tv_nsec, st.st_mtim.tv_nsec);
    // One utimensat call gives one slot 12 call. It carries access and write times but no creation
    // time.
    auto sets = drive_.CallsOf(12, "\\t");
    ASSERT_EQ(1u, sets.size());
    EXPECT_FALSE(sets[0].HasCreation);
    EXPECT_EQ(UnixToFileTime(1234567890, 123456700), sets[0].Access);
    EXPECT_EQ(UnixToFileTime(1700000000, 999999900), sets[0].Write);

    // Omitted stays untouched (a null pointer); "now" is the present.
    const timespec partial[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    drive_.ClearCalls();
    const int64_t before = NowFileTime();
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, P("t").c_str(), partial, 0));
    sets = drive_.CallsOf(12, "\\t");
    ASSERT_EQ(1u, sets.size());
    EXPECT_FALSE(sets[0].HasAccess);
    ASSERT_TRUE(sets[0].HasWrite);
    // Allows 10000000 units of slack either side of the two clock readings around the call.
    EXPECT_GE(sets[0].Write, before - 10000000);
    EXPECT_LE(sets[0].Write, NowFileTime() + 10000000);
    ASSERT_EQ(0, ::stat(P("t").c_str(), &st));
    // The omitted access time keeps the value set earlier.
    EXPECT_EQ(times[0].tv_nsec, st.st_atim.tv_nsec);
}

TEST_F(EfsDriveTest, ChmodKeepsOnlyTheReadOnlyBit) {
    // The fake drive sets this attribute; chmod must leave it in place.
    constexpr uint32_t kArchive = 0x20;  // set by the drive; chmod leaves it alone
    drive_.Put("\\archived", "a");
    drive_.SetAttributes("\\archived", kArchive);
    ASSERT_EQ(0, ::mkdir(P("dir").c_str(), 0755));
    // Any mode without write bits sets kEfsAttrReadOnly and nothing else, while other attributes
    // stay as they were.
    ASSERT_EQ(0, ::chmod(P("archived").c_str(), 0444));
    ASSERT_EQ(0, ::chmod(P("dir").c_str(), 0555));
    EXPECT_EQ(kArchive | kEfsAttrReadOnly, drive_.Find("\\archived")->Attributes);
    EXPECT_EQ(kEfsAttrReadOnly | kEfsAttrDirectory, drive_.Find("\\dir")->Attributes);
    struct stat st;
    ASSERT_EQ(0, ::stat(P("archived").c_str(), &st));
    EXPECT_EQ(mode_t(S_IFREG | 0444), st.st_mode);
    ASSERT_EQ(0, ::stat(P("dir").c_str(), &st));
    // A read-only directory still reports 0755, because directories always show that mode.
    EXPECT_EQ(mode_t(S_IFDIR | 0755), st.st_mode);

    // Restoring any write bit clears only the read-only attribute, and the file shows 0644 again.
    ASSERT_EQ(0, ::chmod(P("archived").c_str(), 0600));
    ASSERT_EQ(0, ::chmod(P("dir").c_str(), 0700));
    EXPECT_EQ(kArchive, drive_.Find("\\archived")->Attributes);
    EXPECT_EQ(kEfsAttrDirectory, drive_.Find("\\dir")->Attributes);
    ASSERT_EQ(0, ::stat(P("archived").c_str(), &st));
    EXPECT_EQ(mode_t(S_IFREG | 0644), st.st_mode);
    // Changing the owner to another user is refused with EPERM.
    EXPECT_EQ(EPERM, ErrOf(::chown(P("archived").c_str(), ::getuid() + 1, gid_t(-1))));
}

// ------------------------------------------------------------ spellings

TEST_F(EfsDriveTest, WhatIsWrittenUnderOneSpellingIsReadAtOnceUnderAnother) {
    ASSERT_EQ(0, WriteText(P("ABC"), "old contents"));
    // After this read the contents are cached under both "ABC" and "abc".
    EXPECT_EQ("old contents", ReadText(P("abc")).value_or("?"));  // now cached under both
    struct stat st;
    ASSERT_EQ(0, ::stat(P("abc").c_str(), &st));
    ASSERT_EQ(0, WriteText(P("ABC"), "new!"));
    // The rewrite under "ABC" must be seen at once under "abc", with the new size 4 instead of the
    // old 12.
    EXPECT_EQ("new!", ReadText(P("abc")).value_or("?"));
    ASSERT_EQ(0, ::stat(P("abc").c_str(), &st));
    EXPECT_EQ(4, st.st_size);
    // Appending under a third spelling adds to the same single item.
    ASSERT_EQ(0, WriteText(P("aBc"), "longer than before", O_WRONLY | O_APPEND));
    EXPECT_EQ("new!longer than before", ReadText(P("ABC")).value_or("?"));
    EXPECT_EQ(1u, drive_.Children("\\").size());
}

TEST_F(EfsDriveTest, OpenDescriptorsOnTwoSpellingsAgree) {
    ASSERT_EQ(0, WriteText(P("Mixed"), std::string(10000, 'o')));
    const int lower = ::open(P("mixed").c_str(), O_RDWR);
    ASSERT_GE(lower, 0);
    char buf[16] = {};
    // The pread loads the cached pages for "mixed" before the write under "MIXED" at the same
    // offset.
    ASSERT_EQ(4, ::pread(lower, buf, 4, 5000));  // pages of "mixed" now cached
    const int upper = ::open(P("MIXED").c_str(), O_RDWR);
    ASSERT_GE(upper, 0);
    ASSERT_EQ(4, ::pwrite(upper, "NEW!", 4, 5000));
    // The lower-case descriptor must see the write made under the other spelling, not its stale
    // page.
    ASSERT_EQ(4, ::pread(lower, buf, 4, 5000));
    EXPECT_EQ("NEW!", std::string(buf, 4));
    ASSERT_EQ(4, ::pwrite(lower, "back", 4, 100));
    ASSERT_EQ(4, ::pread(upper, buf, 4, 100));
    EXPECT_EQ("back", std::string(buf, 4));
    // Truncating through one descriptor to 3 bytes means a 16-byte read through the other returns
    // 3, and fstat agrees.
    ASSERT_EQ(0, ::ftruncate(upper, 3));
    EXPECT_EQ(3, ::pread(lower, buf, 16, 0));
    struct stat st;
    ASSERT_EQ(0, ::fstat(lower, &st));
    EXPECT_EQ(3, st.st_size);
    ::close(upper);
    ::close(lower);
}

TEST_F(EfsDriveTest, RemovingUnderOneSpellingRemovesEverySpelling) {
    ASSERT_EQ(0, WriteText(P("Gone"), "1"));
    struct stat st;
    // Both stats make the kernel know every spelling before the unlink.
    ASSERT_EQ(0, ::stat(P("GONE").c_str(), &st));
    ASSERT_EQ(0, ::stat(P("gone").c_str(), &st));
    ASSERT_EQ(0, ::unlink(P("gone").c_str()));
    EXPECT_EQ(ENOENT, ErrOf(::stat(P("GONE").c_str(), &st)));
    EXPECT_EQ(ENOENT, ErrOf(::stat(P("Gone").c_str(), &st)));
    // The name can be used again at once, even as a folder.
    ASSERT_EQ(0, ::mkdir(P("gONE").c_str(), 0755));
    ASSERT_EQ(0, ::stat(P("GONE").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(0, WriteText(P("GONE/inner"), "i"));
    EXPECT_EQ("i", ReadText(P("gone/INNER")).value_or("?"));
    // A rename away leaves no spelling of the old name behind.
    ASSERT_EQ(0, ::rename(P("gone").c_str(), P("elsewhere").c_str()));
    EXPECT_EQ(ENOENT, ErrOf(::stat(P("GONE/inner").c_str(), &st)));
    EXPECT_EQ("i", ReadText(P("ELSEWHERE/inner")).value_or("?"));
}

TEST_F(EfsDriveTest, NamesTheDriveFoldsBeyondLetterCaseStayCoherent) {
    // The drive holds "a-b" and "a_b" as one item, which no case mapping
    // tells; the item number it reports does.
    drive_.FoldDashes = true;
    ASSERT_EQ(0, WriteText(P("a-b"), "first"));
    EXPECT_EQ("first", ReadText(P("a_b")).value_or("?"));
    // Read twice so the second read goes through whatever the first one cached.
    EXPECT_EQ("first", ReadText(P("a_b")).value_or("?"));
    ASSERT_EQ(0, WriteText(P("a-b"), "second!"));
    EXPECT_EQ("second!", ReadText(P("a_b")).value_or("?"));
    struct stat st;
    ASSERT_EQ(0, ::stat(P("a_b").c_str(), &st));
    // The size of "second!", 7, must show under the other spelling.
    EXPECT_EQ(7, st.st_size);
    // Unlinking one spelling must make the other report ENOENT.
    ASSERT_EQ(0, ::unlink(P("a-b").c_str()));
    EXPECT_EQ(ENOENT, ErrOf(::stat(P("a_b").c_str(), &st)));
}

TEST_F(EfsDriveTest, AnUnchangedFileIsReadFromThePageCacheAgain) {
    const std::string data = Bytes(300000, 9);
    drive_.Put("\\cached", data);
    ASSERT_EQ(data, ReadText(P("cached")).value_or("?"));
    drive_.ClearCalls();
    ASSERT_EQ(data, ReadText(P("cached")).value_or("?"));
    // The second read of an unchanged file must not reach slot 5 at all.
    EXPECT_TRUE(drive_.CallsOf(5).empty());
    // Once written, under this spelling or another, it is read right.
    ASSERT_EQ(0, WriteText(P("cached"), "v2", O_WRONLY));
    EXPECT_EQ("v2" + data.substr(2), ReadText(P("cached")).value_or("?"));
    // A write under another spelling must also make the next read under "cached" return the new
    // bytes.
    ASSERT_EQ(0, WriteText(P("CACHED"), "v3", O_WRONLY));
    EXPECT_EQ("v3" + data.substr(2), ReadText(P("cached")).value_or("?"));
}

}  // namespace
}  // namespace qd
