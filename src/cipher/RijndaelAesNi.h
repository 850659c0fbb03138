#pragma once
// Rijndael block function on the processor's AES instructions. The round keys
// are the same words as for the table code (see Rijndael.h): 'enc' for
// encryption, 'dec' for the equivalent inverse cipher, which is exactly the
// form the decryption instructions expect. The instructions do not care how
// the round keys were expanded, so this system's own 32-byte expansion works
// unchanged.
//
// Call these only when RijndaelAesNiSupported() is true. They are compiled
// for the AES instruction set through function attributes, so no special
// compiler flags are needed for the rest of the program.

#include <cstddef>
#include <cstdint>

namespace qd {

// Runtime check of the processor (false on other architectures).
bool RijndaelAesNiSupported();

void RijndaelAesNiEncryptBlock(const uint32_t* enc, int rounds, const uint8_t* in, uint8_t* out);
void RijndaelAesNiDecryptBlock(const uint32_t* dec, int rounds, const uint8_t* in, uint8_t* out);

// XOR-feedback chaining over whole blocks in place, as the table versions in
// Rijndael.h. Encryption is serial by nature; decryption works on eight
// blocks at a time, since every feedback value depends only on ciphertext.
void RijndaelAesNiEncryptChain(const uint32_t* enc, int rounds, uint8_t* chain, uint8_t* buf,
                               size_t blocks);
void RijndaelAesNiDecryptChain(const uint32_t* dec, int rounds, uint8_t* chain, uint8_t* buf,
                               size_t blocks);

}  // namespace qd
