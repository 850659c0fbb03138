/*
 * Checks the Rijndael block cipher through TCipher_Rijndael and through the free key-expansion,
 * block and chain functions. Known-answer tests run twice, once on the processor's AES
 * instructions and once on the lookup tables. A global switch picks the path, and each test turns
 * it back on in teardown. Key expansion is checked against printed round keys and against explicit
 * zero padding of short keys. A final test feeds the hardware and table functions the same random
 * keys, blocks and chain values and requires identical output and final chain.
 */
#include "cipher/Rijndael.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cipher/Cipher.h"
#include "cipher/RijndaelAesNi.h"

namespace qd {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Two hex digits make one byte; the i + 1 bound drops a trailing odd digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        // The 3-byte buffer holds two digits plus the terminating zero.
        std::snprintf(buf, sizeof(buf), "%02x", p[i]);
        s += buf;
    }
    return s;
}

std::string WordsHex(const uint32_t* words, int count) {
    // Prints the words' bytes in memory order, not as numbers, so the text shows how the schedule
    // lays key bytes out in each word.
    return ToHex(reinterpret_cast<const uint8_t*>(words), 4 * static_cast<size_t>(count));
}

// Runs a test once on the AES instructions and once on the lookup tables.
class BlockPath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The hardware run is skipped on a processor without AES instructions, leaving only the
        // table run.
        if (GetParam() && !RijndaelHardwareAvailable())
            GTEST_SKIP() << "processor has no AES instructions";
        SetRijndaelHardwareEnabled(GetParam());
        // The assert makes sure each run uses the path in its name, as RijndaelUseHardware reports
        // it.
        ASSERT_EQ(RijndaelUseHardware(), GetParam());
    }
    // Re-enabling after every test keeps a table run from leaving the hardware path off for later
    // tests.
    void TearDown() override { SetRijndaelHardwareEnabled(true); }
};

std::string PathName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Hardware" : "Table";
}

struct KnownAnswer {
    const char* name;
    const char* key;
    const char* plain;
    const char* cipher;
    // Round count the cipher must report for this key size.
    int rounds;
};

