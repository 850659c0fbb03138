/*
 * Tests the byte mixer, the clock seed, random seed text, the shift-register generator
 * TRandom_LFSR and RandomKeyBytes. MixBuffer and the generator are checked byte for byte.
 * SeededRegister rebuilds the register expected after seeding, and ModelSteps rebuilds the bytes
 * expected from stepping; both are compared with what the generator's accessors report. The models
 * must run on a snapshot taken before FillRandom, because FillRandom advances the real register.
 * Clock and key output can only be checked for change, length and byte range.
 */
#include "cipher/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace qd {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- MixBuffer ------------------------------------------------------------------

TEST(MixBuffer, ZeroBufferFromStateZero) {
    // state: 0 -> 1 -> 0x08088406 -> ...; each byte is the top byte of state.
    uint8_t buf[4] = {};
    // The returned value is the state after the last byte; its top byte 0x33 is also the last byte
    // written.
    EXPECT_EQ(MixBuffer(0, buf, 4), 0x33DC589Cu);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x00, 0x08, 0xDC, 0x33}));
}

TEST(MixBuffer, DataBytesEnterTheLowByteOfTheState) {
    uint8_t buf[3] = {'a', 'b', 'c'};
    // Same relation with data mixed in: the last written byte 0x24 is the top byte of the returned
    // state 0x24132EA7.
    EXPECT_EQ(MixBuffer(0x12345678, buf, 3), 0x24132EA7u);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0xD0, 0x95, 0x24}));
}

TEST(MixBuffer, NullOrNonPositiveLengthLeavesEverythingAlone) {
    uint8_t buf[2] = {7, 9};
    // Each degenerate call returns the start state unchanged, and the checks below show it writes
    // nothing.
    EXPECT_EQ(MixBuffer(42, nullptr, 2), 42u);
    EXPECT_EQ(MixBuffer(42, buf, 0), 42u);
    EXPECT_EQ(MixBuffer(42, buf, -3), 42u);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(buf[1], 9);
}

// ---- Clock seed and seed text -----------------------------------------------------

TEST(ClockSeed, ChangesOverTime) {
    const uint32_t a = ClockSeed();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(ClockSeed(), a);
}

TEST(RandomSeedText, LengthAndCharacterRange) {
    const std::string text = RandomSeedText(100);
    EXPECT_EQ(text.size(), 100u);
    // No character is zero, so the text can be passed on as a C string without being cut short.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    // A second call gives different text, so output does not restart from a fixed state on each
    // call.
    EXPECT_NE(RandomSeedText(100), text);
    EXPECT_TRUE(RandomSeedText(0).empty());
    EXPECT_TRUE(RandomSeedText(-4).empty());
}

TEST(RandomSeedText, CoversEveryCodeFromOneTo255) {
    const std::string text = RandomSeedText(100000);
    std::set<int> seen;
    for (char c : text) seen.insert(static_cast<uint8_t>(c));
    // With 100000 characters each of the 255 nonzero codes shows up, and the smallest and largest
    // seen fix the range at exactly 1 to 255.
    EXPECT_EQ(seen.size(), 255u);
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), 255);
}

// ---- TRandom_LFSR ---------------------------------------------------------------------

struct SizeCase {
    // Bit count given to the constructor; it may be zero, negative or above every row.
    int32_t requested;
    // The expected pick is the largest row not above the request, or 128 when the request is below
    // every row or zero or less; for example, 2031 gives 1232 and 31 gives 128.
    int32_t bits;
    uint8_t reversedTap;  // tap byte of the chosen row with its bits reversed
};

class LfsrRegisterSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LfsrRegisterSize, PicksRowAndBuildsProducts) {
    TRandom_LFSR rng("seed", GetParam().requested, false);
    EXPECT_EQ(rng.RegisterBits(), GetParam().bits);
    // Bytes are bits divided by 8, so 2032 bits give the 254-byte register used below.
    EXPECT_EQ(rng.RegisterLength(), GetParam().bits / 8);

