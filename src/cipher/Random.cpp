/*
 * Produces key bytes by reading the operating system's getrandom source and XORing in the output
 * of a byte-wise shift-register generator. ClockSeed folds the time of day and the monotonic
 * counter into 32 bits. RandomSeedText draws characters from one shared mt19937 while holding a
 * mutex. TRandom_LFSR picks a register size from the table and builds a 256-entry product table
 * from that row's tap. Its Reseed always ends by passing all 256 bytes of the register through
 * MixBuffer, and FillRandom then steps cyclically through the register. RandomKeyBytes runs these
 * steps in order: system bytes, seed text, generator seeded from the text and then the clock,
 * fill, XOR and wipe.
 */
#include "cipher/Random.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string.h>  // explicit_bzero

#include "platform/Exception.h"

namespace qd {

namespace {

// One table row: the register length in bits and the tap byte that SetRegisterSize bit-reverses to
// build the feedback products.
struct TRegisterRow {
    int32_t Bits;
    uint8_t Tap;
};

// Register sizes and feedback taps, in increasing size.
constexpr TRegisterRow kRegisterTable[34] = {
    {32, 0xF5},   {40, 0x9C},   {48, 0xED},   {56, 0xA9},   {64, 0xD8},   {72, 0xFA},
    {80, 0xF5},   {96, 0xBB},   {120, 0xE7},  {128, 0xE1},  {144, 0xA9},  {152, 0xB2},
    {160, 0xB4},  {176, 0xBD},  {200, 0xB4},  {216, 0xD1},  {304, 0xFC},  {320, 0xD8},
    {336, 0xC9},  {352, 0xBD},  {400, 0xB4},  {408, 0xFA},  {440, 0xD8},  {480, 0xBB},
    {488, 0xD8},  {504, 0xFA},  {536, 0x95},  {672, 0xF6},  {712, 0x9C},  {728, 0xB8},
    {824, 0xFC},  {1128, 0xD1}, {1232, 0xF3}, {2032, 0xA3}};
// Fallback row for requests smaller than every row: a request of 16 bits finds no row of at most
// 16 and so gets 128.
constexpr int kDefaultRow = 9;  // 128 bits
static_assert(kRegisterTable[kDefaultRow].Bits == 128);

// Mirrors the bit order, e.g. 0x01 becomes 0x80 and 0x03 becomes 0xC0.
constexpr uint8_t ReverseBits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) r = static_cast<uint8_t>(r | (0x80u >> i));
    return r;
}

// The process-wide general-purpose generator behind RandomSeedText.
std::mutex gSeedTextMutex;
// The function-local static is seeded from the clock on the first call; RandomSeedText calls this
// only while holding gSeedTextMutex.
std::mt19937& SeedTextGenerator() {
    static std::mt19937 generator(ClockSeed());
    return generator;
}

}  // namespace

// Each state depends on every earlier byte. Because p[i] is below 256, the XOR touches only the
// low 8 bits. Example: state 0 and byte 0 give state 1 and store 0.
uint32_t MixBuffer(uint32_t state, void* buffer, int32_t length) {
    if (buffer == nullptr || length <= 0) return state;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    for (int32_t i = 0; i < length; ++i) {
        state ^= p[i];  // replaces the low byte by (low byte XOR data byte)
        state = state * 134775813u + 1u;
        p[i] = static_cast<uint8_t>(state >> 24);
    }
    return state;
}

uint32_t ClockSeed() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Reducing modulo 86400 keeps the millisecond count at most 86,399,999, which fits in 32 bits.
    const uint64_t secondOfDay = static_cast<uint64_t>(now.tv_sec) % 86400u;
    const uint32_t msOfDay =
        static_cast<uint32_t>(secondOfDay * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);

    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const uint64_t counter =
        static_cast<uint64_t>(mono.tv_sec) * 1000000000u + static_cast<uint64_t>(mono.tv_nsec);
    // XORing both halves of the nanosecond counter lets its high bits affect the seed too.
    return msOfDay ^ static_cast<uint32_t>(counter) ^ static_cast<uint32_t>(counter >> 32);
}

std::string RandomSeedText(int32_t count) {
    std::string text;
    if (count <= 0) return text;
    text.reserve(static_cast<size_t>(count));
    // draw % 255 lies in 0..254, so adding 1 gives 1..255 and no character is zero.
    std::uniform_int_distribution<uint32_t> draw(0, 0x7FFFFFFEu);  // 0 .. 2^31 - 2
    // The lock is held for the whole loop, so one call takes consecutive draws from the shared
    // generator.
    std::lock_guard<std::mutex> lock(gSeedTextMutex);
    std::mt19937& generator = SeedTextGenerator();
    for (int32_t i = 0; i < count; ++i)
        text.push_back(static_cast<char>(1 + draw(generator) % 255));
    return text;
}

// ---- TRandom_LFSR ---------------------------------------------------------------

TRandom_LFSR::TRandom_LFSR(const std::string& seedText, int32_t registerBits,
                           bool seedFromClock)
    : FSeedText(seedText) {
    // FRegisterBits starts at -1, so this first call always builds the product table and clears
    // the register. A registerBits of 0 or less then keeps that cleared-and-mixed register at 128
    // bits.
    SetRegisterSize(registerBits);
    if (registerBits > 0) {
        // A clock reseed mixes into the register that SetRegisterSize has just reset.
        if (seedFromClock)
            Reseed(nullptr, -1);
        else
            Reseed(FSeedText.data(), static_cast<int32_t>(FSeedText.size()));
    }
}

