// How fast a password can be guessed against a stolen disk file: one guess
// is what the tools do to check a password, unsealing the key record (the
// password's RIPEMD-256 digest, a key expansion, the IV block, 32 bytes
// decrypted) and comparing the key's CRC-16 with the stored one. Runs on one
// core; items_per_second is guesses per second per core. The README quotes
// this figure.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "engine/KeyRecord.h"
#include "engine/PageFileManager.h"
#include "platform/SecureMemory.h"

namespace {

void BM_PasswordGuess(benchmark::State& state) {
    uint8_t record[qd::kKeyRecordSize] = {};
    qd::BuildKeyRecord(record, "the right passphrase, 29 bytes", "", "");
    std::string guess = "guess-00000000";
    qd::TSecureString key;
    uint64_t n = 0;
    int64_t accepted = 0;
    for (auto _ : state) {
        // A different guess each time, as an attacker tries them.
        for (int i = 0; i < 8; ++i) guess[13 - i] = char('0' + ((n >> (3 * i)) & 7));
        ++n;
        accepted += qd::UnsealKey(record, guess, key) ? 1 : 0;
        benchmark::DoNotOptimize(key.data());
    }
    qd::WipeSecureString(key);
    state.SetItemsProcessed(int64_t(state.iterations()));
    // The CRC-16 check lets about one wrong guess in 65536 through; an
    // attacker then tries that key on a page.
    state.counters["false_accepts"] = double(accepted);
}
BENCHMARK(BM_PasswordGuess)->Unit(benchmark::kMicrosecond);

}  // namespace
