/*
 * Tests TSingleFile, the session layer that maps drive paths under a container's "\Data" folder
 * and answers each drive call with a TDriveResult that carries Ok and a code. Most tests use
 * SessionTest, which creates a fresh container and opens one session on it. Reopen closes the
 * session and opens it again, either to show that data was stored or to route disk access through
 * a FaultyEnv whose FaultPlan makes growth or writes fail. The fixture's Put, Get and Names
 * helpers use only the session's own calls, so a wrong helper result points back at the session.
 */
#include "drive/SingleFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "container/CreateDisk.h"
#include "container/DriveSettings.h"
#include "engine/PageFileManager.h"
#include "engine/SFSHugeFile.h"
#include "engine/SingleFileSystem.h"
#include "platform/Time.h"
#include "support/FaultyEnv.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::Pattern;
using test::TempDir;

// Offsets built from this, such as kPds - 300 or 5 * kPds + 7, are chosen to land just before,
// across or past the page boundaries of a file's data.
constexpr int32_t kPds = 4064;  // data bytes of a 4096-byte page

// For example, "\\docs\\a.txt" becomes "\\Data\\docs\\a.txt", as the map test below checks.
std::string P(std::string_view drivePath) { return TSingleFile::MapDrivePath(drivePath); }

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A connected-disk session over a fresh container made the way the create
// dialog makes it (settings "Quorrel Disk" / "E", an empty "\Data").
class SessionTest : public ::testing::Test {
protected:
    // kDefaultDriveName is the name the settings test expects to read back as "Quorrel Disk".
    void SetUp() override {
        ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(name, "pw", kDefaultDriveName, "E"));
        Reopen();
    }
    // The old session is destroyed before the new one opens because a session holds the container
    // exclusively: a second Open on the same file fails, as OpenHoldsTheContainerExclusively
    // shows.
    void Reopen(TStorageEnv& env = TStorageEnv::Default()) {
        session.reset();
        session = std::make_unique<TSingleFile>();
        ASSERT_TRUE(session->Open(name, "pw", env)) << session->ErrorCode();
    }
    TSingleFile& S() { return *session; }

    // The file is made only when absent and is cut to zero before writing, so a shorter text
    // leaves none of an older, longer content behind. The count must equal the full length.
    void Put(const std::string& path, const std::string& text) {
        if (!S().ItemExists(path)) {
            ASSERT_TRUE(S().MakeFile(path)) << path;
        }
        ASSERT_TRUE(S().ResizeFile(path, 0)) << path;
        int32_t count = -1;
        ASSERT_TRUE(S().WriteData(path, text.data(), int32_t(text.size()), count, 0)) << path;
        ASSERT_EQ(int32_t(text.size()), count);
    }
    // The buffer is sized from GetFileInfo and trimmed to the count actually read. "<missing>" and
    // "<unreadable>" are returned instead of failing, so a comparison shows which step went wrong.
    std::string Get(const std::string& path) {
        TDriveFileInfo info;
        if (!S().GetFileInfo(path, info)) return "<missing>";
        std::string out(size_t(info.Size()), '\0');
        int32_t count = -1;
        if (!S().ReadData(path, out.data(), int32_t(out.size()), count, 0)) return "<unreadable>";
        out.resize(size_t(count));
        return out;
    }
    // Names are sorted so that expected lists can be written in a fixed order.
    std::vector<std::string> Names(const std::string& path) {
        std::vector<TDriveDirEntry> entries;
        EXPECT_TRUE(S().ListDir(path, entries)) << path;
        std::vector<std::string> names;
        for (auto& e : entries) names.push_back(e.Name);
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    std::string name = dir / "d.dsk";
    std::unique_ptr<TSingleFile> session;
};

// ---------------------------------------------------------------- open

TEST(SingleFileOpenTest, FailedOpensReportTheirCause) {
    TempDir dir;
    ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(dir / "ok.dsk", "right", "N", "E"));
    // Three pages of pattern bytes with no container structure, which Open must reject.
    test::WriteAll(dir / "junk.dsk", Pattern(3 * 4096, 7));
    {
        // A container whose "\Data" is taken by a file: the folder cannot be made.
        TSingleFileSystem fs(dir / "nodata.dsk", kModeCreate, "pw");
        // A file is created at the data folder's own path, so the session cannot make "\Data" as a
        // folder.
        ASSERT_GE(fs.FileCreate(kDataFolder), 0);
    }
    struct Case {
        std::string file, password;
        int32_t code;
    } cases[] = {
        {dir / "missing.dsk", "right", kOpenNotFound},
        {dir / "ok.dsk", "wrong", kOpenInvalidPassword},
        {dir / "junk.dsk", "right", kOpenFailed},
        {dir / "nodata.dsk", "pw", kOpenNoDataFolder},
    };
    // Every bad container or password gets a fresh session, and that session is then used without
    // a container to show that its calls fail without crashing.
    for (const auto& c : cases) {
        TSingleFile s;
        EXPECT_FALSE(s.Open(c.file, c.password)) << c.file;
        EXPECT_EQ(c.code, s.ErrorCode()) << c.file;
        // Without a container every operation fails quietly.
        EXPECT_EQ(nullptr, s.FileSystem());
        EXPECT_EQ(kDriveFailed, s.MakeFile(P("\\x")).Code);
        std::vector<TDriveDirEntry> entries;
        EXPECT_FALSE(s.ListDir(P("\\"), entries));
        EXPECT_EQ("", s.GetDriveName());
    }
    // A failed open followed by a good one clears the code.
    TSingleFile s;
    EXPECT_FALSE(s.Open(dir / "ok.dsk", "wrong"));
    EXPECT_TRUE(s.Open(dir / "ok.dsk", "right"));
    // The first Open used the wrong password, so a zero code here proves the later good Open
    // clears it.
    EXPECT_EQ(0, s.ErrorCode());
    EXPECT_EQ("N", s.GetDriveName());
}

