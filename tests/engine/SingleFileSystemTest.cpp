/*
 * Exercises a single-file container of files and folders through its public file API, each test
 * building a fresh container in a temporary folder. The fixture's Create and Open helpers build
 * the engine on the same path, so a test can write through one instance, destroy it, and verify
 * the stored result through a new one. Reads and writes go through numbered handles from FileOpen,
 * and most checks compare whole contents against deterministic Pattern buffers. Fault injection
 * runs through a FaultyEnv passed to Open, whose FaultPlan a test changes between calls to fail
 * growth or chosen writes.
 */
#include "engine/SingleFileSystem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cipher/NameCompare.h"
#include "engine/DIRManager.h"
#include "engine/FreeSpaceManager.h"
#include "engine/PageFileManager.h"
#include "platform/Exception.h"
#include "support/FaultyEnv.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::Pattern;
using test::ReadAll;
using test::TempDir;

// Tests use multiples of this value to place reads, writes and sizes on either side of a page
// boundary.
constexpr int32_t kPds = 4064;

class FileSystemTest : public ::testing::Test {
protected:
    // Builds a new container at the fixture path; every test destroys the returned object before
    // reopening the same path.
    std::unique_ptr<TSingleFileSystem> Create(const std::string& password = "pw") {
        return std::make_unique<TSingleFileSystem>(name, kModeCreate, password);
    }
    // Reopens the existing container; passing a TStorageEnv such as FaultyEnv routes its storage
    // calls through injected faults, while the default uses the normal environment.
    std::unique_ptr<TSingleFileSystem> Open(const std::string& password = "pw", TOpenMode mode = kOpenExclusive,
                                            TStorageEnv& env = TStorageEnv::Default()) {
        return std::make_unique<TSingleFileSystem>(name, mode, password, "", "", 0, env);
    }
    // Finds the size by seeking to the end, rewinds, and reads everything in one call. It uses
    // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
    // void; after a failed open it returns an empty vector, which then fails the caller's
    // comparison.
    static std::vector<uint8_t> ReadFile(TSingleFileSystem& fs, const std::string& path) {
        int32_t h = fs.FileOpen(path, kOpenRead);
        EXPECT_GE(h, 0) << path;
        if (h < 0) return {};
        int64_t size = fs.FileSeek(h, 0, soEnd);
        fs.FileSeek(h, 0, soBeginning);
        std::vector<uint8_t> out(static_cast<size_t>(size));
        EXPECT_EQ(size, fs.FileRead(h, out.data(), int32_t(size)));
        fs.FileClose(h);
        return out;
    }
    // Opens in create mode and writes the whole buffer in one call, stopping early through ASSERT
    // on a failed open or short write. The handle is closed so that a later DeleteFile or
    // RenameFile is not refused for an open file.
    static void WriteFile(TSingleFileSystem& fs, const std::string& path, const std::vector<uint8_t>& data) {
        int32_t h = fs.FileOpen(path, kModeCreate);
        ASSERT_GE(h, 0) << path;
        ASSERT_EQ(int32_t(data.size()), fs.FileWrite(h, data.data(), int32_t(data.size())));
        fs.FileClose(h);
    }

    // Each test gets its own temporary folder, so no container carries over between tests.
    TempDir dir;
    std::string name = dir / "c.dsk";
};

// A wrong password on an encrypted container throws with the file name in the message, while a
// container created with an empty password accepts any password later.
TEST_F(FileSystemTest, PasswordIsCheckedBeforeAnythingIsBuilt) {
    Create("right");
    try {
        Open("wrong");
        // Reached only if the wrong password opened the container.
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ("TSingleFileSystem.Create - invalid password specified, file name = \"" + name + "\"",
                  std::string(e.what()));
    }
    EXPECT_NO_THROW(Open("right"));
    std::string plain = dir / "plain.dsk";
    // The unnamed temporary is destroyed at the end of the statement, closing the new container
    // before the next line reopens it.
    TSingleFileSystem(plain, kModeCreate, "");
    TSingleFileSystem any(plain, kOpenExclusive, "whatever");
    EXPECT_FALSE(any.IsEncrypted());
}

