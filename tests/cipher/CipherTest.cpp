/*
 * Checks TCipher_Rijndael's buffer mode against an independent model built from the hash, key
 * expansion and table block function, on both the AES-instruction path and the lookup-table path.
 * The Encrypt and Decrypt helpers build a fresh cipher for each call, so every call starts from
 * the initial chain. The CipherPath fixture sets the process-wide hardware flag for each
 * parameterised case and turns it back on afterwards. Further tests cover zero sizes,
 * uninitialised and wiped ciphers, raw-key init, and the expanded-key cache: hit counting, exact
 * key matching, least-recently-used eviction and concurrent use from threads.
 */
#include "cipher/Cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cipher/Rijndael.h"
#include "cipher/RipeMD256.h"

namespace qd {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives deterministic bytes: the same n and seed always produce the same buffer, each byte being
// the low 8 bits of an mt19937 output. Failures therefore reproduce.
Bytes Pattern(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// A 33-character page key as the page store builds it: 32 key bytes and a 0.
std::string PageKey(uint32_t seed) {
    Bytes k = Pattern(32, seed);
    std::string s(k.begin(), k.end());
    s.push_back('\0');
    return s;
}

// Straightforward model of the buffer cipher built only from the hash, the
// key expansion and the table block function (each checked against
// published values elsewhere): key = RIPEMD-256(key string), IV = E(FF..FF),
// C_i = E(P_i ^ F), F ^= C_i, tail XORed with E(F).
class Reference {
public:
    // The 32-byte digest expands to the schedule used by both Encrypt and the raw-data accessors.
    // The IV is the all-0xFF block encrypted once in place under that schedule. FDec is filled but
    // the model never decrypts.
    explicit Reference(const std::string& keyString) {
        THash_RipeMD256 hash;
        hash.Update(keyString.data(), keyString.size());
        hash.Finish();
        FRounds = RijndaelExpandKey(hash.Digest(), 32, FEnc, FDec);
        std::memset(FIV, 0xFF, 16);
        RijndaelEncryptBlockTable(FEnc, FRounds, FIV, FIV);
    }

    // f is the feedback register and starts at the IV. For each full block, t = E(P xor f) is
    // written out and then XORed into f, a running XOR rather than CBC's replacement. Example, 100
    // bytes: six blocks cover 0..95, and bytes 96..99 are XORed with the first four bytes of E(f).
    Bytes Encrypt(const Bytes& plain) const {
        Bytes out(plain.size());
        uint8_t f[16], t[16];
        std::memcpy(f, FIV, 16);
        size_t i = 0;
        // Writing i + 16 <= size instead of i <= size - 16 avoids unsigned wrap-around for buffers
        // shorter than a block, including empty ones.
        for (; i + 16 <= plain.size(); i += 16) {
            for (int j = 0; j < 16; ++j) t[j] = plain[i + j] ^ f[j];
            RijndaelEncryptBlockTable(FEnc, FRounds, t, t);
            for (int j = 0; j < 16; ++j) {
                out[i + j] = t[j];
                f[j] ^= t[j];
            }
        }
        if (i < plain.size()) {
            RijndaelEncryptBlockTable(FEnc, FRounds, f, t);
            for (size_t j = 0; i + j < plain.size(); ++j) out[i + j] = plain[i + j] ^ t[j];
        }
        return out;
    }

    const uint32_t* EncryptionRoundKeys() const { return FEnc; }
    const uint8_t* InitVector() const { return FIV; }
    int Rounds() const { return FRounds; }

private:
    uint32_t FEnc[kRijndaelScheduleWords];
    uint32_t FDec[kRijndaelScheduleWords];
    uint8_t FIV[16];
    int FRounds;
};

// Encrypts a copy in place with a new cipher, so the result never depends on chain state left by
// earlier calls.
Bytes Encrypt(const std::string& key, const Bytes& plain) {
    Bytes out = plain;
    TCipher_Rijndael cipher(key);
    cipher.EncryptBuffer(out.data(), out.data(), static_cast<int32_t>(out.size()));
    return out;
}

Bytes Decrypt(const std::string& key, const Bytes& ciphertext) {
    Bytes out = ciphertext;
    TCipher_Rijndael cipher(key);
    cipher.DecryptBuffer(out.data(), out.data(), static_cast<int32_t>(out.size()));
    return out;
}

// Runs a test once on the AES instructions and once on the lookup tables.
class CipherPath : public ::testing::TestWithParam<bool> {
protected:
    // GTEST_SKIP returns from SetUp, so the hardware path is never forced on when the processor
    // lacks AES. TearDown leaves the flag on for the tests that follow.
    void SetUp() override {
        if (GetParam() && !RijndaelHardwareAvailable())
            GTEST_SKIP() << "processor has no AES instructions";
        SetRijndaelHardwareEnabled(GetParam());
    }
    void TearDown() override { SetRijndaelHardwareEnabled(true); }
};

std::string PathName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Hardware" : "Table";
}

// The lengths cover empty, sub-block, one short and one past the first two block edges, a tail
// case (100 = six blocks plus 4), and 4064, exactly 254 blocks.
const size_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 100, 4064};