// The container is made directly through the engine, so it has no "\Data". Open must create that
// folder, and the folder must still be there after the session closes and the container is opened
// again exclusively.
TEST(SingleFileOpenTest, MissingDataFolderIsCreated) {
    TempDir dir;
    std::string name = dir / "bare.dsk";
    {
        TSingleFileSystem fs(name, kModeCreate, "pw");
        ASSERT_FALSE(fs.DirectoryExists(kDataFolder));
    }
    {
        TSingleFile s;
        ASSERT_TRUE(s.Open(name, "pw"));
        EXPECT_TRUE(s.DirExists("\\Data"));
        EXPECT_TRUE(s.MakeFile(P("\\a.txt")));
    }
    TSingleFileSystem fs(name, kOpenExclusive, "pw");
    EXPECT_TRUE(fs.DirectoryExists("\\Data"));
    EXPECT_TRUE(fs.FileExists("\\Data\\a.txt"));
}

TEST(SingleFileOpenTest, OpenHoldsTheContainerExclusively) {
    TempDir dir;
    std::string name = dir / "x.dsk";
    ASSERT_EQ(TCreateDiskOutcome::Created, CreateDiskFile(name, "pw", "N", "E"));
    TSingleFile first;
    ASSERT_TRUE(first.Open(name, "pw"));
    TSingleFile second;
    // The first session still holds the container, so this Open fails with the generic open code
    // and not a password or format code.
    EXPECT_FALSE(second.Open(name, "pw"));
    EXPECT_EQ(kOpenFailed, second.ErrorCode());
}

// ---------------------------------------------------------------- settings

TEST_F(SessionTest, ShorterSettingsTextKeepsTheOldTail) {
    EXPECT_EQ("Quorrel Disk", S().GetDriveName());
    EXPECT_EQ("E", S().GetDriveLetter());
    // The settings text is the drive name and the letter, joined by CRLF.
    const std::string old = S().ReadConfigText();
    ASSERT_EQ("Quorrel Disk\r\nE", old);

    const std::string text = BuildSettingsText("Work", "F", true);
    ASSERT_TRUE(S().WriteConfigText(text));
    Reopen();
    // Writing settings overwrites the start of the old bytes without truncating them. If the new
    // text has n bytes, reading back gives those n bytes followed by whatever of the old text lies
    // past byte n.
    EXPECT_EQ(text + old.substr(text.size()), S().ReadConfigText());
    EXPECT_EQ("Work", S().GetDriveName());
    EXPECT_EQ("F", S().GetDriveLetter());

    // Only the first 1000 bytes are ever read: a long name pushes the letter out.
    ASSERT_TRUE(S().WriteConfigText(BuildSettingsText(std::string(1200, 'n'), "G", true)));
    EXPECT_EQ(size_t(1000), S().ReadConfigText().size());
    EXPECT_EQ(std::string(1000, 'n'), S().GetDriveName());
    EXPECT_EQ("", S().GetDriveLetter());
}

TEST_F(SessionTest, WithoutSettingsFileNothingIsReadOrWritten) {
    // The settings file is removed directly through the engine.
    ASSERT_TRUE(S().FileSystem()->DeleteFile(kConfigFileName));
    EXPECT_EQ("", S().ReadConfigText());
    EXPECT_EQ("", S().GetDriveName());
    EXPECT_EQ("", S().GetDriveLetter());
    // With no settings file, WriteConfigText refuses to write; it does not create a new file.
    EXPECT_FALSE(S().WriteConfigText("A\r\nB"));
    EXPECT_FALSE(S().ItemExists(kConfigFileName));
}

// ---------------------------------------------------------------- paths

TEST(SingleFileMapTest, DrivePathsLandUnderTheDataFolder) {
    // A lone high surrogate followed by 'b'. It has no valid UTF-8 form and maps to U+FFFD, which
    // is EF BF BD.
    const std::u16string lone = {u'\\', u'a', char16_t(0xD800), u'b'};
    struct WideCase {
        std::u16string in;
        std::string out;
    } wide[] = {
        {u"\\docs\\a.txt", "\\Data\\docs\\a.txt"},
        {u"\\", "\\Data\\"},
        {u"", "\\Data"},
        {u"\\caf\u00e9", "\\Data\\caf\xC3\xA9"},
        {u"\\\U0001F600", "\\Data\\\xF0\x9F\x98\x80"},
        {lone, "\\Data\\a\xEF\xBF\xBD" "b"},
        {u"\\..\\Config.ini", "\\Data\\Config.ini"},
    };
    // Each UTF-16 drive path must map to exactly the UTF-8 container path given. The ".." case
    // shows that a path cannot climb out of "\Data" into the container's own files.
    for (const auto& c : wide) EXPECT_EQ(c.out, TSingleFile::MapDrivePath(std::u16string_view(c.in)));

    struct Utf8Case {
        std::string in, out;
    } utf8[] = {
        {"/docs/a.txt", "\\Data\\docs\\a.txt"},
        {"\\docs\\a.txt", "\\Data\\docs\\a.txt"},
        {"/", "\\Data\\"},
        {"", "\\Data"},
        {"docs", "\\Data\\docs"},
        {"/a/../../Config.ini", "\\Data\\Config.ini"},
        {"/a/./b/..", "\\Data\\a"},
        {"/..", "\\Data\\"},
        {"/a..b/c", "\\Data\\a..b\\c"},
    };
    // Both separators are accepted. "." and ".." are resolved, and excess ".." stops at "\Data". A
    // name that merely contains two dots, such as "a..b", is kept as it is.
    for (const auto& c : utf8) EXPECT_EQ(c.out, TSingleFile::MapDrivePath(std::string_view(c.in))) << c.in;
}

