#pragma once
// TCipher_Rijndael: the password-keyed buffer cipher of the container.
//
// A cipher object is made from a key string, processes one buffer and is
// thrown away. The key string's RIPEMD-256 digest is the 32-byte key; the
// key is expanded with this system's own schedule (see Rijndael.h); the IV is
// E(16 bytes of 0xFF); buffers are chained with XOR feedback:
//
//   whole blocks:  C_i = E(P_i ^ F);  F = C_i ^ F        (F starts as the IV)
//   tail r < 16:   B = E(F);  C = P ^ B[0..r);  F = F ^ B
//
// Decryption mirrors it with P_i = D(C_i) ^ F and uses E (not D) for the tail.
// There is no padding: output is exactly as long as input.
//
// Making a cipher from a key string means one hash, one key expansion and one
// block encryption. The page store does that for every page with the same
// key string, so the expanded key (round keys and IV) of the last few key
// strings is kept in a small per-thread cache; the result is bit-for-bit the
// one computed from scratch.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Exception.h"

namespace qd {

// Raised by the cipher; carries an integer error code (3: not initialised).
class ECipherException : public Exception {
public:
    ECipherException(const std::string& msg, int code) : Exception(msg), FErrorCode(code) {}
    int ErrorCode() const { return FErrorCode; }

private:
    int FErrorCode;
};

constexpr int kCipherErrorNotInitialized = 3;

class TCipher_Rijndael {
public:
    static constexpr int32_t BlockSize = 16;
    static constexpr int32_t MaxKeySize = 32;
    static constexpr int32_t ScheduleSize = 480;  // bytes: encryption then decryption round keys
    static constexpr int32_t RoundKeyWords = ScheduleSize / 8;  // 60 per direction

    // FStateFlags bits.
    static constexpr uint32_t sfKeyFromString = 1u << 0;
    static constexpr uint32_t sfInitialized = 1u << 1;

    // A non-empty key string fully initialises the object; an empty one leaves
    // it uninitialised (buffer operations then raise error code 3).
    // useKeyCache false keeps the key string out of the expanded-key cache;
    // passwords and recovery answers are made into ciphers this way so they
    // never outlive the operation that needed them.
    explicit TCipher_Rijndael(std::string_view keyString, bool useKeyCache = true);
    // Wipes round keys, chain, IV and work block.
    ~TCipher_Rijndael();
    TCipher_Rijndael(const TCipher_Rijndael&) = delete;
    TCipher_Rijndael& operator=(const TCipher_Rijndael&) = delete;

    // Derives the key from a key string (its bytes exactly as stored). Without
    // an IV the IV is E(16 x 0xFF).
    void InitKey(std::string_view keyString, const void* iv = nullptr);
    // Sets a raw key of keyLen bytes (16 -> 10 rounds, 24 -> 12, 32 -> 14;
    // shorter keys are zero-padded, longer ones cut to 32) and the IV (16
    // bytes, or E(16 x 0xFF) when iv is null).
    void Init(const void* key, int32_t keyLen, const void* iv = nullptr);

    // XOR-feedback chaining over size bytes; source and dest may be the same
    // buffer. Size 0 or negative does nothing. The chain continues across
    // calls on one object.
    void EncryptBuffer(const void* source, void* dest, int32_t size);
    void DecryptBuffer(const void* source, void* dest, int32_t size);

    // One 16-byte block in place with the current round keys.
    void EncryptBlock(void* block);
    void DecryptBlock(void* block);

    // Restarts the chain at the IV.
    void ResetChain();
    // Clears the state flags and overwrites all key material; leaves the IV
    // as 16 bytes of 0xFF and the round keys as zeros.
    void Wipe();

    uint32_t StateFlags() const { return FStateFlags; }
    bool Initialized() const { return (FStateFlags & sfInitialized) != 0; }
    int32_t RoundCount() const { return FRoundCount; }
    // (RoundCount() + 1) * 4 words each; the decryption keys are those of the
    // equivalent inverse cipher, in the order they are applied.
    const uint32_t* EncryptionRoundKeys() const { return FSchedule; }
    const uint32_t* DecryptionRoundKeys() const { return FSchedule + RoundKeyWords; }
    const uint8_t* InitVector() const { return FInitVector; }
    const uint8_t* Chain() const { return FChain; }

    // Expanded-key cache of the calling thread: KeyCacheEntries key strings of
    // at most KeyCacheMaxKeyLength bytes, compared byte for byte, least
    // recently used evicted and wiped; wiped when the thread ends. The entries
    // live in secure memory (locked, left out of core dumps).
    static constexpr int KeyCacheEntries = 4;
    static constexpr size_t KeyCacheMaxKeyLength = 64;
    // Process-wide switch (on by default); off makes every InitKey compute
    // from scratch.
    static void SetKeyCacheEnabled(bool enabled);
    static bool KeyCacheEnabled();
    // Wipes the calling thread's cache.
    static void ClearKeyCache();
    // Number of InitKey calls the calling thread served from its cache.
    static uint64_t KeyCacheHits();

private:
    void InitKeyWiped(std::string_view keyString, const void* iv, bool useKeyCache = true);
    void InitKeyFromScratch(std::string_view keyString, const void* iv);
    void FinishInit(const void* iv);
    void CheckInitialized() const;
    void EncryptTail(uint8_t* data, int32_t count);

    int32_t FMaxKeySize = MaxKeySize;
    // The four key-material buffers lie back to back (IV and chain, then work
    // block and round keys) so that Wipe can fill them in a few passes; the
    // constructor's Wipe gives them their first contents.
    alignas(16) uint8_t FInitVector[BlockSize];
    uint8_t FChain[BlockSize];
    uint8_t FScratch[BlockSize];
    uint32_t FSchedule[ScheduleSize / 4];
    uint32_t FStateFlags = 0;
    int32_t FRoundCount = 0;
};

}  // namespace qd