// Names are equal only character by character: a name with "\u00DF" or a
// ligature and its spelled-out upper-case form are two items, each with its
// own content, in every locale with Unicode names.
TEST_F(FileSystemTest, NamesThatOnlyFullFoldingWouldJoinStayApart) {
    // SetNameCollation returns the previous collation, which is put back after the block; only
    // EXPECT checks are used inside, so the restore is reached even when one fails.
    const auto saved = SetNameCollation(TNameCollation::Unicode(false));
    {
        // The inner block destroys the container before the collation is restored.
        auto fs = Create();
        const std::vector<std::pair<std::string, std::string>> pairs = {
            {"\\stra\xC3\x9F" "e.txt", "\\STRASSE.txt"},  // straße / STRASSE
            {"\\\xEF\xAC\x81le.txt", "\\FILE.txt"},       // the fi ligature / FILE
        };
        // Seeds advance per buffer so all four files hold different bytes, making any merge of two
        // names show up as a content mismatch.
        uint32_t seed = 1;
        for (const auto& [one, other] : pairs) {
            const auto a = Pattern(100, seed++), b = Pattern(200, seed++);
            WriteFile(*fs, one, a);
            WriteFile(*fs, other, b);
            EXPECT_NE(fs->FindItem(one), fs->FindItem(other)) << one;
            EXPECT_EQ(a, ReadFile(*fs, one)) << one;
            EXPECT_EQ(b, ReadFile(*fs, other)) << other;
        }
        // Simple folding still joins the spellings of one name.
        EXPECT_EQ(fs->FindItem("\\stra\xC3\x9F" "e.txt"), fs->FindItem("\\STRA\xC3\x9F" "E.TXT"));
    }
    SetNameCollation(saved);
}

TEST_F(FileSystemTest, ReadsAndWritesAcrossPages) {
    auto fs = Create();
    // 3 * kPds + 17 bytes spread the file over four pages, the last holding only 17 bytes.
    auto data = Pattern(3 * kPds + 17);
    WriteFile(*fs, "\\f.bin", data);
    EXPECT_EQ(data, ReadFile(*fs, "\\f.bin"));

    int32_t h = fs->FileOpen("\\f.bin", kOpenReadWrite);
    int64_t size = int64_t(data.size());
    std::vector<uint8_t> buf(10);
    // Starting 4 bytes before the end, a 10-byte read returns the 4 remaining bytes, and the next
    // read returns 0 with the position left at the size.
    fs->FileSeek(h, size - 4, soBeginning);
    EXPECT_EQ(4, fs->FileRead(h, buf.data(), 10));
    EXPECT_EQ(0, fs->FileRead(h, buf.data(), 10));
    EXPECT_EQ(size, fs->HandlePosition(h));
    // Seeking past the end is allowed; reading there returns 0 rather than failing.
    fs->FileSeek(h, size + 100, soBeginning);
    EXPECT_EQ(0, fs->FileRead(h, buf.data(), 10));

    // Overwrite a range that straddles a page boundary.
    auto patch = Pattern(200, 7);
    // The 200 bytes start 100 bytes before the first boundary, so half lands in each of the first
    // two pages.
    fs->FileSeek(h, kPds - 100, soBeginning);
    ASSERT_EQ(200, fs->FileWrite(h, patch.data(), 200));
    // The expected buffer gets the same patch, so the comparisons cover both the new and the
    // untouched bytes.
    std::copy(patch.begin(), patch.end(), data.begin() + (kPds - 100));
    fs->FileClose(h);
    EXPECT_EQ(data, ReadFile(*fs, "\\f.bin"));
    // Destroying the container and reading through a fresh Open checks that the patch reached
    // storage.
    fs.reset();
    EXPECT_EQ(data, ReadFile(*Open(), "\\f.bin"));
}