TEST_P(CipherPath, EncryptMatchesModelAndDecryptRestores) {
    // Covers a page-key string with its trailing zero byte and an ordinary password.
    for (const std::string& key : {PageKey(1), std::string("secret password")}) {
        const Reference ref(key);
        for (size_t len : kLengths) {
            SCOPED_TRACE("length " + std::to_string(len));
            const Bytes plain = Pattern(len, static_cast<uint32_t>(len) + 7);
            const Bytes ciphertext = Encrypt(key, plain);
            EXPECT_EQ(ciphertext, ref.Encrypt(plain));
            EXPECT_EQ(Decrypt(key, ciphertext), plain);
        }
    }
}

// A 32-byte key gives 14 rounds, and the 240 compared bytes are the 15 round keys of 16 bytes
// those rounds use. Right after construction the chain equals the IV, and the flags show both a
// string-derived key and initialisation.
TEST_P(CipherPath, KeyStringGivesDigestKeyAndIvOfAllOnesEncrypted) {
    const std::string key = PageKey(2);
    const Reference ref(key);
    TCipher_Rijndael cipher(key);
    EXPECT_EQ(cipher.RoundCount(), 14);
    EXPECT_EQ(0, std::memcmp(cipher.EncryptionRoundKeys(), ref.EncryptionRoundKeys(), 240));
    EXPECT_EQ(0, std::memcmp(cipher.InitVector(), ref.InitVector(), 16));
    EXPECT_EQ(0, std::memcmp(cipher.Chain(), ref.InitVector(), 16));
    EXPECT_EQ(cipher.StateFlags(),
              TCipher_Rijndael::sfKeyFromString | TCipher_Rijndael::sfInitialized);
}

// A buffer shorter than a block is only XORed with E(IV).
TEST_P(CipherPath, ShortBufferIsXoredWithEncryptedIv) {
    // The probe computes E(IV) by encrypting a copy of the IV. A 7-byte buffer is all tail, so
    // each ciphertext byte must be the plaintext byte XOR the matching pad byte.
    const std::string key = "short";
    TCipher_Rijndael probe(key);
    uint8_t pad[16];
    std::memcpy(pad, probe.InitVector(), 16);
    probe.EncryptBlock(pad);

    const Bytes plain = {1, 2, 3, 4, 5, 6, 7};
    const Bytes ciphertext = Encrypt(key, plain);
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(ciphertext[i], plain[i] ^ pad[i]) << i;
}

TEST_P(CipherPath, EqualPlaintextsGiveEqualCiphertexts) {
    // There is no random IV or nonce, so the same key and data always give the same output. Keys
    // differing only in case must not.
    const Bytes plain = Pattern(100, 3);
    EXPECT_EQ(Encrypt("k", plain), Encrypt("k", plain));
    EXPECT_NE(Encrypt("k", plain), Encrypt("K", plain));
}

// One changed plaintext byte changes its block, every following block and
// every tail byte, and nothing before it.
TEST_P(CipherPath, ChangedByteAffectsItsBlockAndAllFollowing) {
    // The positions are: 0 in block 0, 20 in block 1, 47 as the last byte of block 2, 95 as the
    // last byte of the last full block, and 97 in the tail. For 47, firstBlock is 32, so bytes
    // 0..31 must match.
    const Bytes plain = Pattern(100, 4);  // six blocks and a 4-byte tail
    const Bytes base = Encrypt("key", plain);
    for (size_t pos : {0u, 20u, 47u, 95u, 97u}) {
        SCOPED_TRACE("changed byte " + std::to_string(pos));
        Bytes changed = plain;
        changed[pos] ^= 0x01;
        const Bytes c = Encrypt("key", changed);
        const size_t firstBlock = pos / 16 * 16;
        for (size_t i = 0; i < firstBlock; ++i) ASSERT_EQ(c[i], base[i]) << i;
        for (size_t b = firstBlock; b < 96; b += 16)
            EXPECT_NE(0, std::memcmp(&c[b], &base[b], 16)) << "block at " << b;
        // A change inside a full block alters f, and with it E(f), so every tail byte differs. A
        // change in the tail (pos 97) leaves f untouched, so only that byte differs.
        if (pos < 96) {
            for (size_t i = 96; i < 100; ++i) EXPECT_NE(c[i], base[i]) << "tail byte " << i;
        } else {
            for (size_t i = 96; i < 100; ++i) EXPECT_EQ(c[i] != base[i], i == pos) << i;
        }
    }
}

