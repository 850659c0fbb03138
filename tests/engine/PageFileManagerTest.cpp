/*
 * Tests TPageFileManager, which keeps a container file of fixed-size pages behind a checksummed
 * header, with an optional cipher and checksum chosen per page. The helpers create or open
 * containers with 8-page extents and 4096-byte pages, optionally through a caller's storage
 * environment. The tests cover geometry limits, header layout and checksum, read-only mode, and
 * round trips for each cipher and checksum type. They also cover the code each failed read or
 * write leaves in LastError, growth, pages past 4 GiB, renaming and deletion, and CalcChecksum
 * itself. FaultyEnv injects write and growth failures through that environment.
 */
#include "engine/PageFileManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "engine/KeyRecord.h"
#include "platform/Exception.h"
#include "support/FaultyEnv.h"
#include "support/Helpers.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using test::Pattern;
using test::ReadAll;
using test::MessageOf;
using test::TempDir;
using test::WriteAll;


std::unique_ptr<TPageFileManager> CreateContainer(const std::string& name,
                                                  const std::string& password = "",
                                                  bool inMemory = false) {
    // A non-empty password makes creation generate a page key and seal it in the key record.
    return std::make_unique<TPageFileManager>(name, -1, 8, 4096, inMemory, "", "", password,
                                              kModeCreate);
}

std::unique_ptr<TPageFileManager> OpenContainer(const std::string& name,
                                                const std::string& password = "",
                                                TOpenMode mode = kOpenExclusive,
                                                TStorageEnv& env = TStorageEnv::Default()) {
    // The environment argument is what lets tests swap in a FaultyEnv.
    return std::make_unique<TPageFileManager>(name, -1, 8, 4096, false, "", "", password, mode, env);
}

TEST(PageFileManager, CreateRefusesBadGeometry) {
    TempDir dir;
    EXPECT_EQ("TPageFileManager.Create - page size should be >= 544bytes .", MessageOf([&] {
                  TPageFileManager(dir / "a.dsk", -1, 8, 543, false, "", "", "", kModeCreate);
              }));
    EXPECT_EQ("TPageFileManager.Create - extent page count should be >= 1 Page.", MessageOf([&] {
                  TPageFileManager(dir / "a.dsk", -1, 0, 4096, false, "", "", "", kModeCreate);
              }));
    TPageFileManager ok(dir / "b.dsk", -1, 8, 544, false, "", "", "", kModeCreate);
    // 544 is the smallest page accepted, and its data part is 512 bytes, since each page spends 32
    // bytes on its header.
    EXPECT_EQ(512, ok.PageDataSize());
}

TEST(PageFileManager, FreshHeaderReadsBackAndIsChecked) {
    TempDir dir;
    std::string name = dir / "c.dsk";
    {
        auto pf = CreateContainer(name);
        // A new container counts one page and places the first extent at page 1; no allocation map
        // pages exist yet.
        EXPECT_EQ(1, pf->PageCount());
        EXPECT_EQ(1, pf->FirstExtentPage());
        EXPECT_EQ(8, pf->ExtentPageCount());
        EXPECT_EQ(0, pf->GAMPageCount());
        EXPECT_EQ(0, pf->PFSPageCount());
        EXPECT_EQ(0, pf->EncryptionType());
        EXPECT_TRUE(pf->Key().empty());
        // Without a password there is no key, and the whole 172-byte key record stays zero.
        EXPECT_EQ(std::vector<uint8_t>(172, 0),
                  std::vector<uint8_t>(pf->KeyRecord(), pf->KeyRecord() + 172));
    }
    auto file = ReadAll(name);
    // The new file holds only 280 bytes before the header plus the 256-byte header; no page data
    // has been written.
    ASSERT_EQ(280u + 256u, file.size());
    const uint8_t* h = file.data() + 280;
    EXPECT_EQ(0, std::memcmp(h, "KQSFSSGN", 8));
    uint32_t version;
    std::memcpy(&version, h + 12, 4);
    EXPECT_EQ(0x402CCCCDu, version);
    {
        auto pf = OpenContainer(name);
        EXPECT_TRUE(pf->ReadHeader());
        EXPECT_EQ(4096, pf->PageSize());
    }
    // Any byte from offset 12 on is covered by the checksum.
    for (size_t offset : {size_t(12), size_t(48), size_t(224), size_t(255)}) {
        auto bad = file;
        // Flipping one low bit anywhere in the covered range is enough to make the open fail.
        bad[280 + offset] ^= 0x01;
        WriteAll(name, bad);
        EXPECT_EQ("TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted.",
                  MessageOf([&] { OpenContainer(name); }))
            << offset;
    }
}

