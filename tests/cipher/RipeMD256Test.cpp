/*
 * Checks the RIPEMD-256 hash class against known digests fed in several ways: the whole message at
 * once, one byte at a time, in 997-byte chunks, and in two pieces split at every position. It also
 * checks reuse after Reset. Every test drives THash_RipeMD256 in the same order: Update any number
 * of times, then Finish, then read DigestSize bytes from Digest. ToHex turns those bytes into
 * lowercase hex so they can be compared with a stored string.
 */
#include "cipher/RipeMD256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qd {
namespace {

// Each byte becomes exactly two lowercase hex digits, so 0x0a gives "0a" and n bytes give 2n
// characters. buf holds the two digits plus the terminator snprintf writes. An n of zero gives an
// empty string.
std::string ToHex(const uint8_t* p, size_t n) {
    std::string s;
    char buf[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof(buf), "%02x", p[i]);
        s += buf;
    }
    return s;
}

// Hashes the message in a single Update call. The split tests compare their results against this
// one-piece digest.
std::string HashHex(const std::string& message) {
    THash_RipeMD256 hash;
    hash.Update(message.data(), message.size());
    hash.Finish();
    return ToHex(hash.Digest(), THash_RipeMD256::DigestSize);
}

// The name becomes the gtest parameter suffix, so it must be a valid identifier without spaces.
// The digest is 64 hex characters, which is 32 bytes.
struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

// The designers' published test vectors.
const Vector kVectors[] = {
    {"Empty", "", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
    {"A", "a", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
    {"Abc", "abc", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
    {"MessageDigest", "message digest",
     "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
    {"Alphabet", "abcdefghijklmnopqrstuvwxyz",
     "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
    {"Overlapping56", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "3843045583aac6c8c8d9128573e7a9809afb2a0f34ccc36ea9e72f16f6368e3f"},
    {"Alphanumeric62", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "5740a408ac16b720b84424ae931cbb1fe363d1d0bf4017f1a89f7ea6de77a0b8"},
    {"Digits80",
     "1234567890123456789012345678901234567890"
     "1234567890123456789012345678901234567890",
     "06fdcc7a409548aaf91368c06a6275b553e3f099bf0ea4edfd6778df89a890dd"},
};

class RipeMD256Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(RipeMD256Vectors, MatchesPublishedDigest) {
    EXPECT_EQ(HashHex(GetParam().message), GetParam().digest);
}

// Fed one byte at a time, the buffering path must give the same digest.
TEST_P(RipeMD256Vectors, ByteWiseUpdateMatches) {
    THash_RipeMD256 hash;
    // An empty message makes no Update call at all, so Finish alone must still produce the
    // empty-message digest.
    for (char c : GetParam().message) hash.Update(&c, 1);
    hash.Finish();
    // 32 is DigestSize in bytes, which is 256 bits.
    EXPECT_EQ(ToHex(hash.Digest(), 32), GetParam().digest);
}

// Each case is named after Vector::name, giving for example
// Published/RipeMD256Vectors.MatchesPublishedDigest/Abc.
INSTANTIATE_TEST_SUITE_P(Published, RipeMD256Vectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RipeMD256, OneMillionAInUnevenChunks) {
    const std::string chunk(997, 'a');  // prime: every block offset is hit
    THash_RipeMD256 hash;
    // With 997-byte chunks, 1003 full chunks cover 999,991 bytes. The last pass takes n = 9 to
    // reach exactly one million.
    size_t left = 1000000;
    while (left > 0) {
        const size_t n = left < chunk.size() ? left : chunk.size();
        hash.Update(chunk.data(), n);
        left -= n;
    }
    hash.Finish();
    EXPECT_EQ(ToHex(hash.Digest(), 32),
              "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978");
}

TEST(RipeMD256, ResetStartsANewMessage) {
    THash_RipeMD256 hash;
    hash.Update("garbage", 7);
    hash.Finish();
    // Reset must clear both the chaining state and the buffered bytes left from "garbage".
    // Otherwise "abc" would not reproduce the Abc vector below.
    hash.Reset();
    hash.Update("abc", 3);
    hash.Finish();
    EXPECT_EQ(ToHex(hash.Digest(), 32),
              "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65");
}

// Messages around the padding boundaries (55/56 and 63/64 bytes) hashed in
// one piece and in two pieces split at every position agree.
TEST(RipeMD256, SplitUpdatesAgreeAroundPaddingBoundaries) {
    // 55 bytes is the longest tail that still fits the padding byte and the 8-byte length into one
    // 64-byte block, and 56 forces an extra block. 119 and 120 test the same edge in the second
    // block, and 128 is exactly two blocks.
    for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
        std::string message;
        // i*37+11, truncated to char, gives varied byte values, so data placed at the wrong offset
        // changes the digest.
        for (size_t i = 0; i < len; ++i) message.push_back(static_cast<char>(i * 37 + 11));
        const std::string whole = HashHex(message);
        // Split 0 and split len each include a zero-length Update, which must leave the state
        // unchanged.
        for (size_t split = 0; split <= len; ++split) {
            THash_RipeMD256 hash;
            hash.Update(message.data(), split);
            hash.Update(message.data() + split, len - split);
            hash.Finish();
            ASSERT_EQ(ToHex(hash.Digest(), 32), whole) << "len " << len << " split " << split;
        }
    }
}

}  // namespace
}  // namespace qd
