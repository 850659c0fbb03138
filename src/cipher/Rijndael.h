#pragma once
// Rijndael with 128-bit blocks: lookup tables, this system's key expansion and
// the table-driven block functions, plus the XOR-feedback chaining over whole
// blocks that the buffer cipher is built on.
//
// A block is four 32-bit little-endian words in byte order (the column order
// of the standard), and a round key is four such words, so the same round keys
// serve the table code here and the processor's AES instructions.
//
// Round keys: 'enc' holds (rounds + 1) * 4 words for encryption; 'dec' holds
// the same count for the equivalent inverse cipher, already in the order the
// decryption uses them (last encryption round key first, InvMixColumns applied
// to all but the first and the last).

#include <cstddef>
#include <cstdint>

namespace qd {

constexpr int kRijndaelBlockSize = 16;
constexpr int kRijndaelMaxKeySize = 32;
constexpr int kRijndaelMaxRounds = 14;
constexpr int kRijndaelScheduleWords = (kRijndaelMaxRounds + 1) * 4;  // 60

// Expands a key of keyLen bytes (negative counts as 0, more than 32 is cut to
// 32, shorter keys are zero-padded to 16, 24 or 32 bytes) into the encryption
// and decryption round keys; returns the round count (10, 12 or 14). 16- and
// 24-byte keys expand exactly as the standard says; 32-byte keys use this
// system's own expansion (stored containers depend on it).
int RijndaelExpandKey(const void* key, int32_t keyLen,
                      uint32_t enc[kRijndaelScheduleWords],
                      uint32_t dec[kRijndaelScheduleWords]);

// One block with the lookup tables; in and out may be the same.
void RijndaelEncryptBlockTable(const uint32_t* enc, int rounds, const uint8_t* in, uint8_t* out);
void RijndaelDecryptBlockTable(const uint32_t* dec, int rounds, const uint8_t* in, uint8_t* out);

// XOR-feedback chaining over 'blocks' whole blocks of buf, in place, with the
// lookup tables. chain is the 16-byte feedback value F, updated on return.
//   encrypt: C = E(P ^ F); F = C ^ F
//   decrypt: P = D(C) ^ F; F = C ^ F
void RijndaelEncryptChainTable(const uint32_t* enc, int rounds, uint8_t* chain,
                               uint8_t* buf, size_t blocks);
void RijndaelDecryptChainTable(const uint32_t* dec, int rounds, uint8_t* chain,
                               uint8_t* buf, size_t blocks);

// Whether the processor has AES instructions (checked once).
bool RijndaelHardwareAvailable();
// Process-wide switch: false forces the table-driven code everywhere (for
// comparison in tests and benchmarks). On by default.
void SetRijndaelHardwareEnabled(bool enabled);
bool RijndaelHardwareEnabled();
// True when the block functions run on the AES instructions.
bool RijndaelUseHardware();

}  // namespace qd