TEST(PageFileManager, OpenFailuresNameTheFile) {
    TempDir dir;
    EXPECT_EQ("File '" + (dir / "none.dsk") + "' not found",
              MessageOf([&] { OpenContainer(dir / "none.dsk"); }));
    // 5000 bytes are long enough to span the header position but hold no valid header.
    WriteAll(dir / "foreign.dsk", Pattern(5000));
    // A file that exists but fails the header check is named without its directory, unlike the
    // missing file above.
    EXPECT_EQ("File foreign.dsk has corrupted header.",
              MessageOf([&] { OpenContainer(dir / "foreign.dsk"); }));
}

TEST(PageFileManager, ReadOnlyContainerIsNeverWritten) {
    TempDir dir;
    std::string name = dir / "c.dsk";
    CreateContainer(name);
    auto before = ReadAll(name);
    {
        auto pf = OpenContainer(name, "", kOpenRead);
        EXPECT_TRUE(pf->ReadOnly());
        // In read-only mode SetPageCount and SaveHeader run without error, but the file bytes must
        // not change.
        pf->SetPageCount(99);
        pf->SaveHeader();
        TPageRecord page;
        pf->InitPage(page);
        // WritePage refuses and reports ShortHeaderWrite, the same code a failed header write
        // leaves.
        EXPECT_FALSE(pf->WritePage(page, 1));
        EXPECT_EQ(TEngineError::ShortHeaderWrite, pf->LastError());
        pf->FreePage(page);
    }
    EXPECT_EQ(before, ReadAll(name));
}

// Page round trips for every combination of encryption and checksum type,
// on disk and in memory.
TEST(PageFileManager, PagesRoundTripWithEveryCheckAndCipher) {
    TempDir dir;
    for (bool inMemory : {false, true}) {
        // Encryption type 1 needs the key that the password produces; a container without one
        // fails, as the read-failure test shows.
        auto pf = CreateContainer(dir / (inMemory ? "m.dsk" : "d.dsk"), "secret", inMemory);
        ASSERT_EQ(33u, pf->Key().size());
        // Pages 1 to 4 are written below, so the container is grown first.
        ASSERT_TRUE(pf->AddPages(8));
        int32_t pageNo = 1;
        for (uint8_t enc : {0, 1}) {
            for (uint8_t check : {0, 1}) {
                // Each page's pattern is seeded by its number, so a read that returns another
                // page's data fails.
                auto plain = Pattern(size_t(pf->PageDataSize()), uint32_t(pageNo));
                TPageRecord page;
                pf->InitPage(page);
                std::memcpy(page.Data, plain.data(), plain.size());
                page.Header.PageType = kPageTypeData;
                page.Header.EncryptionType = enc;
                page.Header.ChecksumType = check;
                ASSERT_TRUE(pf->WritePage(page, pageNo));
                std::vector<uint8_t> stored(page.Data, page.Data + plain.size());
                // WritePage encodes in place, so after an encrypted write the caller's buffer
                // holds ciphertext; only unencrypted pages still hold the plain data.
                EXPECT_EQ(enc == 0, stored == plain) << "buffer holds what was stored";

                TPageRecord back;
                pf->InitPage(back);
                ASSERT_TRUE(pf->ReadPage(back, pageNo));
                EXPECT_EQ(plain, std::vector<uint8_t>(back.Data, back.Data + plain.size()));
                EXPECT_EQ(kPageTypeData, back.Header.PageType);
                // Link was never set here and reads back as -1.
                EXPECT_EQ(-1, back.Header.Link);

                // Passing true returns the stored bytes without decoding them, and these must
                // match what the write left in the buffer.
                ASSERT_TRUE(pf->ReadPage(back, pageNo, true));
                EXPECT_EQ(stored, std::vector<uint8_t>(back.Data, back.Data + plain.size()));

                // Header-only read.
                TPageRecord headerOnly;
                // With no data buffer and a data size of 0, only the page header is read, so no
                // InitPage is needed.
                EXPECT_TRUE(pf->ReadPage(headerOnly, pageNo, false, "", 0));
                EXPECT_EQ(enc, headerOnly.Header.EncryptionType);
                pf->FreePage(page);
                pf->FreePage(back);
                ++pageNo;
            }
        }
    }
}