TEST(SingleFileMapTest, NamesConvertBothWays) {
    EXPECT_EQ(u"caf\u00e9 \U0001F600", Utf8ToWide("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_EQ("caf\xC3\xA9 \xF0\x9F\x98\x80", WideToUtf8(u"caf\u00e9 \U0001F600"));
    // The invalid byte 0xFF becomes U+FFFD, and the bytes around it are kept.
    EXPECT_EQ(u"a\uFFFDb", Utf8ToWide("a\xFF" "b"));
    EXPECT_EQ(std::u16string(), Utf8ToWide(""));
    const std::u16string trailing = {u'x', char16_t(0xDC00)};
    // A trailing low surrogate with no high surrogate before it is written as the UTF-8 form of
    // U+FFFD.
    EXPECT_EQ("x\xEF\xBF\xBD", WideToUtf8(trailing));
}

// ---------------------------------------------------------------- items

TEST_F(SessionTest, MakeAndEraseReportWhatStoppedThem) {
    Put(P("\\f"), "keep me");
    ASSERT_TRUE(S().MakeDir(P("\\dir")));
    ASSERT_TRUE(S().MakeFile(P("\\dir\\inner")));
    ASSERT_TRUE(S().MakeDir(P("\\empty")));

    struct Case {
        const char* what;
        std::function<TDriveResult()> op;
        int32_t code;
    } cases[] = {
        {"file over file", [&] { return S().MakeFile(P("\\f")); }, kDriveAlreadyExists},
        {"file over folder", [&] { return S().MakeFile(P("\\dir")); }, kDriveAlreadyExists},
        {"file in missing folder", [&] { return S().MakeFile(P("\\none\\f")); }, kDrivePathNotFound},
        {"file below a file", [&] { return S().MakeFile(P("\\f\\g")); }, kDrivePathNotFound},
        {"folder over folder", [&] { return S().MakeDir(P("\\dir")); }, kDriveAlreadyExists},
        {"folder over file", [&] { return S().MakeDir(P("\\f")); }, kDriveAlreadyExists},
        {"folder in missing folder", [&] { return S().MakeDir(P("\\none\\d")); }, kDrivePathNotFound},
        {"erase missing file", [&] { return S().EraseFile(P("\\nothing")); }, kDriveFileNotFound},
        {"erase a folder as file", [&] { return S().EraseFile(P("\\dir")); }, kDriveFailed},
        {"erase full folder", [&] { return S().EraseDir(P("\\dir")); }, kDriveFailed},
        {"erase missing folder", [&] { return S().EraseDir(P("\\nothing")); }, kDrivePathNotFound},
        {"erase the drive root", [&] { return S().EraseDir(P("\\")); }, kDriveFailed},
        {"erase the drive root", [&] { return S().EraseDir(P("")); }, kDriveFailed},
    };
    // Every refused call must report Ok false together with the code in its row. The checks after
    // the loop show that none of these calls changed anything.
    for (auto& c : cases) {
        TDriveResult r = c.op();
        EXPECT_FALSE(r.Ok) << c.what;
        EXPECT_EQ(c.code, r.Code) << c.what;
    }
    // Nothing was replaced or removed by the refused calls.
    EXPECT_EQ("keep me", Get(P("\\f")));
    EXPECT_TRUE(S().DirExists(P("\\dir")));
    EXPECT_TRUE(S().ItemExists(P("\\dir\\inner")));
    EXPECT_TRUE(S().DirExists(P("\\")));

    // A file a descriptor holds loses its name at once; its data stays
    // readable through the descriptor and goes with the last close.
    ASSERT_TRUE(S().OpenDescriptor(7, P("\\f"), false));
    EXPECT_TRUE(S().EraseFile(P("\\f")));
    EXPECT_FALSE(S().ItemExists(P("\\f")));
    // The erased file still has an open descriptor, so it is counted as unlinked, not freed.
    EXPECT_EQ(1u, S().UnlinkedCount());
    char held[16] = {};
    int32_t count = 0;
    EXPECT_TRUE(S().DescriptorRead(7, held, 16, count, 0));
    EXPECT_EQ("keep me", std::string(held, size_t(count)));
    EXPECT_TRUE(S().CloseDescriptor(7));
    // The last close frees the unlinked file, so the count drops back to zero.
    EXPECT_EQ(0u, S().UnlinkedCount());
    Put(P("\\f"), "again");

    // With no descriptor open this time, the erase removes the file at once.
    EXPECT_TRUE(S().EraseFile(P("\\f")));
    EXPECT_FALSE(S().ItemExists(P("\\f")));
    EXPECT_TRUE(S().DirIsEmpty(P("\\empty")));
    EXPECT_FALSE(S().DirIsEmpty(P("\\dir")));
    EXPECT_TRUE(S().EraseDir(P("\\empty")));
    EXPECT_FALSE(S().DirExists(P("\\empty")));
}

// ---------------------------------------------------------------- data

TEST_F(SessionTest, ReadsAndWritesAtOffsetsAcrossPages) {
    const std::string f = P("\\data.bin");
    ASSERT_TRUE(S().MakeFile(f));
    // The file starts with 3 * 4064 + 100 = 12292 bytes, so it spans four pages.
    std::vector<uint8_t> model = Pattern(3 * kPds + 100, 1);
    int32_t count = -1;
    ASSERT_TRUE(S().WriteData(f, model.data(), int32_t(model.size()), count, 0));
    EXPECT_EQ(int32_t(model.size()), count);

    // Overwrite across two page boundaries.
    auto patch = Pattern(kPds + 500, 2);
    // The patch covers bytes 3764 to 8327, crossing the page boundaries at 4064 and 8128.
    const int64_t at = kPds - 300;
    ASSERT_TRUE(S().WriteData(f, patch.data(), int32_t(patch.size()), count, at));
    EXPECT_EQ(int32_t(patch.size()), count);
    std::copy(patch.begin(), patch.end(), model.begin() + at);

    // Write beyond the end: the gap reads as zeros.
    auto tail = Pattern(50, 3);
    // far is 20327, well past the current end of 12292, so bytes 12292 to 20326 must read back as
    // zeros.
    const int64_t far = 5 * kPds + 7;
    ASSERT_TRUE(S().WriteData(f, tail.data(), int32_t(tail.size()), count, far));
    model.resize(size_t(far), 0);
    model.insert(model.end(), tail.begin(), tail.end());

    EXPECT_EQ(Text(model), Get(f));
    // Reopening shows that the content came from the container and not from state kept in the
    // session.
    Reopen();
    EXPECT_EQ(Text(model), Get(f));

    // Reads at offsets, including one that runs past the end.
    struct Case {
        int64_t offset;
        int32_t length;
    } reads[] = {{0, 10}, {kPds - 5, 10}, {2 * kPds + 1, kPds}, {int64_t(model.size()) - 20, 1000},
                 {int64_t(model.size()), 10}, {int64_t(model.size()) + 5000, 10}};
    for (const auto& r : reads) {
        std::vector<uint8_t> buf(size_t(r.length), 0xEE);
        ASSERT_TRUE(S().ReadData(f, buf.data(), r.length, count, r.offset)) << r.offset;
        // The expected count is the requested length, cut to what lies between the offset and the
        // end, and never below zero. With the 20377-byte model, the read at size - 20 returns 20
        // bytes and any read at or past the end returns 0.
        int64_t expected = std::max<int64_t>(0, std::min<int64_t>(r.length, int64_t(model.size()) - r.offset));
        ASSERT_EQ(expected, count) << r.offset;
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + count, model.begin() + r.offset)) << r.offset;
    }

    // Failures: the file, its folder, a folder instead of a file, a negative offset.
    ASSERT_TRUE(S().MakeDir(P("\\folder")));
    uint8_t b[4] = {};
    struct Bad {
        std::string path;
        int64_t offset;
        int32_t code;
    } bad[] = {{P("\\nope.bin"), 0, kDriveFileNotFound},
               {P("\\nodir\\x.bin"), 0, kDrivePathNotFound},
               {P("\\folder"), 0, kDriveFailed},
               {f, -1, kDriveFailed}};
    for (const auto& c : bad) {
        // The count is preset to 99 so that each failing call is seen to reset it to 0.
        count = 99;
        EXPECT_EQ(c.code, S().ReadData(c.path, b, 4, count, c.offset).Code) << c.path;
        EXPECT_EQ(0, count);
        EXPECT_EQ(c.code, S().WriteData(c.path, b, 4, count, c.offset).Code) << c.path;
        EXPECT_EQ(0, count);
        // Flush and resize take no offset, so they are checked once per path, only on rows whose
        // offset is zero.
        if (c.offset == 0) {
            EXPECT_EQ(c.code, S().FlushFile(c.path).Code) << c.path;
            EXPECT_EQ(c.code, S().ResizeFile(c.path, 1).Code) << c.path;
        }
    }
    EXPECT_TRUE(S().FlushFile(f));
    EXPECT_FALSE(S().ItemExists(P("\\nope.bin")));
    // None of the refused calls created the missing file or changed the real one.
    EXPECT_EQ(Text(model), Get(f));
}

