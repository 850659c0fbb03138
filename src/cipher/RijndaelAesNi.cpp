#include "cipher/RijndaelAesNi.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>
#include <wmmintrin.h>

#define QD_AESNI __attribute__((target("aes,sse4.1")))

namespace qd {

namespace {

QD_AESNI inline __m128i Load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

QD_AESNI inline void Store(void* p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

template <int Nr>
QD_AESNI inline void LoadKeys(const uint32_t* rk, __m128i (&k)[Nr + 1]) {
#pragma GCC unroll 15
    for (int i = 0; i <= Nr; ++i) k[i] = Load(rk + 4 * i);
}

template <int Nr>
QD_AESNI void EncryptBlockN(const uint32_t* enc, const uint8_t* in, uint8_t* out) {
    __m128i k[Nr + 1];
    LoadKeys<Nr>(enc, k);
    __m128i x = _mm_xor_si128(Load(in), k[0]);
#pragma GCC unroll 14
    for (int r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, k[r]);
    Store(out, _mm_aesenclast_si128(x, k[Nr]));
}

template <int Nr>
QD_AESNI void DecryptBlockN(const uint32_t* dec, const uint8_t* in, uint8_t* out) {
    __m128i k[Nr + 1];
    LoadKeys<Nr>(dec, k);
    __m128i x = _mm_xor_si128(Load(in), k[0]);
#pragma GCC unroll 14
    for (int r = 1; r < Nr; ++r) x = _mm_aesdec_si128(x, k[r]);
    Store(out, _mm_aesdeclast_si128(x, k[Nr]));
}

// C = E(P ^ F), F' = C ^ F. The chain runs through the rounds serially, so
// keep it short: P ^ k0 is formed off the chain, and the last round takes
// k_last ^ F so that it yields F' = C ^ F directly; C is then F' ^ F, also
// off the chain. Per block the dependency is one XOR and the AES rounds.
template <int Nr>
QD_AESNI void EncryptChainN(const uint32_t* enc, uint8_t* chain, uint8_t* buf, size_t blocks) {
    __m128i k[Nr + 1];
    LoadKeys<Nr>(enc, k);
    __m128i f = Load(chain);
    for (size_t b = 0; b < blocks; ++b, buf += 16) {
        const __m128i pk = _mm_xor_si128(Load(buf), k[0]);
        const __m128i lastKey = _mm_xor_si128(k[Nr], f);
        __m128i x = _mm_xor_si128(pk, f);
#pragma GCC unroll 14
        for (int r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, k[r]);
        const __m128i next = _mm_aesenclast_si128(x, lastKey);
        Store(buf, _mm_xor_si128(next, f));
        f = next;
    }
    Store(chain, f);
}

// P_i = D(C_i) ^ F_i with F_{i+1} = F_i ^ C_i: the feedback values are a
// running XOR of ciphertext, so eight blocks go through the rounds together.
// The last round takes k_last ^ F_i and so yields P_i directly.
template <int Nr>
QD_AESNI void DecryptChainN(const uint32_t* dec, uint8_t* chain, uint8_t* buf, size_t blocks) {
    constexpr int kLanes = 8;
    __m128i k[Nr + 1];
    LoadKeys<Nr>(dec, k);
    __m128i f = Load(chain);
    size_t b = 0;
    for (; b + kLanes <= blocks; b += kLanes, buf += 16 * kLanes) {
        __m128i x[kLanes], last[kLanes];
#pragma GCC unroll 8
        for (int i = 0; i < kLanes; ++i) {
            const __m128i c = Load(buf + 16 * i);
            last[i] = _mm_xor_si128(k[Nr], f);
            f = _mm_xor_si128(f, c);
            x[i] = _mm_xor_si128(c, k[0]);
        }
#pragma GCC unroll 14
        for (int r = 1; r < Nr; ++r) {
#pragma GCC unroll 8
            for (int i = 0; i < kLanes; ++i) x[i] = _mm_aesdec_si128(x[i], k[r]);
        }
#pragma GCC unroll 8
        for (int i = 0; i < kLanes; ++i) Store(buf + 16 * i, _mm_aesdeclast_si128(x[i], last[i]));
    }
    for (; b < blocks; ++b, buf += 16) {
        const __m128i c = Load(buf);
        const __m128i last = _mm_xor_si128(k[Nr], f);
        f = _mm_xor_si128(f, c);
        __m128i x = _mm_xor_si128(c, k[0]);
#pragma GCC unroll 14
        for (int r = 1; r < Nr; ++r) x = _mm_aesdec_si128(x, k[r]);
        Store(buf, _mm_aesdeclast_si128(x, last));
    }
    Store(chain, f);
}

}  // namespace

bool RijndaelAesNiSupported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

void RijndaelAesNiEncryptBlock(const uint32_t* enc, int rounds, const uint8_t* in, uint8_t* out) {
    switch (rounds) {
        case 10: EncryptBlockN<10>(enc, in, out); break;
        case 12: EncryptBlockN<12>(enc, in, out); break;
        default: EncryptBlockN<14>(enc, in, out); break;
    }
}

void RijndaelAesNiDecryptBlock(const uint32_t* dec, int rounds, const uint8_t* in, uint8_t* out) {
    switch (rounds) {
        case 10: DecryptBlockN<10>(dec, in, out); break;
        case 12: DecryptBlockN<12>(dec, in, out); break;
        default: DecryptBlockN<14>(dec, in, out); break;
    }
}

void RijndaelAesNiEncryptChain(const uint32_t* enc, int rounds, uint8_t* chain, uint8_t* buf,
                               size_t blocks) {
    switch (rounds) {
        case 10: EncryptChainN<10>(enc, chain, buf, blocks); break;
        case 12: EncryptChainN<12>(enc, chain, buf, blocks); break;
        default: EncryptChainN<14>(enc, chain, buf, blocks); break;
    }
}

void RijndaelAesNiDecryptChain(const uint32_t* dec, int rounds, uint8_t* chain, uint8_t* buf,
                               size_t blocks) {
    switch (rounds) {
        case 10: DecryptChainN<10>(dec, chain, buf, blocks); break;
        case 12: DecryptChainN<12>(dec, chain, buf, blocks); break;
        default: DecryptChainN<14>(dec, chain, buf, blocks); break;
    }
}

}  // namespace qd

#else  // no AES instructions on this architecture: the table code is used

#include <cstdlib>

namespace qd {

bool RijndaelAesNiSupported() { return false; }

void RijndaelAesNiEncryptBlock(const uint32_t*, int, const uint8_t*, uint8_t*) { std::abort(); }
void RijndaelAesNiDecryptBlock(const uint32_t*, int, const uint8_t*, uint8_t*) { std::abort(); }
void RijndaelAesNiEncryptChain(const uint32_t*, int, uint8_t*, uint8_t*, size_t) { std::abort(); }
void RijndaelAesNiDecryptChain(const uint32_t*, int, uint8_t*, uint8_t*, size_t) { std::abort(); }

}  // namespace qd

#endif