TRandom_LFSR::~TRandom_LFSR() {
    // This overwrites the register with a pattern that does not depend on its earlier contents,
    // then wipes the stored seed text.
    Reseed(nullptr, 0);
    explicit_bzero(FSeedText.data(), FSeedText.size());
}

void TRandom_LFSR::SetRegisterSize(int32_t bits) {
    if (bits <= 0) bits = 128;
    // The check compares the request against the table size. A request of 130 while at 128 still
    // rebuilds and reseeds, even though it selects the same row.
    if (bits == FRegisterBits) return;

    int row = kDefaultRow;
    // The search runs from the largest row down, so the first row with at most 'bits' bits is the
    // largest that fits.
    for (int i = static_cast<int>(std::size(kRegisterTable)) - 1; i >= 0; --i) {
        if (kRegisterTable[i].Bits <= bits) {
            row = i;
            break;
        }
    }
    FRegisterBits = kRegisterTable[row].Bits;
    // Register length in bytes minus one: 128 bits gives 15, and 2032 bits gives 253 (254 bytes,
    // within RegisterCapacity).
    FLastIndex = FRegisterBits / 8 - 1;

    // Feedback products: carry-less product of i and the bit-reversed tap.
    const uint8_t r = ReverseBits(kRegisterTable[row].Tap);
    // Carry-less product of i and r, up to 15 bits. FillRandom puts the low byte back at the
    // current position and XORs the high byte into the byte before it. For i = 1 the product is r;
    // for i = 2 it is r shifted left by one.
    for (int i = 0; i < 256; ++i) {
        uint16_t product = 0;
        for (int bit = 7; bit >= 0; --bit) {
            product = static_cast<uint16_t>(product << 1);
            if (i & (1 << bit)) product ^= r;
        }
        FProductTable[i] = product;
    }
    // A new size changes the register length, so the register is cleared and the position reset.
    Reseed(nullptr, 0);
}

void TRandom_LFSR::Reseed(const void* data, int32_t length) {
    FPosition = 0;
    if (length > 0 && data != nullptr) {
        // Clearing first makes the result depend only on the data. Longer data wraps around: 20
        // bytes into a 16-byte register add bytes 16..19 onto positions 0..3, modulo 256.
        std::memset(FRegister, 0, sizeof(FRegister));
        const uint8_t* p = static_cast<const uint8_t*>(data);
        const int32_t n = FRegisterBits / 8;
        for (int32_t i = 0; i < length; ++i)
            FRegister[i % n] = static_cast<uint8_t>(FRegister[i % n] + p[i]);
    } else if (length < 0) {
        // The current register is kept, and all 256 bytes are mixed, including any beyond the
        // register length. The output count enters the seed, so two clock reseeds with equal
        // ClockSeed values differ once output has been drawn.
        MixBuffer(ClockSeed() + static_cast<uint32_t>(FOutputCount) + 1u, FRegister,
                  RegisterCapacity);
    } else {
        std::memset(FRegister, 0, sizeof(FRegister));
    }
    // The final mix covers the full capacity whatever the register length is.
    MixBuffer(FSeedConstant, FRegister, RegisterCapacity);
}

void TRandom_LFSR::FillRandom(void* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0) return;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const int32_t n = FLastIndex + 1;
    int32_t p = FPosition;
    // Output is written from the end backwards: with size 3 the first byte produced lands in
    // out[2].
    for (int32_t i = size - 1; i >= 0; --i) {
        const uint8_t a = FRegister[p];
        out[i] = a;
        const uint16_t t = FProductTable[a];
        FRegister[p] = static_cast<uint8_t>(t);
        // The previous byte is the feedback target; at position 0 it wraps to the last byte, n -
        // 1.
        FRegister[p == 0 ? n - 1 : p - 1] ^= static_cast<uint8_t>(t >> 8);
        p = p + 1 == n ? 0 : p + 1;
    }
    FPosition = p;
    FOutputCount += size;
}

// ---- RandomKeyBytes ---------------------------------------------------------------

void RandomKeyBytes(void* dest, int32_t count) {
    if (dest == nullptr || count <= 0) return;
    uint8_t* out = static_cast<uint8_t*>(dest);
    const size_t total = static_cast<size_t>(count);

    size_t done = 0;
    while (done < total) {
        // getrandom may return fewer bytes than requested, so the loop continues until all 'total'
        // bytes are filled.
        const ssize_t n = getrandom(out + done, total - done, 0);
        if (n < 0) {
            // Interrupted calls are retried. Any other error wipes all of dest, including bytes
            // already filled, before throwing.
            if (errno == EINTR) continue;
            const int err = errno;
            explicit_bzero(out, total);
            throw EOSError(std::string("RandomKeyBytes - getrandom failed: ") + std::strerror(err),
                           err);
        }
        done += static_cast<size_t>(n);
    }

    // The shift-register generator, seeded from the seed text and the clock,
    // is mixed in; on its own it would not be an acceptable key source.
    std::unique_ptr<uint8_t[]> mix(new uint8_t[total]);
    {
        // The generator keeps its own copy of the seed in FSeedText, so the local string is wiped
        // at once.
        std::string seed = RandomSeedText(100);
        // 2032 bits is the largest table row, a register of 254 bytes.
        TRandom_LFSR generator(seed, 2032, false);
        explicit_bzero(seed.data(), seed.size());
        // The constructor seeded from the text only (seedFromClock false), so the clock is mixed
        // in on top here.
        generator.Reseed(nullptr, -1);
        generator.FillRandom(mix.get(), count);
    }
    // The generator's scope has ended, so its destructor has already overwritten its register and
    // seed text.
    for (size_t i = 0; i < total; ++i) out[i] ^= mix[i];
    explicit_bzero(mix.get(), total);
}

}  // namespace qd