    // Entry i is the carry-less product of i and the reversed tap.
    const uint16_t r = GetParam().reversedTap;
    for (int i = 0; i < 256; ++i) {
        uint16_t expected = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (i & (1 << bit)) expected ^= static_cast<uint16_t>(r << bit);
        ASSERT_EQ(rng.ProductTable(i), expected) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LfsrRegisterSize,
    ::testing::Values(SizeCase{2032, 2032, 0xC5},   // tap 0xA3, the one the engine uses
                      SizeCase{5000, 2032, 0xC5},   // above the table: largest row
                      SizeCase{2031, 1232, 0xCF},   // tap 0xF3
                      SizeCase{0, 128, 0x87},       // 0 means 128 (tap 0xE1)
                      SizeCase{-7, 128, 0x87},
                      SizeCase{31, 128, 0x87},      // below every row
                      SizeCase{32, 32, 0xAF},       // tap 0xF5
                      SizeCase{39, 32, 0xAF},
                      SizeCase{143, 128, 0x87},
                      SizeCase{144, 144, 0x95}),    // tap 0xA9
    [](const auto& info) {
        const int32_t v = info.param.requested;
        // Test names may hold only letters, digits and underscores, so -7 becomes RequestMinus7.
        return "Request" + (v < 0 ? "Minus" + std::to_string(-v) : std::to_string(v));
    });

Bytes RegisterBytes(const TRandom_LFSR& rng) {
    // All RegisterCapacity bytes are compared, not just RegisterLength, so bytes past the active
    // length are checked as well.
    return Bytes(rng.Register(), rng.Register() + TRandom_LFSR::RegisterCapacity);
}

// Expected register after seeding: bytes summed into the register length,
// then mixed with the seed constant over all 256 bytes.
Bytes SeededRegister(const Bytes& seed, int registerLength) {
    Bytes reg(TRandom_LFSR::RegisterCapacity, 0);
    for (size_t i = 0; i < seed.size(); ++i)
        reg[i % registerLength] = static_cast<uint8_t>(reg[i % registerLength] + seed[i]);
    MixBuffer(TRandom_LFSR::SeedConstant, reg.data(), TRandom_LFSR::RegisterCapacity);
    return reg;
}

TEST(Lfsr, SeedTextFillsTheRegister) {
    std::string text;
    // Each character is 1 + (7i mod 255), so none is zero.
    for (int i = 0; i < 100; ++i) text.push_back(static_cast<char>(1 + i * 7 % 255));
    TRandom_LFSR rng(text, 2032, false);
    EXPECT_EQ(rng.Position(), 0);
    EXPECT_EQ(rng.OutputCount(), 0);
    // 100 bytes fit in the 254-byte length, so this case has no wrap; the next test covers
    // wrapping.
    EXPECT_EQ(RegisterBytes(rng), SeededRegister(Bytes(text.begin(), text.end()), 254));
}

TEST(Lfsr, LongSeedWrapsAroundTheRegisterLength) {
    Bytes seed(300);
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 13 + 200);
    TRandom_LFSR rng("", 2032, false);
    // Reseed from a byte pointer and length replaces the seeding done by the constructor.
    rng.Reseed(seed.data(), 300);
    EXPECT_EQ(RegisterBytes(rng), SeededRegister(seed, 254));
}

TEST(Lfsr, ReseedFromNothingClearsTheRegister) {
    TRandom_LFSR rng("some text", 2032, false);
    uint8_t out[10];
    rng.FillRandom(out, 10);
    // A null pointer with length 0 seeds as from an empty seed and resets the position, even after
    // output has been drawn.
    rng.Reseed(nullptr, 0);
    EXPECT_EQ(rng.Position(), 0);
    EXPECT_EQ(RegisterBytes(rng), SeededRegister({}, 254));
}

TEST(Lfsr, ClockReseedMixesIntoTheRegister) {
    TRandom_LFSR rng("text", 2032, false);
    uint8_t out[5];
    rng.FillRandom(out, 5);
    const Bytes before = RegisterBytes(rng);
    // The clock value is unknown, so only a changed register and a reset position can be checked.
    rng.Reseed(nullptr, -1);
    EXPECT_EQ(rng.Position(), 0);
    EXPECT_NE(RegisterBytes(rng), before);
}

// Model of the stepping: output a = reg[p]; t = products[a]; reg[p] = low
// byte, reg[p - 1] ^= high byte; p advances cyclically.
Bytes ModelSteps(const TRandom_LFSR& rng, Bytes reg, int p, int count) {
    // Steps its own copy of reg, leaving the generator untouched.
    const int n = rng.RegisterLength();
    Bytes produced;
    for (int i = 0; i < count; ++i) {
        const uint8_t a = reg[p];
        produced.push_back(a);
        const uint16_t t = rng.ProductTable(a);
        reg[p] = static_cast<uint8_t>(t);
        // The high byte goes into the previous cell, wrapping from position 0 to n - 1.
        reg[(p + n - 1) % n] ^= static_cast<uint8_t>(t >> 8);
        p = (p + 1) % n;
    }
    return produced;
}