TEST_P(CipherPath, OutOfPlaceEqualsInPlaceAndKeepsSource) {
    const std::string key = PageKey(5);
    for (size_t len : kLengths) {
        SCOPED_TRACE("length " + std::to_string(len));
        const Bytes plain = Pattern(len, 9);
        const int32_t n = static_cast<int32_t>(len);

        // dest is prefilled with 0xEE so any byte the cipher failed to write would show. source
        // must come back unchanged.
        Bytes source = plain, dest(len, 0xEE);
        TCipher_Rijndael(key).EncryptBuffer(source.data(), dest.data(), n);
        EXPECT_EQ(source, plain);
        EXPECT_EQ(dest, Encrypt(key, plain));

        Bytes back(len, 0xEE);
        const Bytes ciphertext = dest;
        TCipher_Rijndael(key).DecryptBuffer(dest.data(), back.data(), n);
        EXPECT_EQ(dest, ciphertext);
        EXPECT_EQ(back, plain);
    }
}

// The chain lives in the object, so 16 bytes then 48 bytes give the same result as one 64-byte
// call. ResetChain returns the chain to the IV, so a fresh run matches again.
TEST_P(CipherPath, ChainContinuesAcrossCallsAndResets) {
    const Bytes plain = Pattern(64, 6);
    const Bytes whole = Encrypt("chain", plain);

    Bytes pieces = plain;
    TCipher_Rijndael cipher("chain");
    cipher.EncryptBuffer(pieces.data(), pieces.data(), 16);
    cipher.EncryptBuffer(pieces.data() + 16, pieces.data() + 16, 48);
    EXPECT_EQ(pieces, whole);

    cipher.ResetChain();
    Bytes again = plain;
    cipher.EncryptBuffer(again.data(), again.data(), 64);
    EXPECT_EQ(again, whole);
}

// Bool() gives the parameters false and true, which PathName labels Table and Hardware.
INSTANTIATE_TEST_SUITE_P(BothPaths, CipherPath, ::testing::Bool(), PathName);

// Sizes of zero and below are no-ops in both directions: dest keeps its 0x5A fill and the chain
// still equals the IV.
TEST(Cipher, ZeroOrNegativeSizeWritesNothing) {
    TCipher_Rijndael cipher("key");
    Bytes src = Pattern(32, 1), dest(32, 0x5A);
    cipher.EncryptBuffer(src.data(), dest.data(), 0);
    cipher.EncryptBuffer(src.data(), dest.data(), -16);
    cipher.DecryptBuffer(src.data(), dest.data(), 0);
    cipher.DecryptBuffer(src.data(), dest.data(), -1);
    EXPECT_EQ(dest, Bytes(32, 0x5A));
    // The chain did not move either.
    EXPECT_EQ(0, std::memcmp(cipher.Chain(), cipher.InitVector(), 16));
}

// An empty key string leaves the cipher uninitialised. Both directions must throw ECipherException
// with code 3 and this exact message, without writing dest.
TEST(Cipher, EmptyKeyStringIsNotInitialised) {
    TCipher_Rijndael cipher("");
    EXPECT_FALSE(cipher.Initialized());
    Bytes src = Pattern(32, 2), dest(32, 0x11);
    for (bool decrypt : {false, true}) {
        try {
            if (decrypt)
                cipher.DecryptBuffer(src.data(), dest.data(), 32);
            else
                cipher.EncryptBuffer(src.data(), dest.data(), 32);
            ADD_FAILURE() << "no exception";
        } catch (const ECipherException& e) {
            EXPECT_EQ(e.ErrorCode(), 3);
            EXPECT_STREQ(e.what(),
                         "TCipher_Rijndael is not initialized call Init() or InitKey() before.");
        }
        EXPECT_EQ(dest, Bytes(32, 0x11));
    }
}

// The same failure can be caught as Exception, which shows that ECipherException derives from it.
TEST(Cipher, NotInitialisedErrorIsASystemException) {
    TCipher_Rijndael cipher("");
    uint8_t b[16] = {};
    EXPECT_THROW(cipher.EncryptBuffer(b, b, 16), Exception);
}

