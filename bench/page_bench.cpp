// Encrypted page writes and reads through the page store, on a memory
// container and on a disk file.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "engine/PageFileManager.h"

namespace {

using qd::TPageFileManager;
using qd::TPageRecord;

constexpr int32_t kPages = 256;  // 1 MiB of pages, cycled through

struct Container {
    explicit Container(bool inMemory) {
        // Only the disk case gets a temporary folder; the memory case keeps dir at "/nonexistent",
        // which names the file it is given and tells the destructor there is nothing to remove.
        if (!inMemory) {
            char templ[] = "/tmp/qdbench-XXXXXX";
            dir = ::mkdtemp(templ);
        }
        file = std::make_unique<TPageFileManager>(dir + "/bench.dsk", -1, 8, 4096, inMemory, "", "",
                                                  "benchmark password", qd::kModeCreate);
        // Before any timing, every page 1..256 is written once as an encrypted data page, so the
        // read benchmarks always find a written page.
        file->AddPages(kPages);
        file->InitPage(page);
        std::memset(page.Data, 0x5A, size_t(file->PageDataSize()));
        page.Header.PageType = qd::kPageTypeData;
        page.Header.EncryptionType = 1;
        for (int32_t p = 1; p <= kPages; ++p) file->WritePage(page, p);
    }
    ~Container() {
        file->FreePage(page);
        file.reset();
        if (dir != "/nonexistent") std::filesystem::remove_all(dir);
    }
    std::string dir = "/nonexistent";
    std::unique_ptr<TPageFileManager> file;
    TPageRecord page;
};

void PageWrite(benchmark::State& state, bool inMemory) {
    Container c(inMemory);
    int32_t p = 0;
    for (auto _ : state) {
        // Set again before each write so every timed write asks for encryption, whatever the
        // previous call left in the header.
        c.page.Header.EncryptionType = 1;
        // Pages are numbered from 1: p = 0 writes page 1, p = 255 writes page 256, and p = 256
        // wraps back to page 1.
        if (!c.file->WritePage(c.page, 1 + (p++ % kPages))) state.SkipWithError("write failed");
    }
    // Throughput counts only the data part of a page (PageDataSize), not the full page the store
    // keeps.
    state.SetBytesProcessed(state.iterations() * c.file->PageDataSize());
}

void PageRead(benchmark::State& state, bool inMemory) {
    Container c(inMemory);
    int32_t p = 0;
    for (auto _ : state) {
        if (!c.file->ReadPage(c.page, 1 + (p++ % kPages))) state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(state.iterations() * c.file->PageDataSize());
}

void BM_PageStoreEncryptWriteMemory(benchmark::State& s) { PageWrite(s, true); }
void BM_PageStoreEncryptWriteDisk(benchmark::State& s) { PageWrite(s, false); }
void BM_PageStoreDecryptReadMemory(benchmark::State& s) { PageRead(s, true); }
void BM_PageStoreDecryptReadDisk(benchmark::State& s) { PageRead(s, false); }

BENCHMARK(BM_PageStoreEncryptWriteMemory);
BENCHMARK(BM_PageStoreEncryptWriteDisk);
BENCHMARK(BM_PageStoreDecryptReadMemory);
BENCHMARK(BM_PageStoreDecryptReadDisk);

}  // namespace
