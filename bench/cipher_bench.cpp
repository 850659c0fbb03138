// Page cipher throughput: one 4064-byte page per iteration, obtaining the
// cipher from the 33-character page key string exactly as the page store
// does (a new TCipher_Rijndael per page, then one in-place buffer call).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cipher/Cipher.h"
#include "cipher/Rijndael.h"

namespace {

constexpr int32_t kPageDataSize = 4064;

std::string BenchPageKey() {
    std::string key;
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i * 37 + 5));
    key.push_back('\0');
    return key;
}

std::vector<uint8_t> BenchPage() {
    std::vector<uint8_t> page(kPageDataSize);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 131 + 7);
    return page;
}

template <bool Decrypt>
void RunPages(benchmark::State& state) {
    const std::string key = BenchPageKey();
    std::vector<uint8_t> page = BenchPage();
    for (auto _ : state) {
        qd::TCipher_Rijndael cipher(key);
        if (Decrypt)
            cipher.DecryptBuffer(page.data(), page.data(), kPageDataSize);
        else
            cipher.EncryptBuffer(page.data(), page.data(), kPageDataSize);
        benchmark::DoNotOptimize(page.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPageDataSize);
}

// Forces the table-driven block function for the duration of one benchmark.
struct TablePathScope {
    TablePathScope() { qd::SetRijndaelHardwareEnabled(false); }
    ~TablePathScope() { qd::SetRijndaelHardwareEnabled(true); }
};

// Turns the expanded-key cache off: every page pays hash + key expansion.
struct NoKeyCacheScope {
    NoKeyCacheScope() { qd::TCipher_Rijndael::SetKeyCacheEnabled(false); }
    ~NoKeyCacheScope() { qd::TCipher_Rijndael::SetKeyCacheEnabled(true); }
};

void BM_PageEncrypt(benchmark::State& state) { RunPages<false>(state); }
void BM_PageDecrypt(benchmark::State& state) { RunPages<true>(state); }

void BM_PageEncryptTable(benchmark::State& state) {
    TablePathScope table;
    RunPages<false>(state);
}

void BM_PageDecryptTable(benchmark::State& state) {
    TablePathScope table;
    RunPages<true>(state);
}

void BM_PageEncryptUncachedKey(benchmark::State& state) {
    NoKeyCacheScope noCache;
    RunPages<false>(state);
}

// Cost of obtaining the cipher alone (cache hit), no buffer work.
void BM_CipherFromPageKey(benchmark::State& state) {
    const std::string key = BenchPageKey();
    for (auto _ : state) {
        qd::TCipher_Rijndael cipher(key);
        benchmark::DoNotOptimize(cipher.InitVector());
    }
}

BENCHMARK(BM_PageEncrypt);
BENCHMARK(BM_PageDecrypt);
BENCHMARK(BM_PageEncryptTable);
BENCHMARK(BM_PageDecryptTable);
BENCHMARK(BM_PageEncryptUncachedKey);
BENCHMARK(BM_CipherFromPageKey);

}  // namespace