TEST_F(FileSystemTest, WritingPastTheEndZeroFillsTheGap) {
    auto fs = Create();
    int32_t h = fs->FileOpen("\\gap", kModeCreate);
    uint8_t one = 0xAB;
    // Writing one byte at 2 * kPds makes a file of 2 * kPds + 1 bytes whose first two pages were
    // never written; every byte before the last must read as zero.
    fs->FileSeek(h, 2 * kPds, soBeginning);
    ASSERT_EQ(1, fs->FileWrite(h, &one, 1));
    fs->FileClose(h);
    auto back = ReadFile(*fs, "\\gap");
    ASSERT_EQ(size_t(2 * kPds + 1), back.size());
    EXPECT_TRUE(std::all_of(back.begin(), back.end() - 1, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(0xAB, back.back());
}

// Shortening a file inside a page leaves old bytes behind the new end; they
// must never come back when the file grows again.
TEST_F(FileSystemTest, GrowingAfterShrinkingShowsZeros) {
    auto fs = Create();
    auto data = Pattern(2 * kPds);
    // Runs shrink-then-grow twice, regrowing once with FileSetSize and once by writing one byte at
    // the old end; each pass first rewrites the full 2 * kPds pattern from position 0.
    for (bool bySetSize : {true, false}) {
        WriteFile(*fs, "\\f", data);
        int32_t h = fs->FileOpen("\\f", kOpenReadWrite);
        // kPds + 100 cuts 100 bytes into the second page, whose remaining bytes still hold the old
        // pattern.
        ASSERT_EQ(kPds + 100, fs->FileSetSize(h, kPds + 100));
        uint8_t one = 0xEE;
        if (bySetSize) {
            ASSERT_EQ(2 * kPds, fs->FileSetSize(h, 2 * kPds));
        } else {
            // Writing at 2 * kPds - 1 regrows the file to 2 * kPds and leaves a gap from kPds +
            // 100 up to that byte.
            fs->FileSeek(h, 2 * kPds - 1, soBeginning);
            ASSERT_EQ(1, fs->FileWrite(h, &one, 1));
        }
        fs->FileClose(h);
        auto back = ReadFile(*fs, "\\f");
        ASSERT_EQ(size_t(2 * kPds), back.size());
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + kPds + 100, back.begin()));
        EXPECT_TRUE(std::all_of(back.begin() + kPds + 100, back.end() - 1, [](uint8_t b) { return b == 0; }))
            << (bySetSize ? "set size" : "write");
        // Only the write pass puts a non-zero value in the last byte.
        EXPECT_EQ(bySetSize ? 0 : 0xEE, back.back());
    }
}

TEST_F(FileSystemTest, NegativePositionsFailWithoutTouchingPages) {
    auto fs = Create();
    WriteFile(*fs, "\\f", Pattern(100));
    int32_t h = fs->FileOpen("\\f", kOpenReadWrite);
    // The seek result is not checked; what matters is that the write and read that follow each
    // return 0 and leave a non-Ok LastError.
    fs->FileSeek(h, -10, soBeginning);
    uint8_t buf[20] = {};
    EXPECT_EQ(0, fs->FileWrite(h, buf, 20));
    EXPECT_NE(TEngineError::Ok, fs->LastError());
    EXPECT_EQ(0, fs->FileRead(h, buf, 20));
    EXPECT_NE(TEngineError::Ok, fs->LastError());
    fs->FileClose(h);
    // The content is unchanged, so the failed calls wrote nothing.
    EXPECT_EQ(Pattern(100), ReadFile(*fs, "\\f"));
}

TEST_F(FileSystemTest, SetSizeFreesAndZeroFills) {
    auto fs = Create();
    WriteFile(*fs, "\\f", Pattern(5 * kPds));
    int32_t h = fs->FileOpen("\\f", kOpenReadWrite);
    // Page count after writing five pages of content, kept as an upper bound for after truncating
    // and regrowing.
    int32_t pagesUsed = fs->PageFile().PageCount();
    // Truncating to 0 also moves the handle position to 0 and sets the item's first map page
    // number to -1.
    EXPECT_EQ(0, fs->FileSetSize(h, 0));
    EXPECT_EQ(0, fs->HandlePosition(h));
    EXPECT_EQ(-1, fs->ReadItem(fs->FindItem("\\f")).FirstMapPageNo);
    // Growing to 1000 moves the position to the new end as well.
    EXPECT_EQ(1000, fs->FileSetSize(h, 1000));
    EXPECT_EQ(1000, fs->HandlePosition(h));
    // A handle number that was never issued returns -6.
    EXPECT_EQ(-6, fs->FileSetSize(h + 100, 10));
    fs->FileClose(h);
    EXPECT_EQ(std::vector<uint8_t>(1000, 0), ReadFile(*fs, "\\f"));
    // Truncating and regrowing must not leave the container with more pages than before.
    EXPECT_LE(fs->PageFile().PageCount(), pagesUsed);
}

