/*
 * Tests TSFSHugeFile, a byte stream split into a chain of neighbouring part files (c.dsk, c.dsk1,
 * c.dsk2, ...), together with TSFSDiskFile and the volume-kind lookup. Each part starts with a
 * 280-byte header holding the volume magic at 0, the maximum part size at 8 and the next part's
 * name from 16, so a part of P bytes carries P - 280 data bytes. The ThreePartStream fixture
 * writes 2000 bytes with 1000-byte parts, and its tests reopen that chain to check layout, reads
 * across boundaries, resizing, renaming and deleting, including chains damaged or redirected on
 * disk. Other tests cover headers found behind foreign prefix bytes, in-memory parts, exclusive
 * locking and part-size limits.
 */
#include "engine/SFSHugeFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/Exception.h"
#include "platform/Volume.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::Pattern;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;

// Reads the next-part name stored 16 bytes into a header and stops at the first zero or after 261
// bytes, whichever comes first; headerOffset skips any prefix ahead of the header.
std::string NextNameIn(const std::vector<uint8_t>& file, size_t headerOffset = 0) {
    const char* p = reinterpret_cast<const char*>(file.data() + headerOffset + 16);
    return std::string(p, strnlen(p, 261));
}

bool HasVolumeMagicAt(const std::vector<uint8_t>& file, size_t offset) {
    // Returns false when the file is too short to hold the 8-byte magic at offset.
    return file.size() >= offset + 8 && std::memcmp(file.data() + offset, "KQMVHFSS", 8) == 0;
}

TEST(SFSHugeFile, PartSizeLimits) {
    TempDir dir;
    try {
        // 379 is one below the minimum, so the constructor throws with the message checked below.
        TSFSHugeFile f(dir / "c.dsk", false, false, false, 379);
        FAIL() << "379 accepted";
    } catch (const Exception& e) {
        EXPECT_STREQ("File part size is too small. Minimal part size is 380", e.what());
    }
    TSFSHugeFile f(dir / "c.dsk", false, false, false, 380);
    // 380 minus the 280-byte header leaves 100 data bytes per part.
    EXPECT_EQ(100, f.PartDataSize());
}

// Three parts of 1,000 bytes at most: 720 data bytes each, the third holding 560.
class ThreePartStream : public ::testing::Test {
protected:
    void SetUp() override {
        data = Pattern(2000);
        // Open(true, false) creates the chain with parts of at most 1000 bytes; the 2000 bytes
        // then fill 720 + 720 + 560.
        TSFSHugeFile f(name, false, true, false, 1000);
        ASSERT_TRUE(f.Open(true, false));
        f.WriteBuffer(data.data(), 2000);
    }
    TempDir dir;
    std::string name = dir / "c.dsk";
    std::vector<uint8_t> data;
};

TEST_F(ThreePartStream, LaysOutPartsAndChainsTheirHeaders) {
    auto p0 = ReadAll(dir / "c.dsk"), p1 = ReadAll(dir / "c.dsk1"), p2 = ReadAll(dir / "c.dsk2");
    ASSERT_EQ(1000u, p0.size());
    ASSERT_EQ(1000u, p1.size());
    // The last part is only its header plus its 560 data bytes; it is not padded to 1000.
    ASSERT_EQ(280u + 560u, p2.size());
    for (auto* p : {&p0, &p1, &p2}) {
        EXPECT_TRUE(HasVolumeMagicAt(*p, 0));
        int64_t max;
        // Every part stores the same maximum part size, 1000, at bytes 8..15.
        std::memcpy(&max, p->data() + 8, 8);
        EXPECT_EQ(1000, max);
    }
    EXPECT_EQ("c.dsk1", NextNameIn(p0));
    EXPECT_EQ("c.dsk2", NextNameIn(p1));
    // An empty next name marks the end of the chain.
    EXPECT_EQ("", NextNameIn(p2));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 720, p0.begin() + 280));
    EXPECT_TRUE(std::equal(data.begin() + 720, data.begin() + 1440, p1.begin() + 280));
    EXPECT_TRUE(std::equal(data.begin() + 1440, data.end(), p2.begin() + 280));
}

