/*
 * Implements Rijndael with 128-bit blocks. The S-box, its inverse and four encryption and four
 * decryption round tables are computed at compile time from GF(2^8) arithmetic. RijndaelExpandKey
 * fills the encryption schedule and derives the decryption schedule from it. The table-driven
 * block and chaining functions read those schedules, in the same word layout the AES-instruction
 * code loads. Hardware availability is probed once, and a relaxed atomic flag lets callers force
 * the table code.
 */
#include "cipher/Rijndael.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <string.h>  // explicit_bzero

#include "cipher/RijndaelAesNi.h"

namespace qd {

namespace {

// Blocks are copied into words with memcpy, so byte 0 must land in the low byte (B0) of each word.
static_assert(std::endian::native == std::endian::little,
              "blocks and round keys are read as little-endian words");

// ---- Tables, computed at compile time from the field arithmetic ----------

constexpr uint8_t XTime(uint8_t a) {
    // Multiplication by x modulo x^8+x^4+x^3+x+1: 0x57 gives 0xAE, and 0x80 gives 0x1B.
    return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0x00));
}

// Shift-and-add multiplication: for each set bit of b, the current multiple of a is XORed in.
// Example: Mul(0x57, 0x13) is 0xFE.
constexpr uint8_t Mul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    while (b != 0) {
        if (b & 1) p ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return p;
}

// Multiplicative inverse in GF(2^8) as a^254; 0 maps to 0.
constexpr uint8_t Inverse(uint8_t a) {
    // Square-and-multiply over the bits of 254. For nonzero a, a^255 is 1, so a^254 is the
    // inverse.
    uint8_t result = 1;
    uint8_t base = a;
    for (int e = 254; e != 0; e >>= 1) {
        if (e & 1) result = Mul(result, base);
        base = Mul(base, base);
    }
    return a == 0 ? 0 : result;
}

// Called only with n from 1 to 4.
constexpr uint8_t Rotl8(uint8_t x, int n) {
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// S and SI are inverse permutations. Te[k] and Td[k] combine the substitution with MixColumns or
// InvMixColumns for the byte in row k.
struct TTables {
    uint8_t S[256]{};
    uint8_t SI[256]{};
    uint32_t Te[4][256]{};
    uint32_t Td[4][256]{};
};

// b0 goes in the low byte, matching the little-endian memory order of a column.
constexpr uint32_t Word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return uint32_t(b0) | uint32_t(b1) << 8 | uint32_t(b2) << 16 | uint32_t(b3) << 24;
}

constexpr TTables MakeTables() {
    TTables t;
    for (int i = 0; i < 256; ++i) {
        uint8_t inv = Inverse(static_cast<uint8_t>(i));
        // Affine transform of the inverse: the inverse XOR four rotations of it, XOR 0x63.
        uint8_t s = static_cast<uint8_t>(inv ^ Rotl8(inv, 1) ^ Rotl8(inv, 2) ^ Rotl8(inv, 3) ^
                                         Rotl8(inv, 4) ^ 0x63);
        t.S[i] = s;
        // SI is filled in the same pass as the inverse permutation of S.
        t.SI[s] = static_cast<uint8_t>(i);
    }
    for (int i = 0; i < 256; ++i) {
        // Column (s, 0, 0, 0) through MixColumns, and (si, 0, 0, 0) through
        // InvMixColumns; the other three tables are byte rotations of these.
        const uint8_t s = t.S[i];
        const uint8_t si = t.SI[i];
        // The column (2s, s, s, 3s) in row order.
        const uint32_t e = Word(Mul(s, 2), s, s, Mul(s, 3));
        const uint32_t d = Word(Mul(si, 14), Mul(si, 9), Mul(si, 13), Mul(si, 11));
        for (int k = 0; k < 4; ++k) {
            // Rotating left by 8k moves each byte down k rows, so Te[k] serves a byte taken from
            // row k.
            t.Te[k][i] = std::rotl(e, 8 * k);
            t.Td[k][i] = std::rotl(d, 8 * k);
        }
    }
    return t;
}

alignas(64) constexpr TTables kTables = MakeTables();