TEST(PageFileManager, ReadFailuresLeaveTheirCodes) {
    TempDir dir;
    std::string name = dir / "c.dsk";
    auto pf = CreateContainer(name, "pw");
    ASSERT_TRUE(pf->AddPages(2));
    TPageRecord page;
    pf->InitPage(page);
    page.Header.EncryptionType = 1;
    page.Header.ChecksumType = 1;
    ASSERT_TRUE(pf->WritePage(page, 1));

    TPageRecord back;
    pf->InitPage(back);
    // At the end of the container: not even a page header.
    EXPECT_FALSE(pf->ReadPage(back, pf->PageCount()));
    EXPECT_EQ(TEngineError::ShortHeaderRead, pf->LastError());
    // A page header but a short data part.
    page.Header.EncryptionType = 0;
    // AddPages(2) left pages 0 to 2, so page 3 is at the end of the file; writing only 10 data
    // bytes there leaves a full header but a short data part.
    ASSERT_TRUE(pf->WritePage(page, 3, "", 10));
    EXPECT_FALSE(pf->ReadPage(back, 3));
    EXPECT_EQ(TEngineError::ShortDataRead, pf->LastError());
    // One flipped stored byte.
    uint8_t byte;
    // Offset 32 skips the page header, so byte 100 of the encrypted data is flipped, and the type
    // 1 checksum catches it.
    pf->File().Seek(pf->PageOffset(1) + 32 + 100, soBeginning);
    pf->File().ReadBuffer(&byte, 1);
    byte ^= 0x40;
    pf->File().Seek(pf->PageOffset(1) + 32 + 100, soBeginning);
    pf->File().WriteBuffer(&byte, 1);
    EXPECT_FALSE(pf->ReadPage(back, 1));
    EXPECT_EQ(TEngineError::ChecksumMismatch, pf->LastError());
    // An unknown encryption type: refused on read, raised on write.
    page.Header.EncryptionType = 2;
    page.Header.ChecksumType = 2;  // not verified, so the read reaches decryption
    pf->File().Seek(pf->PageOffset(2), soBeginning);
    // Header and data are written straight to the file because WritePage throws on type 2, as
    // checked just below.
    pf->File().WriteBuffer(&page.Header, 32);
    pf->File().WriteBuffer(page.Data, pf->PageDataSize());
    EXPECT_FALSE(pf->ReadPage(back, 2));
    EXPECT_EQ(TEngineError::DecryptionFailed, pf->LastError());
    EXPECT_EQ("TPageFileManager.EncodeBuffer - Unknown encryption type",
              MessageOf([&] { pf->WritePage(page, 2); }));
    TPageRecord noData;
    // A record never passed to InitPage has no data buffer, and a full read of it throws instead
    // of returning false.
    EXPECT_EQ("TPageFileManager.ReadPage - pData is nil.",
              MessageOf([&] { pf->ReadPage(noData, 1); }));
    // Encryption needs a key: a container without password cannot encrypt.
    auto plainPf = CreateContainer(dir / "plain.dsk");
    page.Header.EncryptionType = 1;
    EXPECT_FALSE(plainPf->WritePage(page, 1));
    EXPECT_EQ(TEngineError::EncryptionFailed, plainPf->LastError());
    pf->FreePage(page);
    pf->FreePage(back);
}

TEST(PageFileManager, WriteFailuresLeaveTheirCodes) {
    TempDir dir;
    std::string name = dir / "c.dsk";
    CreateContainer(name);
    test::FaultPlan plan;
    test::FaultyEnv env(plan);
    auto pf = OpenContainer(name, "", kOpenExclusive, env);
    TPageRecord page;
    pf->InitPage(page);
    // Setting FailWritesFrom to the current write count makes the very next write, the page
    // header, fail.
    plan.FailWritesFrom = plan.Writes;  // the header write fails
    EXPECT_FALSE(pf->WritePage(page, 1));
    EXPECT_EQ(TEngineError::ShortHeaderWrite, pf->LastError());
    // Letting 32 bytes through completes the page header, so the failure moves to the data part.
    plan.FailedWriteBytes = 32;  // the header gets through, the data does not
    EXPECT_FALSE(pf->WritePage(page, 1));
    EXPECT_EQ(TEngineError::ShortDataWrite, pf->LastError());
    // Failed writes do not raise the page count.
    EXPECT_EQ(1, pf->PageCount());
    pf->FreePage(page);
}