TEST_F(SessionTest, ResizeGrowsWithZerosAndShrinks) {
    const std::string f = P("\\r.bin");
    Put(f, "abcdef");
    // Growing from 6 bytes to 12192 fills bytes 6 onward with zeros.
    ASSERT_TRUE(S().ResizeFile(f, 3 * kPds));
    TDriveFileInfo info;
    ASSERT_TRUE(S().GetFileInfo(f, info));
    EXPECT_EQ(3 * kPds, info.Size());
    std::string expected = "abcdef" + std::string(size_t(3 * kPds - 6), '\0');
    EXPECT_EQ(expected, Get(f));

    ASSERT_TRUE(S().ResizeFile(f, 2));
    EXPECT_EQ("ab", Get(f));
    ASSERT_TRUE(S().ResizeFile(f, 5));
    // Shrinking to 2 and growing back to 5 shows that the cut bytes are not revived and the new
    // ones read as zero.
    EXPECT_EQ(std::string("ab\0\0\0", 5), Get(f));
    // A negative size is refused and leaves the content unchanged.
    EXPECT_EQ(kDriveFailed, S().ResizeFile(f, -1).Code);
    EXPECT_EQ(std::string("ab\0\0\0", 5), Get(f));
}

// ---------------------------------------------------------------- information