// These check the compile-time tables against known S-box entries.
static_assert(kTables.S[0x00] == 0x63 && kTables.S[0x53] == 0xED && kTables.S[0xFF] == 0x16);
static_assert(kTables.SI[0x63] == 0x00 && kTables.SI[0x16] == 0xFF);

constexpr const uint8_t* S = kTables.S;
constexpr const uint8_t* SI = kTables.SI;
constexpr const uint32_t* Te0 = kTables.Te[0];
constexpr const uint32_t* Te1 = kTables.Te[1];
constexpr const uint32_t* Te2 = kTables.Te[2];
constexpr const uint32_t* Te3 = kTables.Te[3];
constexpr const uint32_t* Td0 = kTables.Td[0];
constexpr const uint32_t* Td1 = kTables.Td[1];
constexpr const uint32_t* Td2 = kTables.Td[2];
constexpr const uint32_t* Td3 = kTables.Td[3];

inline uint32_t B0(uint32_t w) { return w & 0xFF; }
inline uint32_t B1(uint32_t w) { return (w >> 8) & 0xFF; }
inline uint32_t B2(uint32_t w) { return (w >> 16) & 0xFF; }
inline uint32_t B3(uint32_t w) { return w >> 24; }

inline uint32_t SubWord(uint32_t w) {
    return Word(S[B0(w)], S[B1(w)], S[B2(w)], S[B3(w)]);
}

// RotWord on a little-endian word: bytes (a0 a1 a2 a3) become (a1 a2 a3 a0).
inline uint32_t RotWord(uint32_t w) { return std::rotr(w, 8); }

inline uint32_t InvMixColumn(uint32_t w) {
    // Td0..Td3 apply InvSubBytes first, so feed them S[x] to get plain
    // InvMixColumns of the column.
    return Td0[S[B0(w)]] ^ Td1[S[B1(w)]] ^ Td2[S[B2(w)]] ^ Td3[S[B3(w)]];
}

// ---- Block functions ------------------------------------------------------

inline void EncryptWords(const uint32_t* rk, int rounds, uint32_t s[4]) {
    // Initial AddRoundKey, then rounds - 1 full table rounds, then a last round that uses only S,
    // with no MixColumns.
    uint32_t s0 = s[0] ^ rk[0], s1 = s[1] ^ rk[1], s2 = s[2] ^ rk[2], s3 = s[3] ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // Row j of each output column is read from the column j places further on, which performs
        // ShiftRows within the lookups.
        const uint32_t t0 = Te0[B0(s0)] ^ Te1[B1(s1)] ^ Te2[B2(s2)] ^ Te3[B3(s3)] ^ rk[0];
        const uint32_t t1 = Te0[B0(s1)] ^ Te1[B1(s2)] ^ Te2[B2(s3)] ^ Te3[B3(s0)] ^ rk[1];
        const uint32_t t2 = Te0[B0(s2)] ^ Te1[B1(s3)] ^ Te2[B2(s0)] ^ Te3[B3(s1)] ^ rk[2];
        const uint32_t t3 = Te0[B0(s3)] ^ Te1[B1(s0)] ^ Te2[B2(s1)] ^ Te3[B3(s2)] ^ rk[3];
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 4;
    s[0] = Word(S[B0(s0)], S[B1(s1)], S[B2(s2)], S[B3(s3)]) ^ rk[0];
    s[1] = Word(S[B0(s1)], S[B1(s2)], S[B2(s3)], S[B3(s0)]) ^ rk[1];
    s[2] = Word(S[B0(s2)], S[B1(s3)], S[B2(s0)], S[B3(s1)]) ^ rk[2];
    s[3] = Word(S[B0(s3)], S[B1(s0)], S[B2(s1)], S[B3(s2)]) ^ rk[3];
}

