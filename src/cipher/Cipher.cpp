#include "cipher/Cipher.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string.h>  // explicit_bzero

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cipher/Rijndael.h"
#include "cipher/RijndaelAesNi.h"
#include "cipher/RipeMD256.h"
#include "platform/SecureMemory.h"

namespace qd {

namespace {

const char* const kNotInitializedMessage =
    "TCipher_Rijndael is not initialized call Init() or InitKey() before.";

// Fills n bytes (a multiple of 16) with value in a way the compiler may not
// drop as a dead store (the object is about to die, or nobody reads the
// bytes again). The buffers are small, so plain vector stores beat the
// string instruction that memset would pick for this size.
void SecureFill(void* p, uint8_t value, size_t n) {
#if defined(__SSE2__)
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    uint8_t* b = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < n; i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i), v);
        // Keeps the compiler from turning the loop back into memset.
        asm volatile("" : : "r"(b + i) : "memory");
    }
#else
    std::memset(p, value, n);
#endif
    asm volatile("" : : "r"(p) : "memory");
}

// Copies n bytes (a multiple of 16) with vector moves; for the few hundred
// bytes of a key schedule this is cheaper than the string instruction the
// compiler picks for memcpy.
inline void CopyBlocks(void* dst, const void* src, size_t n) {
#if defined(__SSE2__)
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    for (size_t i = 0; i < n; i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
        asm volatile("" : : "r"(d + i) : "memory");  // no memcpy idiom, please
    }
#else
    std::memcpy(dst, src, n);
#endif
}

inline void XorBytes(uint8_t* dst, const uint8_t* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

// ---- Expanded-key cache -------------------------------------------------------

struct TKeyCacheEntry {
    alignas(16) uint32_t Schedule[TCipher_Rijndael::ScheduleSize / 4];
    alignas(16) uint8_t InitVector[TCipher_Rijndael::BlockSize];
    uint8_t Key[TCipher_Rijndael::KeyCacheMaxKeyLength];
    size_t KeyLength;
    int32_t RoundCount;
    uint64_t LastUse;  // 0: empty slot
};

class TKeyCache {
public:
    ~TKeyCache() {
        Clear();
        SecureFree(FEntries, kEntryBytes);
    }

    TKeyCacheEntry* Find(std::string_view key) {
        if (!FEntries) return nullptr;
        for (TKeyCacheEntry& e : Entries()) {
            if (e.LastUse != 0 && e.KeyLength == key.size() &&
                std::memcmp(e.Key, key.data(), key.size()) == 0) {
                e.LastUse = ++FClock;
                ++FHits;
                return &e;
            }
        }
        return nullptr;
    }

    void Store(std::string_view key, const uint32_t* schedule, int32_t rounds,
               const uint8_t* iv) {
        if (!FEntries) {
            FEntries = static_cast<TKeyCacheEntry*>(SecureAlloc(kEntryBytes));
            std::memset(FEntries, 0, kEntryBytes);
        }
        TKeyCacheEntry* victim = &FEntries[0];
        for (TKeyCacheEntry& e : Entries()) {
            if (e.LastUse < victim->LastUse) victim = &e;
        }
        explicit_bzero(victim, sizeof(*victim));
        std::memcpy(victim->Schedule, schedule, sizeof(victim->Schedule));
        std::memcpy(victim->InitVector, iv, sizeof(victim->InitVector));
        std::memcpy(victim->Key, key.data(), key.size());
        victim->KeyLength = key.size();
        victim->RoundCount = rounds;
        victim->LastUse = ++FClock;
    }

    void Clear() {
        if (FEntries) explicit_bzero(FEntries, kEntryBytes);
        FClock = 0;
    }

    uint64_t Hits() const { return FHits; }

private:
    static constexpr size_t kEntryBytes = sizeof(TKeyCacheEntry) * TCipher_Rijndael::KeyCacheEntries;
    struct TRange {
        TKeyCacheEntry* B;
        TKeyCacheEntry* begin() const { return B; }
        TKeyCacheEntry* end() const { return B + TCipher_Rijndael::KeyCacheEntries; }
    };
    TRange Entries() { return {FEntries}; }

    // Allocated on the first Store, so threads that never cache use none.
    TKeyCacheEntry* FEntries = nullptr;
    uint64_t FClock = 0;
    uint64_t FHits = 0;
};

thread_local TKeyCache tKeyCache;
std::atomic<bool> gKeyCacheEnabled{true};

}  // namespace