TEST_F(FileSystemTest, HandlesAndOpenCounts) {
    auto fs = Create();
    WriteFile(*fs, "\\a", Pattern(10));  // handle 0
    int32_t h1 = fs->FileOpen("\\a", kOpenReadWrite);
    // Handle 0 was closed inside WriteFile, yet this open gets 1, so the closed number is not
    // handed out again here.
    EXPECT_EQ(1, h1);
    // While a handle is open, deleting or renaming the file fails.
    EXPECT_FALSE(fs->DeleteFile("\\a"));
    EXPECT_FALSE(fs->RenameFile("\\a", "\\b"));
    // Create mode on an open file opens it again without emptying it.
    int32_t h2 = fs->FileOpen("\\a", kModeCreate);
    EXPECT_EQ(2, h2);
    // FileCreate on a file that is open returns -16 instead of replacing it.
    EXPECT_EQ(-16, fs->FileCreate("\\a"));
    fs->FileClose(h2);
    fs->FileClose(h1);
    // Neither the create-mode open nor the refused FileCreate emptied the file.
    EXPECT_EQ(Pattern(10), ReadFile(*fs, "\\a"));
    EXPECT_TRUE(fs->DeleteFile("\\a"));
    EXPECT_FALSE(fs->FileExists("\\a"));
    EXPECT_TRUE(fs->CreateDir("\\d"));
    // Opening a folder as a file and opening a missing name both return -1.
    EXPECT_EQ(-1, fs->FileOpen("\\d", kOpenReadWrite));
    EXPECT_EQ(-1, fs->FileOpen("\\missing", kOpenReadWrite));
    EXPECT_FALSE(fs->DeleteFile("\\d")) << "folders are removed with RemoveDir";
    EXPECT_EQ(-1, fs->FileCreate("\\d")) << "a file never replaces a folder";
    EXPECT_TRUE(fs->DirectoryExists("\\d"));
}

TEST_F(FileSystemTest, FilesWithTheirOwnPassword) {
    auto fs = Create();
    // The file gets its own password, separate from the container's "pw".
    int32_t h = fs->FileOpen("\\secret", kModeCreate, "own", "q", "a");
    ASSERT_GE(h, 0);
    auto data = Pattern(2 * kPds + 5);
    ASSERT_EQ(int32_t(data.size()), fs->FileWrite(h, data.data(), int32_t(data.size())));
    fs->FileClose(h);
    fs.reset();

    fs = Open();
    std::vector<std::string> offered = {"no", "still no", "own"};
    size_t asked = 0;
    // Called each time a password is rejected: it hands out the next offered password, and sets
    // cancel once the list is used up.
    fs->OnPassword = [&](TSingleFileSystem&, const std::string& file, std::string& pw, bool& cancel) {
        EXPECT_EQ("\\secret", file);
        if (asked < offered.size())
            pw = offered[asked++];
        else
            cancel = true;
    };
    // After "wrong" is rejected, the callback supplies "no", "still no" and finally "own", so it
    // runs three times before the open succeeds.
    h = fs->FileOpen("\\secret", kOpenRead, "wrong");
    ASSERT_GE(h, 0);
    EXPECT_EQ(3u, asked);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(int32_t(data.size()), fs->FileRead(h, back.data(), int32_t(back.size())));
    EXPECT_EQ(data, back);
    fs->FileClose(h);
    // With only "x" offered, the callback cancels on its second call and the open returns -1.
    offered = {"x"};
    asked = 0;
    EXPECT_EQ(-1, fs->FileOpen("\\secret", kOpenRead, "wrong"));
    fs->OnPassword = nullptr;
    EXPECT_EQ(-1, fs->FileOpen("\\secret", kOpenRead, "wrong")) << "nobody to ask: cancelled";

    // The pages are sealed under the file's own key, not the container's.
    FileRec rec = fs->ReadItem(fs->FindItem("\\secret"));
    // HasPassword on the stored item records that the file has its own password.
    EXPECT_EQ(1, rec.HasPassword);
}