TEST(PageFileManager, GrowsByWholePagesAndFailsCleanly) {
    TempDir dir;
    std::string name = dir / "c.dsk";
    CreateContainer(name);
    test::FaultPlan plan;
    test::FaultyEnv env(plan);
    auto pf = OpenContainer(name, "", kOpenExclusive, env);
    // Adding zero pages succeeds and changes nothing.
    EXPECT_TRUE(pf->AddPages(0));
    ASSERT_TRUE(pf->AddPages(8));
    EXPECT_EQ(9, pf->PageCount());
    // The file size is exactly the page count times the page size.
    EXPECT_EQ(9 * 4096, pf->File().GetSize());
    plan.FailGrowth = true;
    EXPECT_FALSE(pf->AddPages(8));
    // A failed growth keeps the count at 9 in memory, and the reopen below shows 9 on disk as
    // well.
    EXPECT_EQ(9, pf->PageCount());
    pf.reset();
    EXPECT_EQ(9, OpenContainer(name)->PageCount());
}

TEST(PageFileManager, PagesBeyondFourGiBInASparseFile) {
    TempDir dir;
    std::string name = dir / "big.dsk";
    // Page 1048576 starts at 1048576 * 4096 = 2^32 bytes, so page 1048579 lies past 4 GiB and its
    // offset needs 64 bits.
    const int32_t pageNo = 1048576 + 3;
    auto plain = Pattern(4064, 9);
    {
        auto pf = CreateContainer(name, "pw");
        EXPECT_EQ(4294967296LL, pf->PageOffset(1048576));
        TPageRecord page;
        pf->InitPage(page);
        std::memcpy(page.Data, plain.data(), plain.size());
        page.Header.EncryptionType = 1;
        ASSERT_TRUE(pf->WritePage(page, pageNo));
        // AddPages(pageNo) raises the count from 1 to pageNo + 1.
        ASSERT_TRUE(pf->AddPages(pageNo));  // cover the written page in the header
        pf->FreePage(page);
    }
    struct stat st;
    ASSERT_EQ(0, ::stat(name.c_str(), &st));
    EXPECT_GT(st.st_size, 4294967296LL);
    // Fewer than 1 MiB of allocated blocks shows the gap below the written page was left as a
    // hole.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "file stays sparse";
    auto pf = OpenContainer(name, "pw");
    TPageRecord back;
    pf->InitPage(back);
    ASSERT_TRUE(pf->ReadPage(back, pageNo));
    EXPECT_EQ(plain, std::vector<uint8_t>(back.Data, back.Data + 4064));
    pf->FreePage(back);
}

TEST(PageFileManager, RenameAndDeleteTheContainer) {
    TempDir dir;
    auto pf = CreateContainer(dir / "a.dsk");
    ASSERT_TRUE(pf->AddPages(8));
    ASSERT_TRUE(pf->RenameContainer(dir / "b.dsk"));
    EXPECT_EQ(dir / "b.dsk", pf->FileName());
    EXPECT_TRUE(std::filesystem::exists(dir / "b.dsk"));
    TPageRecord page;
    pf->InitPage(page);
    EXPECT_TRUE(pf->WritePage(page, 2));  // still usable after the rename
    EXPECT_TRUE(pf->DeleteContainerFiles());
    EXPECT_FALSE(std::filesystem::exists(dir / "b.dsk"));
    pf->FreePage(page);
    // Free space is still reported after the container file has been deleted.
    EXPECT_GT(pf->GetFreeSpace(), 0u);
}

TEST(Checksum, TypesZeroAndOne) {
    // Type 0 sums whole 32-bit words, here 1 and 2.
    uint8_t words[10] = {1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF};
    EXPECT_EQ(3u, CalcChecksum(words, 10, 0));  // trailing 2 bytes are not covered
    EXPECT_EQ(0x9738u, CalcChecksum("abc", 3, 1));
    // An unknown type yields 0, and CheckChecksum accepts any stored value for it; this is why the
    // type 2 page above was not verified.
    EXPECT_EQ(0u, CalcChecksum(words, 10, 7));
    EXPECT_TRUE(CheckChecksum(words, 10, 7, 12345));
    // Type 0 rejects a wrong stored value.
    EXPECT_FALSE(CheckChecksum(words, 10, 0, 4));
}

}  // namespace
}  // namespace qd