// ---- Construction -------------------------------------------------------------

TCipher_Rijndael::TCipher_Rijndael(std::string_view keyString, bool useKeyCache) {
    Wipe();
    if (!keyString.empty()) InitKeyWiped(keyString, nullptr, useKeyCache);
}

TCipher_Rijndael::~TCipher_Rijndael() { Wipe(); }

void TCipher_Rijndael::Wipe() {
    // IV, chain, work block and round keys are contiguous (see the class).
    static_assert(offsetof(TCipher_Rijndael, FChain) ==
                  offsetof(TCipher_Rijndael, FInitVector) + BlockSize);
    static_assert(offsetof(TCipher_Rijndael, FScratch) ==
                  offsetof(TCipher_Rijndael, FChain) + BlockSize);
    static_assert(offsetof(TCipher_Rijndael, FSchedule) ==
                  offsetof(TCipher_Rijndael, FScratch) + BlockSize);
    constexpr size_t kAll = 3 * BlockSize + sizeof(FSchedule);

    FStateFlags &= ~(sfKeyFromString | sfInitialized);
    SecureFill(FInitVector, 170, kAll);
    SecureFill(FInitVector, 85, kAll);
    // The final fill fixes the IV that Init derives: E(16 x 0xFF). Chain
    // 0xFF as well; work block and round keys zero.
    SecureFill(FInitVector, 0xFF, 2 * BlockSize);
    SecureFill(FScratch, 0x00, BlockSize + sizeof(FSchedule));
}

void TCipher_Rijndael::InitKey(std::string_view keyString, const void* iv) {
    Wipe();
    InitKeyWiped(keyString, iv);
}

// InitKey on an object that has just been wiped.
void TCipher_Rijndael::InitKeyWiped(std::string_view keyString, const void* iv, bool useKeyCache) {
    const bool cacheable = useKeyCache && iv == nullptr && keyString.size() <= KeyCacheMaxKeyLength &&
                           gKeyCacheEnabled.load(std::memory_order_relaxed);
    if (!cacheable) {
        InitKeyFromScratch(keyString, iv);
        return;
    }
    if (const TKeyCacheEntry* hit = tKeyCache.Find(keyString)) {
        CopyBlocks(FSchedule, hit->Schedule, sizeof(FSchedule));
        std::memcpy(FInitVector, hit->InitVector, sizeof(FInitVector));
        std::memcpy(FChain, hit->InitVector, sizeof(FChain));
        FRoundCount = hit->RoundCount;
        FStateFlags |= sfInitialized | sfKeyFromString;
        return;
    }
    InitKeyFromScratch(keyString, iv);
    tKeyCache.Store(keyString, FSchedule, FRoundCount, FInitVector);
}

void TCipher_Rijndael::InitKeyFromScratch(std::string_view keyString, const void* iv) {
    THash_RipeMD256 hash;  // wipes itself when it goes out of scope
    hash.Update(keyString.data(), keyString.size());
    hash.Finish();
    const int32_t keyLen = THash_RipeMD256::DigestSize < FMaxKeySize
                               ? THash_RipeMD256::DigestSize
                               : FMaxKeySize;
    Init(hash.Digest(), keyLen, iv);
    // Overwrite the digest held by the hash with its own encryption; the chain
    // this advances is restored right after.
    EncryptBuffer(hash.DigestBuffer(), hash.DigestBuffer(), THash_RipeMD256::DigestSize);
    ResetChain();
    FStateFlags |= sfKeyFromString;
}

void TCipher_Rijndael::Init(const void* key, int32_t keyLen, const void* iv) {
    FStateFlags &= ~sfInitialized;
    Wipe();
    if (keyLen < 0) keyLen = 0;
    if (keyLen > FMaxKeySize) keyLen = FMaxKeySize;
    FRoundCount = RijndaelExpandKey(key, keyLen, FSchedule, FSchedule + RoundKeyWords);
    FinishInit(iv);
}

void TCipher_Rijndael::FinishInit(const void* iv) {
    if (iv != nullptr) {
        std::memcpy(FInitVector, iv, sizeof(FInitVector));
    } else {
        EncryptBlock(FInitVector);
    }
    std::memcpy(FChain, FInitVector, sizeof(FChain));
    FStateFlags |= sfInitialized;
}

