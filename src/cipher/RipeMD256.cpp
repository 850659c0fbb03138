/*
 * Computes RIPEMD-256 in the usual MD4-family way: Reset loads the initial chaining words, Update
 * gathers input into 64-byte blocks and compresses each full one, and Finish pads the tail,
 * appends the bit count and compresses the last block or two. The eight chaining words in FDigest
 * are both the running state and the final digest. Compress runs two parallel lines of four rounds
 * each over one block and adds both results into that state. The object must be Reset (the
 * constructor does this) before Update, and Finish must come last.
 */
#include "cipher/RipeMD256.h"

#include <bit>
#include <cstring>
#include <utility>

#include <string.h>  // explicit_bzero

namespace qd {

namespace {

// Compress loads message words with a plain memcpy, and Finish stores the bit count the same way;
// both match the little-endian layout only on such a machine.
static_assert(std::endian::native == std::endian::little,
              "the digest and key layout assume a little-endian machine");

// Message word order and rotation amounts of the left and right lines, four
// rounds of sixteen steps each.
constexpr uint8_t kWordL[64] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    7, 4, 13, 1,  10, 6,  15, 3,  12, 0,  9,  5,  2,  14, 11, 8,
    3, 10, 14, 4, 9,  15, 8,  1,  2,  7,  0,  6,  13, 11, 5,  12,
    1, 9, 11, 10, 0,  8,  12, 4,  13, 3,  7,  15, 14, 5,  6,  2};
constexpr uint8_t kWordR[64] = {
    5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
    6,  11, 3,  7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
    15, 5,  1,  3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
    8,  6,  4,  1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14};
constexpr uint8_t kShiftL[64] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
    7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
    11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
    11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12};
constexpr uint8_t kShiftR[64] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
    9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
    9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
    15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
constexpr uint32_t kConstL[4] = {0x00000000u, 0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu};
constexpr uint32_t kConstR[4] = {0x50A28BE6u, 0x5C4DD124u, 0x6D703EF3u, 0x00000000u};

// Picks the Boolean function for a round. The left line calls it with round 0..3 and the right
// line with 3 - round, so the two lines use the same four functions in opposite order.
inline uint32_t F(int round, uint32_t x, uint32_t y, uint32_t z) {
    switch (round) {
        case 0: return x ^ y ^ z;
        case 1: return (x & y) | (~x & z);
        case 2: return (x | ~y) ^ z;
        default: return (x & z) | (y & ~z);
    }
}

}  // namespace

// explicit_bzero is used because a plain memset of an object that is about to die may be dropped
// by the compiler; key-derived state would then stay in memory.
THash_RipeMD256::~THash_RipeMD256() {
    explicit_bzero(FDigest, sizeof(FDigest));
    explicit_bzero(FBuffer, sizeof(FBuffer));
    explicit_bzero(&FCount, sizeof(FCount));
}

void THash_RipeMD256::Reset() {
    FDigest[0] = 0x67452301u;
    FDigest[1] = 0xEFCDAB89u;
    FDigest[2] = 0x98BADCFEu;
    FDigest[3] = 0x10325476u;
    FDigest[4] = 0x76543210u;
    FDigest[5] = 0xFEDCBA98u;
    FDigest[6] = 0x89ABCDEFu;
    FDigest[7] = 0x01234567u;
    // The buffer is cleared too, so nothing from an earlier message can leak into padding.
    std::memset(FBuffer, 0, sizeof(FBuffer));
    FCount = 0;
}

void THash_RipeMD256::Compress(const uint8_t* block) {
    uint32_t x[16];
    // Because of the little-endian check above, a byte copy yields the sixteen message words
    // directly.
    std::memcpy(x, block, sizeof(x));

    uint32_t a = FDigest[0], b = FDigest[1], c = FDigest[2], d = FDigest[3];
    uint32_t aa = FDigest[4], bb = FDigest[5], cc = FDigest[6], dd = FDigest[7];

    // Each step updates the left registers (a..d) and the right registers (aa..dd) side by side; j
    // indexes the word and rotation tables for both lines.
    for (int round = 0; round < 4; ++round) {
        for (int step = 0; step < 16; ++step) {
            const int j = round * 16 + step;
            uint32_t t = std::rotl(a + F(round, b, c, d) + x[kWordL[j]] + kConstL[round],
                                   kShiftL[j]);
            a = d; d = c; c = b; b = t;
            t = std::rotl(aa + F(3 - round, bb, cc, dd) + x[kWordR[j]] + kConstR[round],
                          kShiftR[j]);
            aa = dd; dd = cc; cc = bb; bb = t;
        }
        // After each round the lines trade one register: A, then B, C, D.
        switch (round) {
            case 0: std::swap(a, aa); break;
            case 1: std::swap(b, bb); break;
            case 2: std::swap(c, cc); break;
            default: std::swap(d, dd); break;
        }
    }

    // Each line's result is added into its own half of the state, not into the other line's half.
    FDigest[0] += a;  FDigest[1] += b;  FDigest[2] += c;  FDigest[3] += d;
    FDigest[4] += aa; FDigest[5] += bb; FDigest[6] += cc; FDigest[7] += dd;
    // Clears the stack copy of the message words.
    explicit_bzero(x, sizeof(x));
}

void THash_RipeMD256::Update(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Bytes already waiting in FBuffer. Example: with FCount 60 and size 10, take is 4, the buffer
    // fills and is compressed, and the remaining 6 bytes go to the start of FBuffer; FCount
    // becomes 70, and 70 % 64 = 6 matches.
    size_t used = FCount % BlockSize;
    FCount += static_cast<uint32_t>(size);
    if (used != 0) {
        size_t take = BlockSize - used;
        if (take > size) take = size;
        std::memcpy(FBuffer + used, p, take);
        p += take;
        size -= take;
        // Input too short to fill the pending block: nothing is compressed yet.
        if (used + take < static_cast<size_t>(BlockSize)) return;
        Compress(FBuffer);
    }
    // Full blocks are compressed straight from the caller's data, with no copy.
    while (size >= static_cast<size_t>(BlockSize)) {
        Compress(p);
        p += BlockSize;
        size -= BlockSize;
    }
    if (size != 0) std::memcpy(FBuffer, p, size);
}

void THash_RipeMD256::Finish() {
    size_t used = FCount % BlockSize;
    // There is always room for the 0x80 byte, since a full buffer is compressed at once and used
    // is at most 63.
    FBuffer[used++] = 0x80;
    // The last 8 bytes hold the bit count. Example: used 55 becomes 56 and fits. Used 56 becomes
    // 57, so the rest of the block is zeroed and compressed, and a second block of 56 zero bytes
    // plus the count follows.
    if (used > static_cast<size_t>(BlockSize) - 8) {
        std::memset(FBuffer + used, 0, BlockSize - used);
        Compress(FBuffer);
        used = 0;
    }
    std::memset(FBuffer + used, 0, BlockSize - 8 - used);
    // Bit count: the 32-bit byte count times eight in the low word, 0 above.
    const uint32_t bitsLow = FCount << 3;
    const uint32_t bitsHigh = 0;
    std::memcpy(FBuffer + BlockSize - 8, &bitsLow, 4);
    std::memcpy(FBuffer + BlockSize - 4, &bitsHigh, 4);
    Compress(FBuffer);
    // The digest stays in FDigest; only the padded block is wiped.
    explicit_bzero(FBuffer, sizeof(FBuffer));
}

}  // namespace qd
