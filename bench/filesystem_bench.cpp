// Sequential file I/O through the file-system facade on a disk container, and
// opening a container that holds 100,000 items.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/PageFileManager.h"
#include "engine/SingleFileSystem.h"

namespace {

using qd::TSingleFileSystem;

// Each pass moves 256 MiB in 128 KiB calls, so one pass is 256 MiB / 128 KiB = 2,048 FileWrite or
// FileRead calls.
constexpr int64_t kFileBytes = 256LL << 20;
constexpr int32_t kCallBytes = 128 << 10;

std::string TempFolder() {
    char templ[] = "/tmp/qdbench-XXXXXX";
    return ::mkdtemp(templ);
}

// Resident memory of this process in bytes.
int64_t ResidentBytes() {
    // statm gives sizes in pages and its second field is the resident set, so the count is scaled
    // by the system page size (for example 25,000 pages × 4096 = 102.4 MB).
    std::ifstream in("/proc/self/statm");
    int64_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_FacadeSequentialWrite(benchmark::State& state) {
    std::string dir = TempFolder();
    std::vector<uint8_t> buffer(kCallBytes, 0x33);
    for (auto _ : state) {
        // Deleting the last container and making a fresh one with an open handle stays out of the
        // timing, so every timed pass writes into an empty container; the close and the teardown
        // of the facade after ResumeTiming are timed.
        state.PauseTiming();
        std::filesystem::remove(dir + "/w.dsk");
        auto fs = std::make_unique<TSingleFileSystem>(dir + "/w.dsk", qd::kModeCreate, "bench");
        int32_t h = fs->FileOpen("\\big", qd::kModeCreate);
        state.ResumeTiming();
        for (int64_t done = 0; done < kFileBytes; done += kCallBytes)
            if (fs->FileWrite(h, buffer.data(), kCallBytes) != kCallBytes) state.SkipWithError("short write");
        fs->FileClose(h);
        fs.reset();
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    std::filesystem::remove_all(dir);
}

void BM_FacadeSequentialRead(benchmark::State& state) {
    std::string dir = TempFolder();
    std::vector<uint8_t> buffer(kCallBytes, 0x33);
    {
        // Written once, untimed, in its own scope so this facade is gone before the file is
        // reopened exclusively; each iteration then reads the same 256 MiB from the start through
        // a new read handle.
        TSingleFileSystem fs(dir + "/r.dsk", qd::kModeCreate, "bench");
        int32_t h = fs.FileOpen("\\big", qd::kModeCreate);
        for (int64_t done = 0; done < kFileBytes; done += kCallBytes) fs.FileWrite(h, buffer.data(), kCallBytes);
        fs.FileClose(h);
    }
    TSingleFileSystem fs(dir + "/r.dsk", qd::kOpenExclusive, "bench");
    for (auto _ : state) {
        int32_t h = fs.FileOpen("\\big", qd::kOpenRead);
        for (int64_t done = 0; done < kFileBytes; done += kCallBytes)
            if (fs.FileRead(h, buffer.data(), kCallBytes) != kCallBytes) state.SkipWithError("short read");
        fs.FileClose(h);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    std::filesystem::remove_all(dir);
}

// 100,000 items: 1,000 folders of 99 files each.
void BM_OpenContainerWith100kItems(benchmark::State& state) {
    std::string dir = TempFolder();
    std::string name = dir + "/many.dsk";
    {
        // 1,000 folders plus 1,000 × 99 = 99,000 files give the 100,000 items that ItemCount is
        // checked against below.
        TSingleFileSystem fs(name, qd::kModeCreate, "bench");
        for (int d = 0; d < 1000; ++d) {
            std::string folder = "\\Folder number " + std::to_string(d);
            fs.CreateDir(folder);
            for (int f = 0; f < 99; ++f)
                fs.FileCreate(folder + "\\Document " + std::to_string(f) + ".txt");
        }
    }
    int64_t peakGrowth = 0;
    for (auto _ : state) {
        // Resident size is sampled around the constructor alone, so memory_MB is the largest
        // growth caused by opening, over all iterations; the teardown is paused out of the timing.
        int64_t before = ResidentBytes();
        auto fs = std::make_unique<TSingleFileSystem>(name, qd::kOpenExclusive, "bench");
        int64_t after = ResidentBytes();
        peakGrowth = std::max(peakGrowth, after - before);
        if (fs->ItemCount() != 100000) state.SkipWithError("wrong item count");
        state.PauseTiming();
        fs.reset();
        state.ResumeTiming();
    }
    state.counters["items"] = 100000;
    state.counters["memory_MB"] = double(peakGrowth) / 1e6;
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_FacadeSequentialWrite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FacadeSequentialRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenContainerWith100kItems)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