TEST_F(SessionTest, InfoAndListingShowNamesSizesTimesAndAttributes) {
    ASSERT_TRUE(S().MakeDir(P("\\docs")));
    ASSERT_TRUE(S().MakeDir(P("\\docs\\sub")));
    // 4064 + 936 = 5000 bytes, one page plus part of a second.
    const std::string big(size_t(kPds + 936), 'x');
    Put(P("\\docs\\a.txt"), big);
    ASSERT_TRUE(S().MakeFile(P("\\docs\\empty")));
    ASSERT_TRUE(S().MakeFile(TSingleFile::MapDrivePath(u"\\docs\\\u00e9t\u00e9.txt")));
    // Exact times, down to the 100-ns unit.
    const int64_t created = 132537600001234567LL, accessed = 132600000009876543LL,
                  written = 132700000000000001LL;
    ASSERT_TRUE(S().SetTimes(P("\\docs\\a.txt"), &created, &accessed, &written));
    ASSERT_TRUE(S().SetAttributes(P("\\docs\\empty"), faReadOnly | faArchive));

    std::vector<TDriveDirEntry> entries;
    ASSERT_TRUE(S().ListDir(P("\\docs"), entries));
    // The four entries are sub, a.txt, empty and the accented file.
    ASSERT_EQ(size_t(4), entries.size());
    std::map<std::string, TDriveDirEntry> byName;
    for (auto& e : entries) {
        // Name and WideName must hold the same text in both encodings, and short names are never
        // filled in.
        EXPECT_EQ(Utf8ToWide(e.Name), e.WideName);
        EXPECT_TRUE(e.ShortName.empty());
        byName[e.Name] = e;
    }
    ASSERT_EQ(size_t(4), byName.size());
    const TDriveDirEntry& a = byName.at("a.txt");
    EXPECT_EQ(u"a.txt", a.WideName);
    EXPECT_EQ(int64_t(big.size()), a.Size());
    // At 5000 bytes the size fits in 32 bits, so the high part is zero.
    EXPECT_EQ(0u, a.FileSizeHigh);
    EXPECT_EQ(created, a.CreationTime);
    EXPECT_EQ(accessed, a.LastAccessTime);
    EXPECT_EQ(written, a.LastWriteTime);
    EXPECT_FALSE(a.IsDirectory());
    EXPECT_EQ(uint32_t(faReadOnly | faArchive), byName.at("empty").Attributes);
    EXPECT_EQ(0, byName.at("empty").Size());
    EXPECT_TRUE(byName.at("sub").IsDirectory());
    ASSERT_EQ(size_t(1), byName.count("\xC3\xA9t\xC3\xA9.txt"));
    EXPECT_EQ(u"\u00e9t\u00e9.txt", byName.at("\xC3\xA9t\xC3\xA9.txt").WideName);

    TDriveFileInfo info;
    ASSERT_TRUE(S().GetFileInfo(P("\\docs\\a.txt"), info));
    EXPECT_EQ(created, info.CreationTime);
    EXPECT_EQ(accessed, info.LastAccessTime);
    EXPECT_EQ(written, info.LastWriteTime);
    EXPECT_EQ(int64_t(big.size()), info.Size());
    ASSERT_TRUE(S().GetFileInfo(P("\\docs"), info));
    EXPECT_TRUE(info.IsDirectory());
    ASSERT_TRUE(S().GetFileInfo(P("\\"), info));
    EXPECT_TRUE(info.IsDirectory());

    // Missing items and wildcard characters in a name match nothing else.
    TDriveResult r = S().GetFileInfo(P("\\docs\\nothing"), info);
    // A missing item is shown by Ok being false while Code stays kDriveOk, so a lookup miss is not
    // reported as an error.
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(kDriveOk, r.Code);
    // '*' and '?' are taken as literal characters, so these names match no existing file.
    EXPECT_FALSE(S().GetFileInfo(P("\\docs\\a*"), info));
    EXPECT_FALSE(S().GetFileInfo(P("\\docs\\?.txt"), info));

    // The drive root lists what is under "\Data" only, whichever way it is named.
    EXPECT_EQ(std::vector<std::string>{"docs"}, Names(P("\\")));
    EXPECT_EQ(std::vector<std::string>{"docs"}, Names(P("")));
    EXPECT_EQ(std::vector<std::string>{}, Names(P("\\docs\\sub")));
    EXPECT_EQ(std::vector<std::string>{}, Names(P("\\missing")));
}

TEST_F(SessionTest, TimesAndAttributesAreStored) {
    const std::string f = P("\\t.txt");
    ASSERT_TRUE(S().MakeFile(f));
    TDriveFileInfo before;
    ASSERT_TRUE(S().GetFileInfo(f, before));

    // Null pointers keep a time; values survive a reopen exactly.
    const int64_t written = 131000000000000007LL;
    // A null pointer leaves that time as stored, so only the write time changes. The creation time
    // is compared after a reopen.
    ASSERT_TRUE(S().SetTimes(f, nullptr, nullptr, &written));
    Reopen();
    TDriveFileInfo info;
    ASSERT_TRUE(S().GetFileInfo(f, info));
    EXPECT_EQ(before.CreationTime, info.CreationTime);
    EXPECT_EQ(written, info.LastWriteTime);
    EXPECT_EQ(kDriveFileNotFound, S().SetTimes(P("\\none"), &written, nullptr, nullptr).Code);
    EXPECT_EQ(kDrivePathNotFound, S().SetTimes(P("\\none\\x"), &written, nullptr, nullptr).Code);

    // StampFile goes through the packed local date: two-second steps.
    const int64_t stamp = UnixToFileTime(1623760496, 0);  // an even second
    // A stamp on an even second is stored exactly as given.
    ASSERT_TRUE(S().StampFile(f, stamp));
    ASSERT_TRUE(S().GetFileInfo(f, info));
    EXPECT_EQ(stamp, info.LastWriteTime);
    // A stamp 1.0001234 seconds later is stored as the same value as the first stamp, because the
    // packed date keeps only two-second steps.
    ASSERT_TRUE(S().StampFile(f, stamp + 10000000 + 1234));  // one second and a bit later
    ASSERT_TRUE(S().GetFileInfo(f, info));
    EXPECT_EQ(stamp, info.LastWriteTime);
    // Unix time zero is earlier than the packed date can represent, so the stamp fails.
    EXPECT_EQ(kDriveFailed, S().StampFile(f, UnixToFileTime(0, 0)).Code);  // before 1980
    EXPECT_EQ(kDriveFileNotFound, S().StampFile(P("\\none"), stamp).Code);

    // The directory bit always follows what the item is.
    ASSERT_TRUE(S().MakeDir(P("\\d")));
    // The directory bit is forced on for the folder even though the caller did not ask for it, and
    // stripped from the file even though the caller did. The file stays a file.
    ASSERT_TRUE(S().SetAttributes(P("\\d"), faReadOnly));
    ASSERT_TRUE(S().SetAttributes(f, faDirectory | faHidden));
    ASSERT_TRUE(S().GetFileInfo(P("\\d"), info));
    EXPECT_EQ(uint32_t(faReadOnly | faDirectory), info.Attributes);
    ASSERT_TRUE(S().GetFileInfo(f, info));
    EXPECT_EQ(uint32_t(faHidden), info.Attributes);
    EXPECT_TRUE(S().ItemExists(f));
    EXPECT_FALSE(S().DirExists(f));
    EXPECT_EQ(kDriveFileNotFound, S().SetAttributes(P("\\none"), faReadOnly).Code);
}

