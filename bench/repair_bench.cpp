// Repair and password change of a container holding 256 MiB in 1,000 files,
// beside a plain copy of the container file.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "engine/PageFileManager.h"
#include "engine/SingleFileSystem.h"

namespace {

using qd::TSingleFileSystem;

// 1,000 files of 256 KiB give 262,144,000 bytes of data; the first byte carries the file number,
// so no two files are alike.
struct Fixture {
    Fixture() {
        char templ[] = "/tmp/qdbench-XXXXXX";
        dir = ::mkdtemp(templ);
        name = dir + "/r.dsk";
        TSingleFileSystem fs(name, qd::kModeCreate, "first");
        std::vector<uint8_t> data(256 << 10, 0x5C);
        for (int i = 0; i < 1000; ++i) {
            int32_t h = fs.FileOpen("\\file" + std::to_string(i), qd::kModeCreate);
            data[0] = uint8_t(i);
            fs.FileWrite(h, data.data(), int32_t(data.size()));
            fs.FileClose(h);
        }
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
    std::string dir, name;
};

// Built on first use and shared by all four benchmarks, so the container is written once; its
// destructor removes the folder at exit.
Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

// A plain copy of the container file (what cp does), optionally followed by
// fsync of the copy: the rebuild must make its new file durable before the
// swap, so the durable copy is the like-for-like floor.
double CopySeconds(const std::string& from, const std::string& to, bool durable) {
    // The clock covers the copy and, when durable, the fsync; removing the copy afterwards is not
    // counted.
    auto start = std::chrono::steady_clock::now();
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    if (durable) {
        int fd = ::open(to.c_str(), O_RDONLY);
        ::fsync(fd);
        ::close(fd);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove(to);
    return s;
}

void CopyContainer(benchmark::State& state, bool durable) {
    Fixture& f = Shared();
    // Manual time: each iteration reports only the measured copy, and the byte rate uses the
    // container's size on disk.
    for (auto _ : state) state.SetIterationTime(CopySeconds(f.name, f.dir + "/copy.dsk", durable));
    state.SetBytesProcessed(state.iterations() * int64_t(std::filesystem::file_size(f.name)));
}

void BM_CopyContainerFile(benchmark::State& state) { CopyContainer(state, false); }
void BM_CopyContainerFileDurable(benchmark::State& state) { CopyContainer(state, true); }

void BM_Repair(benchmark::State& state) {
    Fixture& f = Shared();
    // Both baselines are measured once before the container is opened; the counters divide the
    // mean timed call by them, so a 1.2 s mean against a 0.4 s copy gives x_copy = 3.
    double copy = CopySeconds(f.name, f.dir + "/copy.dsk", false);
    double durable = CopySeconds(f.name, f.dir + "/copy.dsk", true);
    TSingleFileSystem fs(f.name, qd::kOpenExclusive, "first");
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::string log;
        if (!fs.Repair(log, true)) state.SkipWithError("repair failed");
        // Only the Repair call itself is summed here; the reported benchmark time also includes
        // the loop around it.
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["x_copy"] = total / double(state.iterations()) / copy;
    state.counters["x_durable_copy"] = total / double(state.iterations()) / durable;
}

void BM_ChangePassword(benchmark::State& state) {
    Fixture& f = Shared();
    double copy = CopySeconds(f.name, f.dir + "/copy.dsk", false);
    double durable = CopySeconds(f.name, f.dir + "/copy.dsk", true);
    TSingleFileSystem fs(f.name, qd::kOpenExclusive, "first");
    bool toSecond = true;
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Alternates between "second" and "first", so each call changes the password away from the
        // one set by the call before.
        if (!fs.ChangePassword(toSecond ? "second" : "first", "", "")) state.SkipWithError("change failed");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        toSecond = !toSecond;
    }
    // After an odd number of changes the container is left on "second"; changing it back keeps
    // "first", the password every other opening of the shared fixture uses.
    if (!toSecond) fs.ChangePassword("first", "", "");
    state.counters["x_copy"] = total / double(state.iterations()) / copy;
    state.counters["x_durable_copy"] = total / double(state.iterations()) / durable;
}

BENCHMARK(BM_CopyContainerFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_CopyContainerFileDurable)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_Repair)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChangePassword)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
