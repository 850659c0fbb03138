/*
 * Checks the 172-byte key record that seals a container's random page key under a password. It
 * covers the record's byte layout and its length limits. It covers the optional recovery fields,
 * which hold the password encrypted under an answer and the question encrypted under a fixed key.
 * It also checks passwords against real containers and confirms that password-derived ciphers do
 * not enter the cipher's key cache.
 */
#include "engine/KeyRecord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "cipher/Cipher.h"
#include "engine/PageFileManager.h"
#include "platform/Exception.h"
#include "support/TempDir.h"

namespace qd {
namespace {

using Record = std::array<uint8_t, 172>;

// Everything after the sealed key but its check value (offset 64) belongs to
// the recovery question.
bool RecoveryFieldsAreZero(const Record& r) {
    // Bytes 32 to 64 hold the encrypted password copy, and bytes 68 onward hold its checksum and
    // the question, as the recovery test reads them.
    auto zero = [](uint8_t x) { return x == 0; };
    return std::all_of(r.begin() + 32, r.begin() + 64, zero) &&
           std::all_of(r.begin() + 68, r.end(), zero);
}

TEST(KeyRecord, LengthLimits) {
    Record r;
    r.fill(0xAB);
    // The longest accepted lengths, 32 and 100, must pass; r then holds a built record to compare
    // against after each failing call.
    BuildKeyRecord(r.data(), std::string(32, 'p'), std::string(100, 'q'), "a");
    struct Case {
        size_t password, question;
        const char* message;
    } cases[] = {
        {33, 0, "Password length should be shorter then 32"},
        {1, 101, "Question length should be shorter then 100"},
    };
    for (const auto& c : cases) {
        // The snapshot shows the length error is raised before any byte of the record is written.
        Record before = r;
        try {
            BuildKeyRecord(r.data(), std::string(c.password, 'p'), std::string(c.question, 'q'), "a");
            ADD_FAILURE() << c.message;
        } catch (const Exception& e) {
            EXPECT_STREQ(c.message, e.what());
        }
        EXPECT_EQ(before, r) << "record untouched on a length error";
    }
}

TEST(KeyRecord, SealsAFreshKeyThatOnlyThePasswordUnseals) {
    Record a, b;
    BuildKeyRecord(a.data(), "password", "", "");
    BuildKeyRecord(b.data(), "password", "", "");
    // Two records built from the same password differ in their first 32 bytes, the sealed key.
    EXPECT_NE(0, std::memcmp(a.data(), b.data(), 32)) << "a new random key each time";
    EXPECT_TRUE(RecoveryFieldsAreZero(a)) << "no question: no recovery fields";

    std::string key = "unchanged";
    // An empty password fails and leaves the output string untouched.
    EXPECT_FALSE(UnsealKey(a.data(), "", key));
    EXPECT_EQ("unchanged", key);

    ASSERT_TRUE(UnsealKey(a.data(), "password", key));
    // The key comes back as 32 bytes plus a terminating zero, and bytes 64 to 68 hold the type 1
    // checksum of those 32 bytes.
    ASSERT_EQ(33u, key.size());
    EXPECT_EQ('\0', key[32]);
    uint32_t check;
    std::memcpy(&check, a.data() + 64, 4);
    EXPECT_EQ(CalcChecksum(key.data(), 32, 1), check);

    // The sealed bytes are the key encrypted under the password.
    uint8_t sealed[32];
    TCipher_Rijndael("password").EncryptBuffer(key.data(), sealed, 32);
    EXPECT_EQ(0, std::memcmp(sealed, a.data(), 32));

    std::string wrong;
    EXPECT_FALSE(UnsealKey(a.data(), "Password", wrong));
    // A wrong password still yields a 33-byte decryption that differs from the key; only the
    // return value reports the failure.
    EXPECT_EQ(33u, wrong.size());
    EXPECT_NE(key, wrong);
}

TEST(KeyRecord, RecoveryFieldsNeedQuestionAndAnswer) {
    Record r;
    // A question without an answer, or an answer without a question, leaves the recovery fields
    // zero.
    BuildKeyRecord(r.data(), "pw", "Name of the first cat?", "");
    EXPECT_TRUE(RecoveryFieldsAreZero(r));
    BuildKeyRecord(r.data(), "pw", "", "Tom");
    EXPECT_TRUE(RecoveryFieldsAreZero(r));

    BuildKeyRecord(r.data(), "pw", "Name of the first cat?", "Tom");
    // The password copy decrypts under the answer, the question under the fixed key.
    uint8_t password[32];
    TCipher_Rijndael("Tom").DecryptBuffer(r.data() + 32, password, 32);
    // The password is zero-padded to 32 bytes before encryption, so the bytes after "pw" decrypt
    // to zeros.
    EXPECT_EQ(0, std::memcmp(password, "pw\0\0", 4));
    uint32_t check;
    std::memcpy(&check, r.data() + 68, 4);
    EXPECT_EQ(CalcChecksum(password, 32, 1), check);
    uint8_t question[100];
    TCipher_Rijndael(kQuestionKey).DecryptBuffer(r.data() + 72, question, 100);
    EXPECT_STREQ("Name of the first cat?", reinterpret_cast<char*>(question));
}

TEST(KeyRecord, CheckPasswordAgainstContainers) {
    test::TempDir dir;
    TPageFileManager(dir / "plain.dsk", -1, 8, 4096, false, "", "", "", kModeCreate);
    TPageFileManager(dir / "enc.dsk", -1, 8, 4096, false, "", "", "right", kModeCreate);
    // A container created without a password accepts any password.
    EXPECT_TRUE(CheckPassword(dir / "plain.dsk", ""));
    EXPECT_TRUE(CheckPassword(dir / "plain.dsk", "anything"));
    EXPECT_TRUE(CheckPassword(dir / "enc.dsk", "right"));
    EXPECT_FALSE(CheckPassword(dir / "enc.dsk", "wrong"));
    EXPECT_FALSE(CheckPassword(dir / "enc.dsk", ""));
    // A missing file throws rather than returning false.
    EXPECT_THROW(CheckPassword(dir / "missing.dsk", "x"), Exception);

    // The page key of a reopened container is the key sealed at creation.
    std::string key;
    {
        TPageFileManager pf(dir / "enc.dsk", -1, 8, 4096, false, "", "", "right", kOpenRead);
        // The first manager is destroyed at the end of the scope, before the same file is opened
        // again.
        key = pf.Key();
    }
    TPageFileManager pf(dir / "enc.dsk", -1, 8, 4096, false, "", "", "right", kOpenRead);
    std::string unsealed;
    ASSERT_TRUE(UnsealKey(pf.KeyRecord(), "right", unsealed));
    // The key sealed in the stored record is the one the manager used for its pages.
    EXPECT_EQ(unsealed, key);
}

}  // namespace
}  // namespace qd

namespace qd {
namespace {

TEST(KeyRecord, PasswordsStayOutOfTheKeyCache) {
    Record r;
    BuildKeyRecord(r.data(), "cache-probe", "", "");
    std::string key;
    ASSERT_TRUE(UnsealKey(r.data(), "cache-probe", key));
    // The count is taken after UnsealKey, which has already built a cipher from the password.
    uint64_t hits = TCipher_Rijndael::KeyCacheHits();
    TCipher_Rijndael again("cache-probe");
    EXPECT_EQ(hits, TCipher_Rijndael::KeyCacheHits()) << "the password was cached";
    TCipher_Rijndael page1(key), page2(key);
    // Of the two page-key ciphers, the first is a miss and the second a hit, so the count rises by
    // exactly one.
    EXPECT_EQ(hits + 1, TCipher_Rijndael::KeyCacheHits()) << "page keys are cached";
}

}  // namespace
}  // namespace qd