TEST_F(FileSystemTest, CopyAndMoveKeepContentAndAttributes) {
    auto fs = Create();
    auto data = Pattern(250000);
    WriteFile(*fs, "\\src", data);
    fs->FileSetAttr("\\src", faArchive | faReadOnly);
    std::vector<double> progress;
    // Collects every progress value; the copy must report 0 first and 100 last.
    fs->OnProgress = [&](TSingleFileSystem&, const std::string&, double p) { progress.push_back(p); };
    ASSERT_TRUE(fs->CopyFile("\\src", "\\copy"));
    EXPECT_EQ(data, ReadFile(*fs, "\\copy"));
    // The archive and read-only attributes set on the source carry over to the copy.
    EXPECT_EQ(faArchive | faReadOnly, fs->FileGetAttr("\\copy"));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(0, progress.front());
    EXPECT_EQ(100, progress.back());
    ASSERT_TRUE(fs->CreateDir("\\dir"));
    // Moving into a folder removes the source name and keeps the bytes.
    ASSERT_TRUE(fs->MoveFile("\\copy", "\\dir\\moved"));
    EXPECT_FALSE(fs->FileExists("\\copy"));
    EXPECT_EQ(data, ReadFile(*fs, "\\dir\\moved"));
}

TEST_F(FileSystemTest, DiskFullIsReportedAndEarlierDataKept) {
    Create();
    test::FaultPlan plan;
    test::FaultyEnv env(plan);
    // Opened through FaultyEnv, so plan flags changed later affect this instance's storage calls.
    auto fs = Open("pw", kOpenExclusive, env);
    int diskFull = 0;
    fs->OnDiskFull = [&](TSingleFileSystem&) { ++diskFull; };
    auto first = Pattern(3 * kPds);
    WriteFile(*fs, "\\f", first);
    // From here container growth fails, so appending 100 pages cannot get space.
    plan.FailGrowth = true;
    int32_t h = fs->FileOpen("\\f", kOpenReadWrite);
    fs->FileSeek(h, 0, soEnd);
    auto more = Pattern(100 * kPds, 3);
    // The whole write is refused: 0 bytes, LastError DiskFull, and exactly one OnDiskFull event.
    EXPECT_EQ(0, fs->FileWrite(h, more.data(), int32_t(more.size())));
    EXPECT_EQ(TEngineError::DiskFull, fs->LastError());
    EXPECT_EQ(1, diskFull);
    fs->FileClose(h);
    // The first 3 * kPds bytes stay readable, both now and after reopening.
    EXPECT_EQ(first, ReadFile(*fs, "\\f"));
    // Growth is allowed again before the container closes, so closing runs without injected
    // faults.
    plan.FailGrowth = false;
    fs.reset();
    EXPECT_EQ(first, ReadFile(*Open(), "\\f"));
}

// Growing a file beyond what the host volume (or the container's page
// numbers) can hold is refused at once as a full disk, with nothing changed.
TEST_F(FileSystemTest, GrowingBeyondTheHostVolumeIsRefusedBeforeAnythingChanges) {
    Create();
    auto fs = Open();
    int diskFull = 0;
    fs->OnDiskFull = [&](TSingleFileSystem&) { ++diskFull; };
    WriteFile(*fs, "\\f", Pattern(100));
    struct statvfs vfs {};
    ASSERT_EQ(0, ::statvfs(name.c_str(), &vfs));
    // Space available to unprivileged users on the host volume: available blocks times fragment
    // size.
    const int64_t hostFree = int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize);
    const int64_t sizeBefore = int64_t(std::filesystem::file_size(name));
    // One size is a gigabyte beyond that free space, the other is 2^50 bytes; both must be
    // refused.
    for (const int64_t size : {hostFree + (int64_t(1) << 30), int64_t(1) << 50}) {
        SCOPED_TRACE(size);
        const int32_t h = fs->FileOpen("\\f", kOpenReadWrite);
        ASSERT_GE(h, 0);
        // FileSetSize returns the DiskFull engine code instead of a size.
        EXPECT_EQ(EngineCode(TEngineError::DiskFull), fs->FileSetSize(h, size));
        EXPECT_EQ(TEngineError::DiskFull, fs->LastError());
        fs->FileClose(h);
        EXPECT_EQ(Pattern(100), ReadFile(*fs, "\\f"));
    }
    // One OnDiskFull event per refused size.
    EXPECT_EQ(2, diskFull);
    // The host file's size is the same after both attempts.
    EXPECT_EQ(sizeBefore, int64_t(std::filesystem::file_size(name)));
}

