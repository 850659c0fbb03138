// Repair and password change of a container holding 256 MiB in 1,000 files,
// beside a plain copy of the container file.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/PageFileManager.h"
#include "engine/SingleFileSystem.h"

namespace {

using qd::TSingleFileSystem;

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

Fixture& Shared() {
    static Fixture fixture;
    return fixture;
}

double CopySeconds(const std::string& from, const std::string& to) {
    auto start = std::chrono::steady_clock::now();
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove(to);
    return s;
}

void BM_CopyContainerFile(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) {
        std::filesystem::copy_file(f.name, f.dir + "/copy.dsk", std::filesystem::copy_options::overwrite_existing);
        state.PauseTiming();
        std::filesystem::remove(f.dir + "/copy.dsk");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(std::filesystem::file_size(f.name)));
}

void BM_Repair(benchmark::State& state) {
    Fixture& f = Shared();
    double copy = CopySeconds(f.name, f.dir + "/copy.dsk");
    TSingleFileSystem fs(f.name, 18, "first");
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::string log;
        if (!fs.Repair(log, true)) state.SkipWithError("repair failed");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["x_copy"] = total / double(state.iterations()) / copy;
}

void BM_ChangePassword(benchmark::State& state) {
    Fixture& f = Shared();
    double copy = CopySeconds(f.name, f.dir + "/copy.dsk");
    TSingleFileSystem fs(f.name, 18, "first");
    bool toSecond = true;
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!fs.ChangePassword(toSecond ? "second" : "first", "", "")) state.SkipWithError("change failed");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        toSecond = !toSecond;
    }
    if (!toSecond) fs.ChangePassword("first", "", "");
    state.counters["x_copy"] = total / double(state.iterations()) / copy;
}

BENCHMARK(BM_CopyContainerFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Repair)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChangePassword)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