TEST_F(ThreePartStream, ReopensAndReadsAcrossBoundaries) {
    // Reopened with -1 as the part size, the maximum comes from the stored header.
    TSFSHugeFile f(name, true, false, false, -1);
    ASSERT_TRUE(f.Open(false, false));
    EXPECT_EQ(1000, f.MaxPartSize());
    EXPECT_EQ(3u, f.PartCount());
    EXPECT_EQ(2000, f.GetSize());
    std::vector<uint8_t> back(2000);
    EXPECT_EQ(2000, f.Read(back.data(), 2000));
    EXPECT_EQ(data, back);
    // A read straddling the first boundary, starting mid-part.
    f.SetPosition(700);
    std::vector<uint8_t> mid(50);
    // Bytes 700..749 span part 0 (positions 700..719) and part 1 (positions 720..749).
    f.ReadBuffer(mid.data(), 50);
    EXPECT_TRUE(std::equal(mid.begin(), mid.end(), data.begin() + 700));
}

TEST_F(ThreePartStream, ShrinkDeletesTrailingPartsAndClearsTheChain) {
    TSFSHugeFile f(name, false, true, false, -1);
    ASSERT_TRUE(f.Open(false, false));
    // Shrinking to 720 leaves part 0 full and keeps part 1 as a bare 280-byte header; part 2 is
    // deleted and part 1's next name is cleared.
    f.SetSize(720);
    EXPECT_EQ(720, f.GetSize());
    EXPECT_FALSE(std::filesystem::exists(dir / "c.dsk2"));
    auto p1 = ReadAll(dir / "c.dsk1");
    EXPECT_EQ(280u, p1.size());
    EXPECT_EQ("", NextNameIn(p1));
    EXPECT_EQ("c.dsk1", NextNameIn(ReadAll(dir / "c.dsk")));
    // Growing again brings the third part back with zeros beyond the old data.
    f.SetSize(1500);
    EXPECT_EQ(3u, f.PartCount());
    std::vector<uint8_t> tail(60);
    f.SetPosition(1440);
    f.ReadBuffer(tail.data(), 60);
    // Bytes 1440..1499 land in the recreated third part and read as zeros, not as the old data.
    EXPECT_EQ(std::vector<uint8_t>(60, 0), tail);
}

TEST_F(ThreePartStream, MissingMiddlePartOpensOnlyWhenTolerant) {
    std::filesystem::remove(dir / "c.dsk1");
    {
        TSFSHugeFile f(name, true, false, false, -1);
        // Without tolerance, a missing middle part fails the open.
        EXPECT_FALSE(f.Open(false, false));
    }
    TSFSHugeFile f(name, true, false, false, -1);
    // With tolerance in the second argument, the stream opens and ends at the last part it could
    // reach, leaving only part 0's 720 bytes.
    ASSERT_TRUE(f.Open(false, true));
    EXPECT_EQ(720, f.GetSize());
}

TEST_F(ThreePartStream, RenameMovesEveryPart) {
    {
        TSFSHugeFile f(name, false, true, false, -1);
        ASSERT_TRUE(f.Open(false, false));
        // The new name goes to the first part and the suffixes follow it; the next names in the
        // headers are rewritten to match, as checked below.
        ASSERT_TRUE(f.RenameFile(dir / "b.dsk"));
        EXPECT_EQ(dir / "b.dsk", f.FileName());
    }
    for (auto n : {"c.dsk", "c.dsk1", "c.dsk2"}) EXPECT_FALSE(std::filesystem::exists(dir / n)) << n;
    EXPECT_EQ("b.dsk1", NextNameIn(ReadAll(dir / "b.dsk")));
    EXPECT_EQ("b.dsk2", NextNameIn(ReadAll(dir / "b.dsk1")));
    TSFSHugeFile f(dir / "b.dsk", true, false, false, -1);
    ASSERT_TRUE(f.Open(false, false));
    std::vector<uint8_t> back(2000);
    f.ReadBuffer(back.data(), 2000);
    EXPECT_EQ(data, back);
}

