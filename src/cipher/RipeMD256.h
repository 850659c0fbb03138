#pragma once
// RIPEMD-256: the hash that turns a key string into the 32-byte cipher key.
//
// The MD4-family framing (64-byte blocks, 0x80 padding, little-endian bit
// count) and the RIPEMD-256 compression function live in one class; the engine
// needs no other hash, so there is no family hierarchy.

#include <cstddef>
#include <cstdint>

namespace qd {

class THash_RipeMD256 {
public:
    static constexpr int DigestSize = 32;
    static constexpr int BlockSize = 64;

    THash_RipeMD256() { Reset(); }
    ~THash_RipeMD256();
    THash_RipeMD256(const THash_RipeMD256&) = delete;
    THash_RipeMD256& operator=(const THash_RipeMD256&) = delete;

    // Starts a new message: chaining words to the RIPEMD-256 initial values,
    // byte count and block buffer cleared.
    void Reset();
    // Appends size bytes of data to the message.
    void Update(const void* data, size_t size);
    // Pads, compresses the last block(s) and leaves the digest in Digest().
    void Finish();
    // The eight chaining words, each stored little-endian, in order.
    const uint8_t* Digest() const { return reinterpret_cast<const uint8_t*>(FDigest); }
    // Digest bytes writable in place (the cipher encrypts them after use).
    uint8_t* DigestBuffer() { return reinterpret_cast<uint8_t*>(FDigest); }

private:
    void Compress(const uint8_t* block);

    uint32_t FDigest[8];
    uint8_t FBuffer[BlockSize];
    uint32_t FCount;  // message length in bytes, modulo 2^32
};

}  // namespace qd