inline void DecryptWords(const uint32_t* rk, int rounds, uint32_t s[4]) {
    uint32_t s0 = s[0] ^ rk[0], s1 = s[1] ^ rk[1], s2 = s[2] ^ rk[2], s3 = s[3] ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // The inverse cipher reads row j from the column j places back (s3 for row 1 of t0), which
        // is InvShiftRows.
        const uint32_t t0 = Td0[B0(s0)] ^ Td1[B1(s3)] ^ Td2[B2(s2)] ^ Td3[B3(s1)] ^ rk[0];
        const uint32_t t1 = Td0[B0(s1)] ^ Td1[B1(s0)] ^ Td2[B2(s3)] ^ Td3[B3(s2)] ^ rk[1];
        const uint32_t t2 = Td0[B0(s2)] ^ Td1[B1(s1)] ^ Td2[B2(s0)] ^ Td3[B3(s3)] ^ rk[2];
        const uint32_t t3 = Td0[B0(s3)] ^ Td1[B1(s2)] ^ Td2[B2(s1)] ^ Td3[B3(s0)] ^ rk[3];
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 4;
    // The final round uses only SI, with no InvMixColumns.
    s[0] = Word(SI[B0(s0)], SI[B1(s3)], SI[B2(s2)], SI[B3(s1)]) ^ rk[0];
    s[1] = Word(SI[B0(s1)], SI[B1(s0)], SI[B2(s3)], SI[B3(s2)]) ^ rk[1];
    s[2] = Word(SI[B0(s2)], SI[B1(s1)], SI[B2(s0)], SI[B3(s3)]) ^ rk[2];
    s[3] = Word(SI[B0(s3)], SI[B1(s2)], SI[B2(s1)], SI[B3(s0)]) ^ rk[3];
}

// Relaxed ordering: readers only need some recent value of the switch.
std::atomic<bool> gHardwareEnabled{true};

}  // namespace

// ---- Key expansion ----------------------------------------------------------

int RijndaelExpandKey(const void* key, int32_t keyLen, uint32_t enc[kRijndaelScheduleWords],
                      uint32_t dec[kRijndaelScheduleWords]) {
    // A null key counts as zero bytes long, and all 32 bytes of padding stay zero.
    if (keyLen < 0 || key == nullptr) keyLen = 0;
    if (keyLen > kRijndaelMaxKeySize) keyLen = kRijndaelMaxKeySize;
    // Key length 0..16 gives 10 rounds, 17..24 gives 12, and 25..32 gives 14. Example: 20 bytes
    // gives 12 rounds, nk 6 and 52 words.
    const int rounds = keyLen <= 16 ? 10 : (keyLen > 24 ? 14 : 12);
    const int nk = rounds - 6;  // key words: 4, 6 or 8
    const int total = (rounds + 1) * 4;

    uint32_t padded[8] = {};
    // A 20-byte key fills five words and leaves the sixth zero.
    if (keyLen > 0) std::memcpy(padded, key, static_cast<size_t>(keyLen));

    // All 60 words are cleared, so words past 'total' stay zero.
    std::memset(enc, 0, sizeof(uint32_t) * kRijndaelScheduleWords);
    std::memset(dec, 0, sizeof(uint32_t) * kRijndaelScheduleWords);
    std::memcpy(enc, padded, sizeof(uint32_t) * static_cast<size_t>(nk));

    uint8_t rcon = 0x01;
    if (nk < 8) {
        // 16- and 24-byte keys: the standard expansion.
        for (int i = nk; i < total; ++i) {
            uint32_t temp = enc[i - 1];
            if (i % nk == 0) {
                // rcon is XORed into the low byte (the word's first byte) and runs 01, 02, 04, ...
                // 80, 1B, 36.
                temp = SubWord(RotWord(temp)) ^ rcon;
                rcon = XTime(rcon);
            }
            enc[i] = enc[i - nk] ^ temp;
        }
    } else {
        // 32-byte keys: each block of eight words K0..K7 is made from a copy of
        // the previous block. Unlike the standard AES-256 schedule, K4 first
        // takes K3 in the running XOR and then SubWord(K3) on top, and K5..K7
        // are chained again afterwards.
        uint32_t k[8];
        std::memcpy(k, padded, sizeof(k));
        int n = 8;
        while (n < total) {
            k[0] ^= SubWord(RotWord(k[7])) ^ rcon;
            rcon = XTime(rcon);
            for (int i = 1; i < 8; ++i) k[i] ^= k[i - 1];
            k[4] ^= SubWord(k[3]);
            for (int i = 5; i < 8; ++i) k[i] ^= k[i - 1];
            // At most eight words are copied and copying stops at 'total'. For 60 words: 8 from
            // the key, then six full blocks and a seventh block of four words.
            for (int i = 0; i < 8 && n < total; ++i) enc[n++] = k[i];
        }
        // The working copy of the key words is wiped.
        explicit_bzero(k, sizeof(k));
    }

    // Equivalent inverse cipher: round keys in reverse order, InvMixColumns
    // on all but the outer two.
    for (int c = 0; c < 4; ++c) {
        // The first and last round keys swap places unchanged.
        dec[c] = enc[rounds * 4 + c];
        dec[rounds * 4 + c] = enc[c];
    }
    for (int r = 1; r < rounds; ++r) {
        // Decryption round r uses encryption round rounds - r, passed through InvMixColumns.
        for (int c = 0; c < 4; ++c) dec[r * 4 + c] = InvMixColumn(enc[(rounds - r) * 4 + c]);
    }

    // The zero-padded copy of the key is wiped before returning.
    explicit_bzero(padded, sizeof(padded));
    return rounds;
}