// Bytes behind the maximum part size of a middle part (left by a foreign
// writer) are not part of the stream: sizes and positions stay on parts
// that exist.
TEST_F(ThreePartStream, TrailingBytesInAPartAreNotCounted) {
    auto p1 = ReadAll(dir / "c.dsk1");
    // Adds 777 bytes of 0xEE behind the 1000-byte limit of the middle part.
    p1.resize(p1.size() + 777, 0xEE);
    WriteAll(dir / "c.dsk1", p1);
    TSFSHugeFile f(name, false, true, false, -1);
    ASSERT_TRUE(f.Open(false, false));
    // The size stays 2000 because the stream counts at most 720 data bytes of a middle part.
    EXPECT_EQ(2000, f.GetSize());
    std::vector<uint8_t> back(2000);
    f.SetPosition(0);
    f.ReadBuffer(back.data(), 2000);
    EXPECT_EQ(data, back);
    f.SetSize(1500);
    EXPECT_EQ(1500, f.GetSize());
    // Shrinking to 1500 and growing to 2600 both work through the parts that exist and ignore the
    // foreign bytes.
    f.SetSize(2600);
    EXPECT_EQ(2600, f.GetSize());
}

TEST_F(ThreePartStream, DeleteStopsAtAFileThatIsNotAPart) {
    // A foreign file took the place of the second part; its bytes 16..276
    // spell the name of an unrelated file. Neither the foreign file nor the
    // file it names is a part, so both survive.
    WriteAll(dir / "victim.txt", {1, 2, 3});
    std::vector<uint8_t> foreign(1000, 'x');
    // The foreign file has no volume magic, so it is not taken as a part even though its name
    // field names a real file.
    std::memcpy(foreign.data() + 16, "victim.txt", 11);
    WriteAll(dir / "c.dsk1", foreign);
    TSFSHugeFile f(name, false, true, false, -1);
    // Delete returns true after removing the first part and stops at the foreign file, so the real
    // third part survives as well.
    EXPECT_TRUE(f.DeleteFiles());
    EXPECT_FALSE(std::filesystem::exists(dir / "c.dsk"));
    EXPECT_TRUE(std::filesystem::exists(dir / "c.dsk1"));
    EXPECT_TRUE(std::filesystem::exists(dir / "c.dsk2"));
    EXPECT_TRUE(std::filesystem::exists(dir / "victim.txt"));
}

// A part whose header carries the volume magic but another maximum part
// size belongs to another chain: deleting stops before it.
TEST_F(ThreePartStream, DeleteLeavesAPartOfAnotherChainAlone) {
    auto p1 = ReadAll(dir / "c.dsk1");
    const int64_t other = 5000;
    // The same magic with a maximum part size of 5000 instead of 1000 marks the part as belonging
    // to another chain.
    std::memcpy(p1.data() + 8, &other, 8);
    WriteAll(dir / "c.dsk1", p1);
    TSFSHugeFile f(name, false, true, false, -1);
    EXPECT_TRUE(f.DeleteFiles());
    EXPECT_FALSE(std::filesystem::exists(dir / "c.dsk"));
    EXPECT_TRUE(std::filesystem::exists(dir / "c.dsk1"));
    EXPECT_TRUE(std::filesystem::exists(dir / "c.dsk2"));
}