// ---------------------------------------------------------------- moves

// Each case runs in its own folder holding:
//   a\f1 ("one"), a\f2 ("two"), b\ (empty), c\c1 ("c1"), d\sub\deep.txt ("deep"), d\empty\ .
TEST_F(SessionTest, MoveItemTable) {
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        bool replace;
        int32_t code;
        // After the call: path -> content ("<dir>" a folder, "<missing>" none).
        std::vector<std::pair<const char*, const char*>> after;
    } cases[] = {
        {"rename in place", "a\\f1", "a\\g", false, kDriveOk, {{"a\\g", "one"}, {"a\\f1", "<missing>"}}},
        {"letter case only", "a\\f1", "a\\F1", false, kDriveOk, {{"a\\F1", "one"}}},
        {"file to other folder", "a\\f1", "b\\f1", false, kDriveOk, {{"b\\f1", "one"}, {"a\\f1", "<missing>"}}},
        {"file to other folder, new name", "a\\f1", "c\\z", false, kDriveOk, {{"c\\z", "one"}, {"c\\c1", "c1"}}},
        {"onto file, no replace", "a\\f1", "a\\f2", false, kDriveAlreadyExists, {{"a\\f1", "one"}, {"a\\f2", "two"}}},
        {"onto file in other folder, no replace", "c\\c1", "a\\f2", false, kDriveAlreadyExists,
         {{"c\\c1", "c1"}, {"a\\f2", "two"}}},
        {"onto file, replace", "a\\f1", "a\\f2", true, kDriveOk, {{"a\\f1", "<missing>"}, {"a\\f2", "one"}}},
        {"onto file elsewhere, replace", "c\\c1", "a\\f2", true, kDriveOk, {{"c\\c1", "<missing>"}, {"a\\f2", "c1"}}},
        {"missing source", "a\\zz", "a\\q", false, kDriveFailed, {{"a\\q", "<missing>"}}},
        {"missing target folder", "a\\f1", "nope\\f1", false, kDrivePathNotFound,
         {{"a\\f1", "one"}, {"nope", "<missing>"}}},
        {"file onto folder", "a\\f1", "b", false, kDriveAlreadyExists, {{"a\\f1", "one"}, {"b", "<dir>"}}},
        {"file onto folder, replace", "a\\f1", "b", true, kDriveIsDirectory, {{"a\\f1", "one"}, {"b", "<dir>"}}},
        {"folder onto file, replace", "b", "a\\f1", true, kDriveNotDirectory, {{"b", "<dir>"}, {"a\\f1", "one"}}},
        {"folder onto folder, no replace", "c", "b", false, kDriveAlreadyExists, {{"c\\c1", "c1"}, {"b", "<dir>"}}},
        {"folder onto empty folder, replace", "c", "b", true, kDriveOk, {{"b\\c1", "c1"}, {"c", "<missing>"}}},
        {"folder onto full folder, replace", "b", "c", true, kDriveDirNotEmpty, {{"b", "<dir>"}, {"c\\c1", "c1"}}},
        {"folder rename", "d", "e", false, kDriveOk, {{"e\\sub\\deep.txt", "deep"}, {"d", "<missing>"}}},
        {"folder with subtree elsewhere", "d", "a\\d2", false, kDriveOk,
         {{"a\\d2\\sub\\deep.txt", "deep"}, {"a\\d2\\empty", "<dir>"}, {"d", "<missing>"}}},
        {"folder into own subtree", "d", "d\\sub\\x", false, kDriveFailed,
         {{"d\\sub\\deep.txt", "deep"}, {"d\\sub\\x", "<missing>"}}},
        {"folder onto own empty child, replace", "d", "d\\empty", true, kDriveFailed,
         {{"d\\empty", "<dir>"}, {"d\\sub\\deep.txt", "deep"}}},
        {"onto itself", "a\\f1", "a\\f1", true, kDriveOk, {{"a\\f1", "one"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own folder and fresh contents, so earlier moves cannot affect later
        // rows.
        const std::string root = "\\case" + std::to_string(n++) + "\\";
        auto at = [&](const char* rel) { return P(root + rel); };
        ASSERT_TRUE(S().MakeDir(P(root)));
        for (const char* d : {"a", "b", "c", "d", "d\\sub", "d\\empty"}) ASSERT_TRUE(S().MakeDir(at(d)));
        Put(at("a\\f1"), "one");
        Put(at("a\\f2"), "two");
        Put(at("c\\c1"), "c1");
        Put(at("d\\sub\\deep.txt"), "deep");

        TDriveResult r = S().MoveItem(at(c.from), at(c.to), c.replace);
        // A call must report Ok exactly when its row expects kDriveOk.
        EXPECT_EQ(c.code == kDriveOk, r.Ok) << c.what;
        EXPECT_EQ(c.code, r.Code) << c.what;
        // "<dir>" rows check that a folder exists. Other rows compare content through Get, where
        // "<missing>" matches an absent item.
        for (const auto& [path, content] : c.after) {
            if (std::string(content) == "<dir>")
                EXPECT_TRUE(S().DirExists(at(path))) << c.what << ": " << path;
            else
                EXPECT_EQ(content, Get(at(path))) << c.what << ": " << path;
        }
    }
    // The letter-case rename shows the new spelling.
    EXPECT_EQ((std::vector<std::string>{"F1", "f2"}), Names(P("\\case1\\a")));
}

TEST_F(SessionTest, TheDriveFrameCannotBeMovedOrReplaced) {
    ASSERT_TRUE(S().MakeDir(P("\\x")));
    // P("\\") is the data folder itself. Moving it, renaming "\Data", or replacing "\Data" or the
    // container root with a drive folder must all fail.
    EXPECT_EQ(kDriveFailed, S().MoveItem(P("\\"), P("\\x\\y"), false).Code);
    EXPECT_EQ(kDriveFailed, S().MoveItem("\\Data", "\\Other", false).Code);
    EXPECT_EQ(kDriveFailed, S().MoveItem(P("\\x"), "\\Data", true).Code);
    EXPECT_EQ(kDriveFailed, S().MoveItem(P("\\x"), "\\", true).Code);
    EXPECT_TRUE(S().DirExists("\\Data\\x"));
    // The settings file beside "\Data" is still readable, so nothing outside the data folder was
    // touched.
    EXPECT_EQ("Quorrel Disk", S().GetDriveName());
}

TEST_F(SessionTest, MoveFileLockedCopiesAndRemovesTheSource) {
    ASSERT_TRUE(S().MakeDir(P("\\a")));
    ASSERT_TRUE(S().MakeDir(P("\\b")));
    // 2 * 4064 + 3 = 8131 bytes, so the copy has to cross two page boundaries.
    const std::string data = Text(Pattern(2 * kPds + 3, 9));
    Put(P("\\a\\f"), data);
    ASSERT_TRUE(S().MoveFileLocked(P("\\a\\f"), P("\\b\\g")));
    EXPECT_EQ(data, Get(P("\\b\\g")));
    EXPECT_FALSE(S().ItemExists(P("\\a\\f")));
    // The source is already gone, so a second move fails with the generic code.
    EXPECT_EQ(kDriveFailed, S().MoveFileLocked(P("\\a\\f"), P("\\b\\h")).Code);
}

// ---------------------------------------------------------------- threads

// Several drive threads at once, each on its own folder, mixing calls that
// succeed with calls that fail for different reasons: every result must carry
// the code of its own call.
TEST_F(SessionTest, ConcurrentCallsEachGetTheirOwnCode) {
    constexpr int kThreads = 4;
    constexpr int kOps = 500;
    // Each thread gets its own folder with a non-empty "full" subfolder, so EraseDir on "full"
    // always fails and MakeDir on it always finds it there.
    for (int t = 0; t < kThreads; ++t) {
        const std::string root = "\\t" + std::to_string(t);
        ASSERT_TRUE(S().MakeDir(P(root)));
        ASSERT_TRUE(S().MakeDir(P(root + "\\full")));
        ASSERT_TRUE(S().MakeFile(P(root + "\\full\\x")));
        ASSERT_TRUE(S().MakeFile(P(root + "\\f")));
    }
    std::vector<std::vector<std::string>> problems(kThreads);
    std::vector<std::string> models(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string root = "\\t" + std::to_string(t);
            const std::string f = P(root + "\\f");
            // Each model is touched by one thread only. It follows that thread's writes to its own
            // file f.
            std::string& model = models[size_t(t)];
            // Mismatches are collected as text instead of being asserted inside the thread, and
            // the main thread reports them after the join.
            auto check = [&](int i, const char* what, TDriveResult r, int32_t code) {
                if (r.Code != code || r.Ok != (code == kDriveOk))
                    problems[size_t(t)].push_back(std::to_string(i) + " " + what + ": got " +
                                                  std::to_string(r.Code) + ", want " + std::to_string(code));
            };
            for (int i = 0; i < kOps; ++i) {
                int32_t count = 0;
                // Adding t staggers the cycle, so at any moment the threads are mostly running
                // different operations, which makes cross-talk between codes likely to show.
                switch ((i + t) % 11) {
                    case 0: check(i, "MakeFile existing", S().MakeFile(f), kDriveAlreadyExists); break;
                    case 1: check(i, "MakeFile no folder", S().MakeFile(P(root + "\\no\\x")), kDrivePathNotFound); break;
                    case 2: check(i, "EraseFile missing", S().EraseFile(P(root + "\\gone")), kDriveFileNotFound); break;
                    case 3: check(i, "EraseDir full", S().EraseDir(P(root + "\\full")), kDriveFailed); break;
                    case 4: {
                        const std::string piece = "<" + std::to_string(t) + ":" + std::to_string(i) + ">";
                        // Offsets stay below 300 and a piece is at most 7 bytes, so the file never
                        // exceeds 306 bytes and the 400-byte read at case 5 covers all of it.
                        const size_t at = size_t(i * 7 % 300);
                        check(i, "WriteData", S().WriteData(f, piece.data(), int32_t(piece.size()), count, int64_t(at)),
                              kDriveOk);
                        // The model grows with zeros because a write past the end leaves a
                        // zero-filled gap.
                        if (model.size() < at + piece.size()) model.resize(at + piece.size(), '\0');
                        model.replace(at, piece.size(), piece);
                        break;
                    }
                    case 5: {
                        std::string buf(400, '?');
                        check(i, "ReadData", S().ReadData(f, buf.data(), 400, count, 0), kDriveOk);
                        // A failed read may report a negative or zero count, so it is clamped
                        // before trimming.
                        buf.resize(size_t(std::max(count, 0)));
                        if (buf != model) problems[size_t(t)].push_back(std::to_string(i) + " content differs");
                        break;
                    }
                    case 6: check(i, "MoveItem onto folder", S().MoveItem(f, P(root + "\\full"), false), kDriveAlreadyExists); break;
                    case 7: check(i, "MoveItem missing", S().MoveItem(P(root + "\\none"), P(root + "\\y"), false), kDriveFailed); break;
                    case 8: check(i, "MakeDir existing", S().MakeDir(P(root + "\\full")), kDriveAlreadyExists); break;
                    case 9: {
                        char b = 0;
                        check(i, "ReadData no folder", S().ReadData(P(root + "\\no\\f"), &b, 1, count, 0),
                              kDrivePathNotFound);
                        break;
                    }
                    case 10:
                        // The file is moved into "full" and straight back, so f exists again for
                        // the next operation. A failed move here would show up in the later checks
                        // too.
                        check(i, "MoveItem away", S().MoveItem(f, P(root + "\\full\\f"), false), kDriveOk);
                        check(i, "MoveItem back", S().MoveItem(P(root + "\\full\\f"), f, false), kDriveOk);
                        break;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(problems[size_t(t)].empty())
            << "thread " << t << ": " << problems[size_t(t)].size() << " wrong, first: " << problems[size_t(t)][0];
        // The final content read through Get must match the model, so interleaved writes from
        // other threads did not leak into this file.
        EXPECT_EQ(models[size_t(t)], Get(P("\\t" + std::to_string(t) + "\\f")));
    }
}

// ---------------------------------------------------------------- failures

TEST_F(SessionTest, AFullDiskIsReportedAsSuch) {
    const std::string f = P("\\big");
    ASSERT_TRUE(S().MakeFile(f));
    Put(f, "start");
    session.reset();
    test::FaultPlan plan;
    test::FaultyEnv env(plan);
    // The FaultyEnv has to be in place from Open onward, so the clean session is dropped first and
    // reopened through it.
    Reopen(env);
    // From here on, the container cannot grow, so a write needing new pages runs out of space.
    plan.FailGrowth = true;
    auto data = Pattern(50 * kPds, 4);
    int32_t count = -1;
    TDriveResult r = S().WriteData(f, data.data(), int32_t(data.size()), count, 0);
    EXPECT_FALSE(r.Ok);
    EXPECT_EQ(kDriveDiskFull, r.Code);
    // Part of the data may have been written before growth failed, but never all of it.
    EXPECT_LT(count, int32_t(data.size()));
    EXPECT_EQ(kDriveDiskFull, S().ResizeFile(f, 100 * kPds).Code);
    plan.FailGrowth = false;
    // With growth allowed again, the same file can be resized.
    EXPECT_TRUE(S().ResizeFile(f, 2 * kPds));
}

TEST_F(SessionTest, ADamagedContainerFailsRequestsWithoutThrowing) {
    const std::string f = P("\\f");
    Put(f, Text(Pattern(3 * kPds, 5)));
    // The file's first page-map page, read straight from the engine so its position in the
    // container file is known.
    const int32_t mapPage = S().FileSystem()->ReadItem(S().FileSystem()->FindItem(f)).FirstMapPageNo;
    ASSERT_GT(mapPage, 0);
    session.reset();
    {
        // Scribble over the file's page map (pages follow the part's volume header).
        std::fstream io(name, std::ios::binary | std::ios::in | std::ios::out);
        // The offset is the volume header size plus the page number times 4096, then 40 bytes into
        // that page.
        io.seekp(std::streamoff(kVolumeHeaderSize) + std::streamoff(mapPage) * 4096 + 40);
        const std::string junk(200, '\x5A');
        io.write(junk.data(), std::streamsize(junk.size()));
    }
    Reopen();
    char buf[16];
    int32_t count = -1;
    TDriveResult r;
    // Reading through the damaged map must return a failure code, not throw an exception.
    EXPECT_NO_THROW(r = S().ReadData(f, buf, 16, count, 0));
    EXPECT_EQ(kDriveFailed, r.Code);
    // Offset kPds falls in the second data page, which the damaged map also describes.
    EXPECT_NO_THROW(r = S().WriteData(f, buf, 16, count, kPds));
    EXPECT_EQ(kDriveFailed, r.Code);
    // The rest of the drive still answers.
    EXPECT_TRUE(S().MakeFile(P("\\other")));
    // The root listing still shows both files, so only the damaged file's own data is affected.
    EXPECT_EQ((std::vector<std::string>{"f", "other"}), Names(P("\\")));

    // Writes that fail at the disk.
    test::FaultPlan plan;
    test::FaultyEnv env(plan);
    Reopen(env);
    // Failing writes from the current count onward means every later write the container makes
    // fails.
    plan.FailWritesFrom = plan.Writes;
    EXPECT_NO_THROW(r = S().MakeFile(P("\\new")));
    EXPECT_EQ(kDriveFailed, r.Code);
    EXPECT_NO_THROW(r = S().WriteData(P("\\other"), buf, 16, count, 0));
    EXPECT_EQ(kDriveFailed, r.Code);
    // KeepAlive still reports Ok while every write fails.
    EXPECT_NO_THROW(r = S().KeepAlive());
    EXPECT_TRUE(r.Ok);
}

}  // namespace
}  // namespace qd