// After Wipe the flags are zero, the first 120 round-key words are zero, the IV reads all 0xFF,
// and encrypting throws again.
TEST(Cipher, WipeClearsKeyAndUninitialises) {
    TCipher_Rijndael cipher("key");
    cipher.Wipe();
    EXPECT_EQ(cipher.StateFlags(), 0u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(cipher.InitVector()[i], 0xFF);
    for (int i = 0; i < 120; ++i) EXPECT_EQ(cipher.EncryptionRoundKeys()[i], 0u);
    uint8_t b[16] = {};
    EXPECT_THROW(cipher.EncryptBuffer(b, b, 16), ECipherException);
}

// Init with raw key bytes skips hashing, so only sfInitialized is set. Without an IV it derives
// E(all 0xFF) under the given key. With an IV, both the IV and the chain take it directly while
// the round keys stay the same.
TEST(Cipher, RawKeyInitWithAndWithoutIv) {
    const Bytes key = Pattern(32, 3);
    TCipher_Rijndael derived("");
    derived.Init(key.data(), 32);
    EXPECT_EQ(derived.StateFlags(), TCipher_Rijndael::sfInitialized);
    uint8_t expectedIv[16];
    std::memset(expectedIv, 0xFF, 16);
    RijndaelEncryptBlockTable(derived.EncryptionRoundKeys(), 14, expectedIv, expectedIv);
    EXPECT_EQ(0, std::memcmp(derived.InitVector(), expectedIv, 16));

    const Bytes iv = Pattern(16, 4);
    TCipher_Rijndael given("");
    given.Init(key.data(), 32, iv.data());
    EXPECT_EQ(0, std::memcmp(given.InitVector(), iv.data(), 16));
    EXPECT_EQ(0, std::memcmp(given.Chain(), iv.data(), 16));
    EXPECT_EQ(0, std::memcmp(given.EncryptionRoundKeys(), derived.EncryptionRoundKeys(), 240));
}

// ---- Expanded-key cache ---------------------------------------------------------

class CipherKeyCache : public ::testing::Test {
protected:
    // The cache is enabled and emptied before each test so hit counts start from zero entries.
    // TearDown also restores the hardware flag, because Uncached toggles it.
    void SetUp() override {
        TCipher_Rijndael::SetKeyCacheEnabled(true);
        TCipher_Rijndael::ClearKeyCache();
    }
    void TearDown() override {
        TCipher_Rijndael::SetKeyCacheEnabled(true);
        SetRijndaelHardwareEnabled(true);
        TCipher_Rijndael::ClearKeyCache();
    }

    // The slow way: cache off, table-driven block function.
    static Bytes Uncached(const std::string& key, const Bytes& plain) {
        TCipher_Rijndael::SetKeyCacheEnabled(false);
        SetRijndaelHardwareEnabled(false);
        Bytes out = Encrypt(key, plain);
        SetRijndaelHardwareEnabled(true);
        TCipher_Rijndael::SetKeyCacheEnabled(true);
        return out;
    }
};

TEST_F(CipherKeyCache, HitGivesSameKeysAndOutputAsFreshComputation) {
    const std::string longKey(100, 'x');  // longer than a cache entry holds
    for (const std::string& key : {PageKey(7), std::string("pw"), longKey}) {
        const Bytes plain = Pattern(4064, 8);
        const Bytes expected = Uncached(key, plain);
        // fresh is built with the cache off to serve as the baseline. For cacheable keys, the
        // first loop round is a miss and the next two are hits. The full 480-byte schedule is
        // compared.
        TCipher_Rijndael::SetKeyCacheEnabled(false);
        TCipher_Rijndael fresh(key);
        TCipher_Rijndael::SetKeyCacheEnabled(true);

        for (int round = 0; round < 3; ++round) {  // miss, then hits
            TCipher_Rijndael cached(key);
            EXPECT_EQ(0, std::memcmp(cached.EncryptionRoundKeys(), fresh.EncryptionRoundKeys(), 480));
            EXPECT_EQ(0, std::memcmp(cached.InitVector(), fresh.InitVector(), 16));
            EXPECT_EQ(cached.StateFlags(), fresh.StateFlags());
            EXPECT_EQ(cached.RoundCount(), fresh.RoundCount());
            EXPECT_EQ(Encrypt(key, plain), expected);
            EXPECT_EQ(Decrypt(key, expected), plain);
        }
    }
}

TEST_F(CipherKeyCache, RepeatedKeyIsServedFromCacheButLongKeysAreNot) {
    // Three constructions with one key give one miss and two hits, so the count rises by 2. A key
    // one byte over KeyCacheMaxKeyLength is never cached, so two more constructions add no hits.
    const uint64_t before = TCipher_Rijndael::KeyCacheHits();
    { TCipher_Rijndael a(PageKey(1)); }
    { TCipher_Rijndael b(PageKey(1)); }
    { TCipher_Rijndael c(PageKey(1)); }
    EXPECT_EQ(TCipher_Rijndael::KeyCacheHits() - before, 2u);

    const std::string longKey(TCipher_Rijndael::KeyCacheMaxKeyLength + 1, 'L');
    { TCipher_Rijndael a(longKey); }
    { TCipher_Rijndael b(longKey); }
    EXPECT_EQ(TCipher_Rijndael::KeyCacheHits() - before, 2u);
}

TEST_F(CipherKeyCache, KeysDifferingOnlyInCaseStayApart) {
    const Bytes plain = Pattern(100, 10);
    const Bytes lower = Uncached("password", plain);
    const Bytes upper = Uncached("Password", plain);
    ASSERT_NE(lower, upper);
    // Repeating lets the later passes come from the cache, which must still tell the two spellings
    // apart.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Encrypt("password", plain), lower);
        EXPECT_EQ(Encrypt("Password", plain), upper);
    }
}