TEST_F(FileSystemTest, AWriteThatFailsPartWayKeepsWhatWasWritten) {
    Create();
    test::FaultPlan plan;
    test::FaultyEnv env(plan);
    auto fs = Open("pw", kOpenExclusive, env);
    // Twenty pages of data, so the injected failure falls in the middle of one FileWrite.
    auto data = Pattern(20 * kPds, 5);
    int32_t h = fs->FileOpen("\\f", kModeCreate);
    // Page writes go through the stream as header and data: let a few pages
    // (and the map and allocation pages before them) through, then fail.
    plan.FailWritesFrom = plan.Writes + 16;
    // The failing window is counted from the plan's write total so far, 16 writes ahead.
    plan.FailWritesUntil = plan.FailWritesFrom + 1;
    int32_t written = fs->FileWrite(h, data.data(), int32_t(data.size()));
    // The call reports a partial count: more than zero, less than the whole buffer.
    ASSERT_GT(written, 0);
    ASSERT_LT(written, int32_t(data.size()));
    // Which short-write error appears depends on whether the failed write was a page's header or
    // its data.
    EXPECT_TRUE(fs->LastError() == TEngineError::ShortHeaderWrite || fs->LastError() == TEngineError::ShortDataWrite) << EngineCode(fs->LastError());
    // The file ends exactly at the reported count, so the page that failed is not counted as
    // written.
    EXPECT_EQ(written, fs->FileSeek(h, 0, soEnd));
    // Growing afterwards shows zeros, never bytes of pages the write missed.
    ASSERT_EQ(int64_t(data.size()), fs->FileSetSize(h, int64_t(data.size())));
    fs->FileClose(h);
    auto back = ReadFile(*fs, "\\f");
    ASSERT_EQ(data.size(), back.size());
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + written, back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + written, back.end(), [](uint8_t b) { return b == 0; }));
    fs.reset();
    // Reopening shows the same bytes, so the partial state is what was stored.
    EXPECT_EQ(back, ReadFile(*Open(), "\\f"));
}

TEST_F(FileSystemTest, BulkDelete) {
    auto fs = Create();
    // ForceDirectories creates all three nested folders in one call.
    ASSERT_TRUE(fs->ForceDirectories("\\t\\a\\b"));
    WriteFile(*fs, "\\t\\1.txt", Pattern(10));
    WriteFile(*fs, "\\t\\a\\2.txt", Pattern(10));
    WriteFile(*fs, "\\t\\a\\b\\3.dat", Pattern(10));
    // The hidden file checks that DeleteDirectory removes hidden files too.
    fs->FileSetAttr("\\t\\a\\b\\3.dat", faHidden);
    EXPECT_FALSE(fs->IsDirectoryEmpty("\\t"));
    // DeleteFiles with this pattern, faAnyFile and false throws here.
    EXPECT_THROW(fs->DeleteFiles("\\t\\*.*", faAnyFile, false), Exception);
    // DeleteDirectory returns 3, the count of files removed across all levels, and removes the
    // folder tree.
    EXPECT_EQ(3, fs->DeleteDirectory("\\t"));
    EXPECT_FALSE(fs->DirectoryExists("\\t"));
    // On a missing folder it returns 0.
    EXPECT_EQ(0, fs->DeleteDirectory("\\t"));
}

// The engine's state must survive a process that ends without closing the
// container, as long as every call had returned.
TEST_F(FileSystemTest, SurvivesAnUncleanExit) {
    Create();
    auto data = Pattern(50000);
    // The child writes through the container and leaves without closing it, and the parent then
    // checks what was stored.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Allocated with new and never deleted, so no destructor runs; the file handle is never
        // closed either.
        auto* fs = new TSingleFileSystem(name, kOpenExclusive, "pw");  // never destroyed
        fs->ForceDirectories("\\x\\y");
        int32_t h = fs->FileOpen("\\x\\y\\f", kModeCreate);
        fs->FileWrite(h, data.data(), int32_t(data.size()));
        // _exit skips destructors, atexit handlers and gtest's teardown in the child, so the
        // process ends with the container still open.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The child must have exited normally, not crashed, before its data is checked.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(data, ReadFile(*Open(), "\\x\\y\\f"));
}