// A rename walks only the parts the stream opened, each once, so it ends
// whatever the headers on disk say; a rename that fails part-way is undone.
TEST_F(ThreePartStream, RenameTouchesOnlyTheOpenedPartsAndUndoesAFailure) {
    {
        TSFSHugeFile f(name, false, true, false, -1);
        ASSERT_TRUE(f.Open(false, false));
        ASSERT_EQ(3u, f.PartCount());
        ASSERT_TRUE(f.RenameFile(dir / "n.dsk"));
        EXPECT_EQ(std::string(dir / "n.dsk"), f.FileName());
    }
    for (const char* gone : {"c.dsk", "c.dsk1", "c.dsk2"}) EXPECT_FALSE(std::filesystem::exists(dir / gone)) << gone;
    for (const char* there : {"n.dsk", "n.dsk1", "n.dsk2"}) EXPECT_TRUE(std::filesystem::exists(dir / there)) << there;
    {
        TSFSHugeFile f(dir / "n.dsk", false, true, false, -1);
        ASSERT_TRUE(f.Open(false, false)) << "the renamed chain does not open";
        EXPECT_EQ(3u, f.PartCount());
    }
    // A file already holding the third part's new name makes the rename fail
    // there: everything goes back to the old names.
    std::filesystem::create_directory(dir / "m.dsk2");
    {
        TSFSHugeFile f(dir / "n.dsk", false, true, false, -1);
        ASSERT_TRUE(f.Open(false, false));
        // Renaming n.dsk2 to m.dsk2 fails on the directory, so the two renames already done are
        // reversed.
        EXPECT_FALSE(f.RenameFile(dir / "m.dsk"));
        EXPECT_EQ(std::string(dir / "n.dsk"), f.FileName());
    }
    for (const char* there : {"n.dsk", "n.dsk1", "n.dsk2"}) EXPECT_TRUE(std::filesystem::exists(dir / there)) << there;
    EXPECT_FALSE(std::filesystem::exists(dir / "m.dsk"));
    EXPECT_FALSE(std::filesystem::exists(dir / "m.dsk1"));
    TSFSHugeFile f(dir / "n.dsk", false, true, false, -1);
    EXPECT_TRUE(f.Open(false, false)) << "the undone chain does not open";
}

TEST(SFSHugeFile, NextNameOutsideTheFolderIsNeverFollowed) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    // The chain sits in a subfolder so that a next name of "../outside" points out of it.
    std::string name = dir / "sub/c.dsk";
    {
        TSFSHugeFile f(name, false, true, false, 1000);
        ASSERT_TRUE(f.Open(true, false));
        auto d = Pattern(1500);
        f.WriteBuffer(d.data(), 1500);
    }
    WriteAll(dir / "outside", std::vector<uint8_t>(1000, 7));
    auto p0 = ReadAll(name);
    // Clears the whole 261-byte name field before writing the new name, so no old characters trail
    // it.
    std::memset(p0.data() + 16, 0, 261);
    std::memcpy(p0.data() + 16, "../outside", 10);
    WriteAll(name, p0);
    {
        TSFSHugeFile f(name, true, false, false, -1);
        // The open refuses a chain whose next name leaves the folder.
        EXPECT_FALSE(f.Open(false, false));
    }
    TSFSHugeFile f(name, false, true, false, -1);
    f.DeleteFiles();
    // Delete does not follow that name either, so the outside file survives.
    EXPECT_TRUE(std::filesystem::exists(dir / "outside"));
}

TEST(SFSHugeFile, FindsTheHeaderBehindForeignBytes) {
    // Prefixes that put the volume magic inside the first read block, right
    // across the 65,535-byte block boundary, and in the second block.
    for (size_t prefix : {size_t(5000), size_t(65533), size_t(70000)}) {
        TempDir dir;
        std::string name = dir / "c.dsk";
        // The pattern is seeded by the prefix and its first 8 bytes are replaced with a fixed
        // string, so each round stores different data that starts the same way.
        auto payload = Pattern(3000, uint32_t(prefix));
        std::memcpy(payload.data(), "KQSFSSGN", 8);
        {
            TSFSHugeFile f(name, false, true, false, 1 << 20);
            ASSERT_TRUE(f.Open(true, false));
            f.WriteBuffer(payload.data(), int64_t(payload.size()));
        }
        auto file = ReadAll(name);
        // The prefix is filled with 'K', the first byte of the volume magic, so partial matches
        // occur all through it.
        std::vector<uint8_t> withPrefix(prefix, 'K');
        withPrefix.insert(withPrefix.end(), file.begin(), file.end());
        WriteAll(name, withPrefix);

        TSFSHugeFile f(name, true, false, false, -1);
        ASSERT_TRUE(f.Open(false, false)) << prefix;
        // HeaderOffset reports where the magic was found, which equals the prefix length.
        EXPECT_EQ(int64_t(prefix), f.HeaderOffset());
        EXPECT_EQ(int64_t(payload.size()), f.GetSize());
        std::vector<uint8_t> back(payload.size());
        f.ReadBuffer(back.data(), int64_t(back.size()));
        EXPECT_EQ(payload, back) << prefix;
        // The first data byte sits right after the 280-byte header that follows the prefix.
        EXPECT_EQ(withPrefix[prefix + 280], back[0]);
    }
}