// ---- Table-driven block and chaining functions --------------------------------

void RijndaelEncryptBlockTable(const uint32_t* enc, int rounds, const uint8_t* in, uint8_t* out) {
    uint32_t s[4];
    // The block is copied into s before any write, which is why in and out may overlap.
    std::memcpy(s, in, 16);
    EncryptWords(enc, rounds, s);
    std::memcpy(out, s, 16);
}

void RijndaelDecryptBlockTable(const uint32_t* dec, int rounds, const uint8_t* in, uint8_t* out) {
    uint32_t s[4];
    std::memcpy(s, in, 16);
    DecryptWords(dec, rounds, s);
    std::memcpy(out, s, 16);
}

void RijndaelEncryptChainTable(const uint32_t* enc, int rounds, uint8_t* chain, uint8_t* buf,
                               size_t blocks) {
    uint32_t f[4], s[4];
    // f holds the feedback value through the loop; chain is written back only at the end.
    std::memcpy(f, chain, 16);
    for (size_t b = 0; b < blocks; ++b, buf += 16) {
        std::memcpy(s, buf, 16);
        for (int i = 0; i < 4; ++i) s[i] ^= f[i];
        EncryptWords(enc, rounds, s);
        std::memcpy(buf, s, 16);
        // F becomes F ^ C, using the ciphertext just stored.
        for (int i = 0; i < 4; ++i) f[i] ^= s[i];
    }
    std::memcpy(chain, f, 16);
    explicit_bzero(f, sizeof(f));
    explicit_bzero(s, sizeof(s));
}

void RijndaelDecryptChainTable(const uint32_t* dec, int rounds, uint8_t* chain, uint8_t* buf,
                               size_t blocks) {
    uint32_t f[4], c[4], s[4];
    std::memcpy(f, chain, 16);
    for (size_t b = 0; b < blocks; ++b, buf += 16) {
        std::memcpy(c, buf, 16);
        // The ciphertext is kept in c because buf is overwritten, and the feedback update needs
        // it.
        std::memcpy(s, c, 16);
        DecryptWords(dec, rounds, s);
        for (int i = 0; i < 4; ++i) {
            s[i] ^= f[i];
            f[i] ^= c[i];
        }
        std::memcpy(buf, s, 16);
    }
    // Writing F back lets the next call continue the same chain.
    std::memcpy(chain, f, 16);
    explicit_bzero(f, sizeof(f));
    explicit_bzero(c, sizeof(c));
    explicit_bzero(s, sizeof(s));
}

// ---- Hardware switch -----------------------------------------------------------

bool RijndaelHardwareAvailable() {
    // A function-local static, so the processor check runs once, even when first called from
    // several threads.
    static const bool available = RijndaelAesNiSupported();
    return available;
}

void SetRijndaelHardwareEnabled(bool enabled) {
    gHardwareEnabled.store(enabled, std::memory_order_relaxed);
}

bool RijndaelHardwareEnabled() { return gHardwareEnabled.load(std::memory_order_relaxed); }

// The AES instructions are used only when the switch is on and the processor supports them.
bool RijndaelUseHardware() { return RijndaelHardwareEnabled() && RijndaelHardwareAvailable(); }

}  // namespace qd