// Random operations against an in-memory model of files and folders,
// checked after every step batch and again after reopening.
TEST_F(FileSystemTest, RandomOperationsMatchAModel) {
    // A fixed seed makes the operation sequence the same on every run, so a failure reproduces.
    std::mt19937 rng(20261212);
    std::map<std::string, std::vector<uint8_t>> model;
    auto fs = Create();
    ASSERT_TRUE(fs->CreateDir("\\d"));
    // Names in both the root and a subfolder, so renames can move files between folders.
    const std::vector<std::string> names = {"\\a", "\\B", "\\d\\c", "\\d\\Long name with spaces",
                                            "\\d\\e"};
    // Compares existence and full contents of every name with the model; a failed ASSERT only
    // leaves this lambda, and the test goes on.
    auto check = [&](TSingleFileSystem& f) {
        for (const auto& n : names) {
            auto it = model.find(n);
            ASSERT_EQ(it != model.end(), f.FileExists(n)) << n;
            if (it != model.end()) {
                auto actual = ReadFile(f, n);
                ASSERT_EQ(it->second.size(), actual.size()) << n;
                // Reports the first differing byte offset instead of printing both buffers.
                auto diff = std::mismatch(actual.begin(), actual.end(), it->second.begin());
                ASSERT_TRUE(diff.first == actual.end())
                    << n << " differs at byte " << (diff.first - actual.begin()) << " of " << actual.size();
            }
        }
    };
    for (int step = 0; step < 400; ++step) {
        const std::string& n = names[rng() % names.size()];
        // Cases 0 and 1 both write, so writes make up two fifths of operations.
        switch (rng() % 5) {
            case 0:
            case 1: {  // write at a random position
                // model[n] adds an empty entry for a new name, matching the file that the
                // create-mode open makes.
                auto& content = model[n];
                // Create mode is used only when the model holds no bytes and the file does not
                // exist yet.
                int32_t h = fs->FileOpen(n, content.empty() && !fs->FileExists(n) ? kModeCreate : kOpenReadWrite);
                ASSERT_GE(h, 0);
                // The position can reach two pages past the current end; for 100 bytes of content
                // it ranges over 0 to 100 + 2 * kPds.
                int64_t pos = int64_t(rng() % (content.size() + 2 * kPds + 1));
                auto bytes = Pattern(rng() % (3 * kPds), uint32_t(step));
                fs->FileSeek(h, pos, soBeginning);
                ASSERT_EQ(int32_t(bytes.size()), fs->FileWrite(h, bytes.data(), int32_t(bytes.size())));
                if (!bytes.empty()) {
                    // vector::resize fills new bytes with zeros, matching the zero-filled gap the
                    // engine must show for a write that starts past the end.
                    if (content.size() < size_t(pos) + bytes.size()) content.resize(size_t(pos) + bytes.size());
                    std::copy(bytes.begin(), bytes.end(), content.begin() + pos);
                }
                fs->FileClose(h);
                break;
            }
            case 2: {  // resize
                // Resizing is only tried on names the model has.
                if (!model.count(n)) break;
                // New sizes stay below four pages, so files shrink and grow across page
                // boundaries.
                int64_t size = int64_t(rng() % (4 * kPds));
                int32_t h = fs->FileOpen(n, kOpenReadWrite);
                ASSERT_EQ(size, fs->FileSetSize(h, size));
                fs->FileClose(h);
                model[n].resize(size_t(size));
                break;
            }
            case 3:  // delete
                // DeleteFile must succeed exactly when the model holds the name.
                EXPECT_EQ(model.count(n) > 0, fs->DeleteFile(n));
                model.erase(n);
                break;
            case 4: {  // rename to another free name
                const std::string& to = names[rng() % names.size()];
                // Skips when the source is missing or the target is taken, which also rules out
                // renaming a name to itself.
                if (!model.count(n) || model.count(to)) break;
                ASSERT_TRUE(fs->RenameFile(n, to)) << n << " -> " << to;
                // Copies before erasing, because the erase destroys the source entry.
                model[to] = model[n];
                model.erase(n);
                break;
            }
        }
        // Checks after steps 0, 50, up to 350, then once at the end, and again after reopening the
        // container.
        if (step % 50 == 0) check(*fs);
    }
    check(*fs);
    fs.reset();
    check(*Open());
}

}  // namespace
}  // namespace qd