TEST(SFSHugeFile, PrefixedFirstPartSpansIntoSecond) {
    // With a header offset the first part holds P - H data bytes.
    TempDir dir;
    std::string name = dir / "c.dsk";
    {
        TSFSHugeFile f(name, false, true, false, 1000);
        ASSERT_TRUE(f.Open(true, false));
        std::vector<uint8_t> head(8);
        std::memcpy(head.data(), "KQSFSSGN", 8);
        // Only 8 bytes are written, so part 0 is a header with a little data before the prefix is
        // added.
        f.WriteBuffer(head.data(), 8);
    }
    auto file = ReadAll(name);
    std::vector<uint8_t> withPrefix(100, 'z');
    withPrefix.insert(withPrefix.end(), file.begin(), file.end());
    WriteAll(name, withPrefix);
    auto data = Pattern(1000);
    std::memcpy(data.data(), "KQSFSSGN", 8);
    {
        TSFSHugeFile f(name, false, true, false, -1);
        ASSERT_TRUE(f.Open(false, false));
        // Reopening finds the header behind the 100 prefix bytes.
        ASSERT_EQ(100, f.HeaderOffset());
        f.WriteBuffer(data.data(), 1000);
    }
    EXPECT_EQ(1000u, ReadAll(name).size());  // prefix, header and 620 data bytes
    // The other 380 data bytes go to part 1: 280 + 380 = 660 bytes.
    EXPECT_EQ(280u + 1000u - 620u, ReadAll(dir / "c.dsk1").size());
    TSFSHugeFile f(name, true, false, false, -1);
    ASSERT_TRUE(f.Open(false, false));
    EXPECT_EQ(1000, f.GetSize());
    std::vector<uint8_t> back(1000);
    f.ReadBuffer(back.data(), 1000);
    EXPECT_EQ(data, back);
}

TEST(SFSHugeFile, SeekReadAndWriteAtTheEdges) {
    TempDir dir;
    TSFSHugeFile f(dir / "c.dsk", false, true, false, 1000);
    ASSERT_TRUE(f.Open(true, false));
    try {
        // A negative offset from the beginning throws instead of being clamped.
        f.Seek(-1, soBeginning);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ("TSFSHugeFile.Seek - Offset < 0 from file beginning.", e.what());
    }
    auto d = Pattern(10);
    f.WriteBuffer(d.data(), 10);
    uint8_t buf[4];
    f.SetPosition(10);
    // Reading at exactly the end returns 0 bytes.
    EXPECT_EQ(0, f.Read(buf, 4));
    f.SetPosition(11);
    // Starting one byte past the end throws.
    EXPECT_THROW(f.Read(buf, 4), Exception);
    // A write beyond the end first extends the stream with zeros.
    f.SetPosition(1500);
    f.WriteBuffer(d.data(), 10);
    EXPECT_EQ(1510, f.GetSize());
    std::vector<uint8_t> gap(100);
    f.SetPosition(1000);
    // Positions 1000..1099 fall in part 1 (720..1439), which the write at 1500 filled with zeros.
    f.ReadBuffer(gap.data(), 100);
    EXPECT_EQ(std::vector<uint8_t>(100, 0), gap);
    // A second Open on a stream that is already open throws.
    EXPECT_THROW(f.Open(false, false), Exception);  // already open
}