TEST(Lfsr, FillRandomStoresFirstByteLast) {
    TRandom_LFSR rng("fill test", 2032, false);
    // The model runs first, from a snapshot, because FillRandom changes the real register.
    const Bytes produced = ModelSteps(rng, RegisterBytes(rng), rng.Position(), 32);

    Bytes out(34, 0xEE);  // guard bytes around the 32 requested
    rng.FillRandom(out.data() + 1, 32);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(out[33], 0xEE);
    // The first produced byte lands at out[32] and the last at out[1], since FillRandom writes
    // from the end of the buffer backwards.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out[1 + 31 - i], produced[i]) << i;
    EXPECT_EQ(rng.OutputCount(), 32);
    EXPECT_EQ(rng.Position(), 32);
}

TEST(Lfsr, SteppingWrapsAroundTheRegister) {
    TRandom_LFSR rng("wrap", 128, false);  // 16-byte register
    const Bytes produced = ModelSteps(rng, RegisterBytes(rng), 0, 10 + 45);
    Bytes first(10), second(45);
    rng.FillRandom(first.data(), 10);
    rng.FillRandom(second.data(), 45);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(first[9 - i], produced[i]);
    for (int i = 0; i < 45; ++i) EXPECT_EQ(second[44 - i], produced[10 + i]);
    // 55 steps pass the end of the 16-byte register three times and stop at position 7. The second
    // call continues exactly where the first stopped.
    EXPECT_EQ(rng.Position(), 55 % 16);
    EXPECT_EQ(rng.OutputCount(), 55);
}

TEST(Lfsr, FillRandomOfNothingChangesNothing) {
    TRandom_LFSR rng("x", 2032, false);
    const Bytes before = RegisterBytes(rng);
    uint8_t b = 0x77;
    rng.FillRandom(&b, 0);
    // Zero and negative counts write nothing, add no output count and leave the register as it
    // was.
    rng.FillRandom(&b, -2);
    EXPECT_EQ(b, 0x77);
    EXPECT_EQ(rng.OutputCount(), 0);
    EXPECT_EQ(RegisterBytes(rng), before);
}

TEST(Lfsr, SameSeedTextSameOutput) {
    TRandom_LFSR a("identical", 2032, false), b("identical", 2032, false),
        c("different", 2032, false);
    Bytes oa(64), ob(64), oc(64);
    a.FillRandom(oa.data(), 64);
    b.FillRandom(ob.data(), 64);
    c.FillRandom(oc.data(), 64);
    EXPECT_EQ(oa, ob);
    EXPECT_NE(oa, oc);
}

TEST(Lfsr, SettingTheSameSizeAgainKeepsState) {
    TRandom_LFSR rng("keep", 2032, false);
    const Bytes before = RegisterBytes(rng);
    // Asking for the current size again neither reseeds nor steps the register.
    rng.SetRegisterSize(2032);
    EXPECT_EQ(RegisterBytes(rng), before);
    rng.SetRegisterSize(128);  // a new size reseeds from nothing
    EXPECT_EQ(RegisterBytes(rng), SeededRegister({}, 16));
}

// ---- RandomKeyBytes ----------------------------------------------------------------

TEST(RandomKeyBytes, TwoCallsDiffer) {
    Bytes a(32, 0), b(32, 0);
    RandomKeyBytes(a.data(), 32);
    RandomKeyBytes(b.data(), 32);
    // Only difference from each other and from all zeros is checked, as the bytes themselves
    // cannot be predicted.
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0));
}

TEST(RandomKeyBytes, WritesExactlyCountBytes) {
    // One guard byte on each side catches any write outside the 1000 requested.
    Bytes buf(1002, 0);
    RandomKeyBytes(buf.data() + 1, 1000);
    EXPECT_EQ(buf.front(), 0);
    EXPECT_EQ(buf.back(), 0);
    // 1000 random bytes: nowhere near this many zeros by chance.
    EXPECT_LT(std::count(buf.begin() + 1, buf.end() - 1, 0), 30);

    uint8_t untouched = 0x42;
    // A count of zero must not touch the buffer.
    RandomKeyBytes(&untouched, 0);
    EXPECT_EQ(untouched, 0x42);
}

}  // namespace
}  // namespace qd