// 16- and 24-byte keys: FIPS-197 Appendix C.1 and C.2 as published. The
// 32-byte key of Appendix C.3 gives this system's own result (standard
// AES-256 would give 8ea2b7ca516745bfeafc49904b496089).
const KnownAnswer kKnownAnswers[] = {
    {"C1_Key128", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a", 10},
    {"C2_Key192", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191", 12},
    {"C3_Key256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "7db8ca4ebc1555cd9b4e8c321b572299", 14},
};

class RijndaelKnownAnswer : public BlockPath {};

TEST_P(RijndaelKnownAnswer, EncryptAndDecryptBlock) {
    for (const KnownAnswer& ka : kKnownAnswers) {
        SCOPED_TRACE(ka.name);
        const std::vector<uint8_t> key = FromHex(ka.key);
        TCipher_Rijndael cipher("");
        // The key is given through Init, not through the constructor argument.
        cipher.Init(key.data(), static_cast<int32_t>(key.size()));
        EXPECT_EQ(cipher.RoundCount(), ka.rounds);

        std::vector<uint8_t> block = FromHex(ka.plain);
        cipher.EncryptBlock(block.data());
        EXPECT_EQ(ToHex(block.data(), 16), ka.cipher);
        // Decrypting the result on the same object must give back the plaintext, which checks its
        // decryption schedule.
        cipher.DecryptBlock(block.data());
        EXPECT_EQ(ToHex(block.data(), 16), ka.plain);
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, RijndaelKnownAnswer, ::testing::Bool(), PathName);

TEST(RijndaelKeyExpansion, RoundKeysOfAppendixKeys) {
    uint32_t enc[kRijndaelScheduleWords], dec[kRijndaelScheduleWords];

    // Last round keys printed in FIPS-197 C.1 and C.2.
    std::vector<uint8_t> key = FromHex(kKnownAnswers[0].key);
    // The call returns the round count and fills both schedules; 10 rounds mean 11 round keys, so
    // the last one starts at word 40.
    ASSERT_EQ(RijndaelExpandKey(key.data(), 16, enc, dec), 10);
    EXPECT_EQ(WordsHex(enc + 40, 4), "13111d7fe3944a17f307a78b4d2b30c5");
    // The decryption schedule starts with the last round key and ends with
    // the first.
    EXPECT_EQ(WordsHex(dec, 4), "13111d7fe3944a17f307a78b4d2b30c5");
    // Word 40 of dec holds the cipher key itself, which is the first encryption round key.
    EXPECT_EQ(WordsHex(dec + 40, 4), kKnownAnswers[0].key);

    key = FromHex(kKnownAnswers[1].key);
    ASSERT_EQ(RijndaelExpandKey(key.data(), 24, enc, dec), 12);
    // With 12 rounds the last round key starts at word 48.
    EXPECT_EQ(WordsHex(enc + 48, 4), "a4970a331a78dc09c418c271e3a41d5d");

    // The 32-byte expansion: the key itself, then w12..w15 of this system's
    // variant.
    key = FromHex(kKnownAnswers[2].key);
    ASSERT_EQ(RijndaelExpandKey(key.data(), 32, enc, dec), 14);
    EXPECT_EQ(WordsHex(enc, 8), kKnownAnswers[2].key);
    EXPECT_EQ(WordsHex(enc + 12, 4), "b32368511255acc9ab3a724a0e48b2d6");
}

struct KeyLengthCase {
    int32_t length;
    int rounds;
};

class RijndaelKeyLength : public ::testing::TestWithParam<KeyLengthCase> {};

// Short keys are zero-padded to 16, 24 or 32 bytes, long ones cut to 32.
TEST_P(RijndaelKeyLength, RoundsAndPadding) {
    // Forty bytes let the 40-byte case read past the 32 that are used.
    uint8_t key[40];
    for (int i = 0; i < 40; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    const int32_t len = GetParam().length;
    // The padded length follows from the rounds: 10 means 16 bytes, 12 means 24, 14 means 32.
    const int padded = GetParam().rounds == 10 ? 16 : GetParam().rounds == 12 ? 24 : 32;

    uint32_t enc[kRijndaelScheduleWords], dec[kRijndaelScheduleWords];
    ASSERT_EQ(RijndaelExpandKey(key, len, enc, dec), GetParam().rounds);

    uint8_t explicitKey[32] = {};
    // Negative lengths copy nothing and lengths above 32 copy 32; length 17, for example, becomes
    // 17 key bytes plus 7 zeros in a 24-byte key.
    const int copied = len < 0 ? 0 : (len > 32 ? 32 : len);
    for (int i = 0; i < copied; ++i) explicitKey[i] = key[i];
    uint32_t enc2[kRijndaelScheduleWords], dec2[kRijndaelScheduleWords];
    ASSERT_EQ(RijndaelExpandKey(explicitKey, padded, enc2, dec2), GetParam().rounds);

    // Only the words the round count uses are compared, for example 60 for 14 rounds.
    const int words = (GetParam().rounds + 1) * 4;
    EXPECT_EQ(WordsHex(enc, words), WordsHex(enc2, words));
    EXPECT_EQ(WordsHex(dec, words), WordsHex(dec2, words));
}

// Lengths at and just past each boundary (16/17, 24/25), plus -3, 0 and 40 at the ends.
INSTANTIATE_TEST_SUITE_P(Lengths, RijndaelKeyLength,
                         ::testing::Values(KeyLengthCase{-3, 10}, KeyLengthCase{0, 10},
                                           KeyLengthCase{1, 10}, KeyLengthCase{16, 10},
                                           KeyLengthCase{17, 12}, KeyLengthCase{24, 12},
                                           KeyLengthCase{25, 14}, KeyLengthCase{32, 14},
                                           KeyLengthCase{40, 14}),
                         [](const auto& info) {
                             const int32_t l = info.param.length;
                             // Test names allow no minus sign, so -3 becomes Minus3.
                             return (l < 0 ? "Minus" + std::to_string(-l) : std::to_string(l));
                         });

// The processor path and the table path agree on random keys of every size,
// on single blocks and on chains long enough for the eight-lane decryption
// and its remainder.
TEST(RijndaelPaths, HardwareMatchesTables) {
    if (!RijndaelHardwareAvailable()) GTEST_SKIP() << "processor has no AES instructions";
    std::mt19937 rng(12345);
    for (int keyLen : {16, 24, 32}) {
        for (int trial = 0; trial < 20; ++trial) {
            uint8_t key[32];
            for (auto& b : key) b = static_cast<uint8_t>(rng());
            uint32_t enc[kRijndaelScheduleWords], dec[kRijndaelScheduleWords];
            const int rounds = RijndaelExpandKey(key, keyLen, enc, dec);

            // Chains of 1 to 20 blocks cover fewer, exactly and more than eight blocks, and every
            // remainder from 0 to 7 after full groups of eight.
            const size_t blocks = 1 + trial;  // 1..20
            std::vector<uint8_t> data(16 * blocks);
            for (auto& b : data) b = static_cast<uint8_t>(rng());
            uint8_t chain[16];
            for (auto& b : chain) b = static_cast<uint8_t>(rng());

            uint8_t hwBlock[16], tableBlock[16];
            // The single-block functions write to a separate output block, so both paths read the
            // same input.
            RijndaelAesNiEncryptBlock(enc, rounds, data.data(), hwBlock);
            RijndaelEncryptBlockTable(enc, rounds, data.data(), tableBlock);
            ASSERT_EQ(ToHex(hwBlock, 16), ToHex(tableBlock, 16));
            RijndaelAesNiDecryptBlock(dec, rounds, data.data(), hwBlock);
            RijndaelDecryptBlockTable(dec, rounds, data.data(), tableBlock);
            ASSERT_EQ(ToHex(hwBlock, 16), ToHex(tableBlock, 16));

            for (bool decrypt : {false, true}) {
                // Each direction starts from fresh copies, because the chain functions work in
                // place and update the chain value.
                std::vector<uint8_t> hw = data, table = data;
                uint8_t hwChain[16], tableChain[16];
                std::copy(chain, chain + 16, hwChain);
                std::copy(chain, chain + 16, tableChain);
                if (decrypt) {
                    RijndaelAesNiDecryptChain(dec, rounds, hwChain, hw.data(), blocks);
                    RijndaelDecryptChainTable(dec, rounds, tableChain, table.data(), blocks);
                } else {
                    RijndaelAesNiEncryptChain(enc, rounds, hwChain, hw.data(), blocks);
                    RijndaelEncryptChainTable(enc, rounds, tableChain, table.data(), blocks);
                }
                ASSERT_EQ(hw, table) << "keyLen " << keyLen << " blocks " << blocks
                                     << (decrypt ? " decrypt" : " encrypt");
                // The final chain values must agree too, so a following call would continue the
                // same way on both paths.
                ASSERT_EQ(ToHex(hwChain, 16), ToHex(tableChain, 16));
            }
        }
    }
}

}  // namespace
}  // namespace qd