TEST(SFSHugeFile, MemoryModeBuildsTheSameChain) {
    // The third constructor flag keeps parts in memory, so the nonexistent folder is never
    // touched.
    TSFSHugeFile f("/nonexistent/m.dsk", false, true, true, 1000);
    ASSERT_TRUE(f.Open(true, false));
    auto d = Pattern(2000);
    f.WriteBuffer(d.data(), 2000);
    ASSERT_EQ(3u, f.PartCount());
    // Part names are built the same way as on disk, with the part index as the suffix.
    EXPECT_EQ("/nonexistent/m.dsk2", f.Part(2).FileName());
    f.Close();
    // Memory parts survive Close and are reused by the next open.
    ASSERT_TRUE(f.Open(false, false));
    EXPECT_EQ(2000, f.GetSize());
    std::vector<uint8_t> back(2000);
    f.ReadBuffer(back.data(), 2000);
    EXPECT_EQ(d, back);
    // A rename in memory updates every part's name.
    ASSERT_TRUE(f.RenameFile("/nonexistent/n.dsk"));
    EXPECT_EQ("/nonexistent/n.dsk1", f.Part(1).FileName());
    EXPECT_EQ("/nonexistent/n.dsk2", f.Part(2).FileName());
}

TEST(SFSHugeFile, ExclusiveOpenLocksOutOtherOpens) {
    TempDir dir;
    std::string name = dir / "c.dsk";
    {
        TSFSHugeFile f(name, false, true, false, 1000);
        ASSERT_TRUE(f.Open(true, false));
    }
    TSFSHugeFile holder(name, false, true, false, -1);
    // While the holder keeps the chain open, a shared open and a creating open of the same chain
    // both fail.
    ASSERT_TRUE(holder.Open(false, false));
    TSFSHugeFile shared(name, true, false, false, -1);
    EXPECT_FALSE(shared.Open(false, true));
    TSFSHugeFile creator(name, false, true, false, 1000);
    // The failed create leaves the existing file in place.
    EXPECT_FALSE(creator.Open(true, false));
    EXPECT_TRUE(std::filesystem::exists(name));
    holder.Close();
    // Once the holder closes, the shared open succeeds.
    EXPECT_TRUE(shared.Open(false, true));
    TSFSHugeFile second(name, true, false, false, -1);
    EXPECT_TRUE(second.Open(false, true));  // shared opens coexist
}

TEST(SFSDiskFile, WriteOfNothingTruncatesAtThePosition) {
    TempDir dir;
    TSFSDiskFile f(dir / "x", false, false);
    ASSERT_TRUE(f.Open(true));
    auto d = Pattern(100);
    f.WriteBuffer(d.data(), 100);
    f.SetPosition(40);
    // A zero-byte Write truncates the file at the current position, here from 100 bytes down to
    // 40.
    EXPECT_EQ(0, f.Write(d.data(), 0));
    EXPECT_EQ(40, f.GetSize());
}

TEST(Volume, FileSystemTypesMapToPartLimits) {
    struct Case {
        int64_t magic;
        const char* mountType;
        TVolumeKind kind;
    } cases[] = {
        {0x4d44, "vfat", TVolumeKind::FAT32},     {0x4d44, "msdos", TVolumeKind::FAT16},
        {0x9660, "", TVolumeKind::CDFS},          {0x15013346, "", TVolumeKind::UDF},
        {0xEF53, "", TVolumeKind::Large},         {0x58465342, "", TVolumeKind::Large},
        {0x9123683E, "", TVolumeKind::Large},     {0x01021994, "", TVolumeKind::Large},
        {0x794c7630, "", TVolumeKind::Large},     {0x65735546, "", TVolumeKind::Large},
        {0x6969, "", TVolumeKind::Unknown},  // nfs
    };
    // Each magic and mount type must map to its listed kind; the same magic, 0x4d44, maps to
    // different kinds depending on the mount type alone.
    for (const auto& c : cases) EXPECT_EQ(c.kind, VolumeKindFromMagic(c.magic, c.mountType)) << c.magic;
    // The temp folder of this machine is on one of the large-file systems.
    TempDir dir;
    TSFSHugeFile f(dir / "c.dsk", false, true, false, -1);
    // On a large-file system the maximum part size is one below the largest int64 value.
    EXPECT_EQ(9223372036854775806LL, f.MaxPartSize());
}

}  // namespace
}  // namespace qd
