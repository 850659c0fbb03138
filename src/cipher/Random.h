#pragma once
// Random key material: clock seeding, the seed text, the byte-wise
// linear-feedback shift-register generator and RandomKeyBytes, which draws
// new container keys.

#include <cstdint>
#include <string>

namespace qd {

// For each byte in order: state ^= byte (low 8 bits), state = state *
// 134775813 + 1 (mod 2^32), byte = top 8 bits of state. Overwrites the
// buffer and returns the final state; a null buffer or a length of 0 or less
// returns state unchanged.
uint32_t MixBuffer(uint32_t state, void* buffer, int32_t length);

// UTC time of day in milliseconds XOR the low and the high 32 bits of the
// high-resolution monotonic counter.
uint32_t ClockSeed();

// count characters with codes 1..255 (never 0) drawn uniformly from the
// process-wide general-purpose generator, which is seeded once from the
// clock on first use. Thread-safe.
std::string RandomSeedText(int32_t count);

// Byte-wise LFSR generator over a register of 32 to 2032 bits chosen from a
// fixed table of register sizes and feedback taps.
class TRandom_LFSR {
public:
    static constexpr uint32_t SeedConstant = 0x29524828u;
    static constexpr int32_t RegisterCapacity = 256;

    // Sets the register size (see SetRegisterSize) and then, for
    // registerBits > 0, seeds from the clock when seedFromClock is set and
    // from the bytes of seedText otherwise.
    TRandom_LFSR(const std::string& seedText, int32_t registerBits, bool seedFromClock);
    // Reseeds from nothing (overwriting the register) and wipes the seed text.
    ~TRandom_LFSR();
    TRandom_LFSR(const TRandom_LFSR&) = delete;
    TRandom_LFSR& operator=(const TRandom_LFSR&) = delete;

    // Picks the largest table row of at most 'bits' bits (0 or less means
    // 128; below every row gives 128), builds the feedback products from the
    // row's tap and reseeds from nothing. No effect if the size is unchanged.
    void SetRegisterSize(int32_t bits);
    // length > 0 with data: register = data summed bytewise modulo the
    // register length; length < 0: mix the clock into the current register;
    // otherwise clear it. Always ends by mixing the register with SeedConstant.
    void Reseed(const void* data, int32_t length);
    // size bytes, the first produced byte stored last (buffer[size - 1]).
    void FillRandom(void* buffer, int32_t size);

    int32_t RegisterBits() const { return FRegisterBits; }
    int32_t RegisterLength() const { return FLastIndex + 1; }
    int32_t Position() const { return FPosition; }
    int32_t OutputCount() const { return FOutputCount; }
    uint16_t ProductTable(int index) const { return FProductTable[index & 0xFF]; }
    const uint8_t* Register() const { return FRegister; }
    const std::string& SeedText() const { return FSeedText; }

private:
    std::string FSeedText;
    int32_t FOutputCount = 0;
    int32_t FRegisterBits = -1;
    uint32_t FSeedConstant = SeedConstant;
    int32_t FPosition = 0;
    int32_t FLastIndex = 0;
    uint16_t FProductTable[256] = {};
    uint8_t FRegister[RegisterCapacity] = {};
};

// count bytes of key material from the operating system's cryptographic
// random source, with the output of a clock-seeded TRandom_LFSR (2032-bit
// register, seeded from RandomSeedText(100)) XORed in. Raises EOSError (a
// qd::Exception) if the system source fails.
void RandomKeyBytes(void* dest, int32_t count);

}  // namespace qd