void TCipher_Rijndael::ResetChain() {
    if (std::memcmp(FChain, FInitVector, sizeof(FChain)) != 0) {
        std::memcpy(FScratch, FChain, sizeof(FScratch));
        std::memcpy(FChain, FInitVector, sizeof(FChain));
    }
}

void TCipher_Rijndael::CheckInitialized() const {
    if (!(FStateFlags & sfInitialized))
        throw ECipherException(kNotInitializedMessage, kCipherErrorNotInitialized);
}

// ---- Blocks and buffers -------------------------------------------------------

void TCipher_Rijndael::EncryptBlock(void* block) {
    if (FRoundCount == 0)
        throw ECipherException(kNotInitializedMessage, kCipherErrorNotInitialized);
    uint8_t* b = static_cast<uint8_t*>(block);
    if (RijndaelUseHardware())
        RijndaelAesNiEncryptBlock(FSchedule, FRoundCount, b, b);
    else
        RijndaelEncryptBlockTable(FSchedule, FRoundCount, b, b);
}

void TCipher_Rijndael::DecryptBlock(void* block) {
    if (FRoundCount == 0)
        throw ECipherException(kNotInitializedMessage, kCipherErrorNotInitialized);
    uint8_t* b = static_cast<uint8_t*>(block);
    if (RijndaelUseHardware())
        RijndaelAesNiDecryptBlock(FSchedule + RoundKeyWords, FRoundCount, b, b);
    else
        RijndaelDecryptBlockTable(FSchedule + RoundKeyWords, FRoundCount, b, b);
}

// Tail of 1..15 bytes, the same for both directions: B = E(F), data ^= B,
// F ^= B.
void TCipher_Rijndael::EncryptTail(uint8_t* data, int32_t count) {
    std::memcpy(FScratch, FChain, sizeof(FScratch));
    EncryptBlock(FScratch);
    XorBytes(data, FScratch, static_cast<size_t>(count));
    XorBytes(FChain, FScratch, sizeof(FChain));
}

void TCipher_Rijndael::EncryptBuffer(const void* source, void* dest, int32_t size) {
    CheckInitialized();
    if (size <= 0) return;
    uint8_t* d = static_cast<uint8_t*>(dest);
    if (source != dest) std::memmove(d, source, static_cast<size_t>(size));
    const size_t blocks = static_cast<size_t>(size) / BlockSize;
    const int32_t tail = size % BlockSize;
    if (blocks != 0) {
        if (RijndaelUseHardware())
            RijndaelAesNiEncryptChain(FSchedule, FRoundCount, FChain, d, blocks);
        else
            RijndaelEncryptChainTable(FSchedule, FRoundCount, FChain, d, blocks);
    }
    if (tail != 0) EncryptTail(d + blocks * BlockSize, tail);
}

void TCipher_Rijndael::DecryptBuffer(const void* source, void* dest, int32_t size) {
    CheckInitialized();
    if (size <= 0) return;
    uint8_t* d = static_cast<uint8_t*>(dest);
    if (source != dest) std::memmove(d, source, static_cast<size_t>(size));
    const size_t blocks = static_cast<size_t>(size) / BlockSize;
    const int32_t tail = size % BlockSize;
    if (blocks != 0) {
        const uint32_t* dec = FSchedule + RoundKeyWords;
        if (RijndaelUseHardware())
            RijndaelAesNiDecryptChain(dec, FRoundCount, FChain, d, blocks);
        else
            RijndaelDecryptChainTable(dec, FRoundCount, FChain, d, blocks);
    }
    if (tail != 0) EncryptTail(d + blocks * BlockSize, tail);
}

// ---- Cache switches -----------------------------------------------------------

void TCipher_Rijndael::SetKeyCacheEnabled(bool enabled) {
    gKeyCacheEnabled.store(enabled, std::memory_order_relaxed);
}

bool TCipher_Rijndael::KeyCacheEnabled() {
    return gKeyCacheEnabled.load(std::memory_order_relaxed);
}

void TCipher_Rijndael::ClearKeyCache() { tKeyCache.Clear(); }

uint64_t TCipher_Rijndael::KeyCacheHits() { return tKeyCache.Hits(); }

}  // namespace qd