// Embedded zero bytes count: keys must match in every byte and in length.
TEST_F(CipherKeyCache, KeysDifferingOnlyAfterAZeroOrInLengthStayApart) {
    const Bytes plain = Pattern(48, 11);
    // The explicit lengths keep the bytes after the zero. a and b share "abc\0", and c is that
    // prefix alone.
    const std::string a("abc\0x", 5), b("abc\0y", 5), c("abc\0", 4);
    const Bytes ea = Uncached(a, plain), eb = Uncached(b, plain), ec = Uncached(c, plain);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Encrypt(a, plain), ea);
        EXPECT_EQ(Encrypt(b, plain), eb);
        EXPECT_EQ(Encrypt(c, plain), ec);
    }
}

TEST_F(CipherKeyCache, LeastRecentlyUsedEntryIsEvicted) {
    // With n+1 keys, n misses fill the cache. Hitting key0 makes key1 the oldest entry, so key n
    // evicts key1. key0 then still hits and key1 misses. This relies on SetUp having emptied the
    // cache.
    const int n = TCipher_Rijndael::KeyCacheEntries;
    std::vector<std::string> keys;
    for (int i = 0; i <= n; ++i) keys.push_back("key" + std::to_string(i));
    auto hitsFor = [](const std::string& key) {
        const uint64_t before = TCipher_Rijndael::KeyCacheHits();
        TCipher_Rijndael cipher(key);
        return TCipher_Rijndael::KeyCacheHits() - before;
    };
    for (int i = 0; i < n; ++i) EXPECT_EQ(hitsFor(keys[i]), 0u);
    EXPECT_EQ(hitsFor(keys[0]), 1u);  // key0 is now the most recently used
    EXPECT_EQ(hitsFor(keys[n]), 0u);  // evicts key1
    EXPECT_EQ(hitsFor(keys[0]), 1u);
    EXPECT_EQ(hitsFor(keys[1]), 0u);

    // Results stay right whatever is evicted.
    const Bytes plain = Pattern(40, 12);
    // Three passes of n+1 keys through n entries keep evicting, and every result must still match
    // the model.
    for (int pass = 0; pass < 3; ++pass)
        for (const std::string& k : keys) EXPECT_EQ(Encrypt(k, plain), Reference(k).Encrypt(plain));
}

TEST_F(CipherKeyCache, ThreadsEncryptConcurrently) {
    std::vector<std::string> keys;
    for (int i = 0; i < 6; ++i) keys.push_back(PageKey(100 + i));
    const Bytes plain = Pattern(4064, 13);
    std::vector<Bytes> expected;
    // Expected values come from the model, which never touches the cache.
    for (const auto& k : keys) expected.push_back(Reference(k).Encrypt(plain));

    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The stride is t+1, so the four threads walk the six keys in different orders and
                // contend for the same entries.
                const size_t k = static_cast<size_t>(i * (t + 1)) % keys.size();
                Bytes buf = plain;
                TCipher_Rijndael(keys[k]).EncryptBuffer(buf.data(), buf.data(), 4064);
                // Each thread counts into its own slot, so the vector is never written by two
                // threads at once.
                if (buf != expected[k]) ++failures[t];
                TCipher_Rijndael(keys[k]).DecryptBuffer(buf.data(), buf.data(), 4064);
                if (buf != plain) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace qd
