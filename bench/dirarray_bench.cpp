// Directory table: bulk load of a large directory at open time, path lookups
// and the name comparison behind every index probe.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cipher/NameCompare.h"
#include "engine/DIRArray.h"

namespace {

using qd::FileRec;
using qd::TDIRArray;

constexpr int32_t kItems = 100000;

// A plausible tree: about one item in twelve is a folder, files are spread
// over the folders, names mix camera files, office documents, dated folders,
// numbered copies and some non-ASCII names; a few slots are deleted.
std::vector<FileRec> MakeDirectory(int32_t count, uint32_t seed) {
    static const char* const stems[] = {"IMG_", "DSC", "Report", "invoice-", "Übersicht", "notes",
                                        "Präsentation", "backup_", "README", "data", "Scan ", "résumé"};
    static const char* const exts[] = {".JPG", ".jpg", ".pdf", ".docx", ".xlsx", ".txt", ".png", ".zip", ""};
    static const char* const folders[] = {"Projects", "Photos", "2023-05 Invoices", "Archive", "Documents",
                                          "Code", "Dokumente", "Music", "tmp", "Übersichten"};
    std::mt19937 rng(seed);
    std::vector<FileRec> items(static_cast<size_t>(count));
    std::vector<int32_t> dirs;
    for (int32_t i = 0; i < count; ++i) {
        FileRec& rec = items[size_t(i)];
        std::memset(&rec, 0, sizeof rec);
        rec.FirstMapPageNo = -1;
        const bool isDir = i < 10 || rng() % 12 == 0;
        rec.ParentID = dirs.empty() || rng() % 50 == 0 ? -1 : dirs[rng() % dirs.size()];
        std::string name;
        if (isDir) {
            name = std::string(folders[rng() % 10]) + " " + std::to_string(rng() % 400);
            rec.Attr = qd::faDirectory;
            rec.IsDirectory = 1;
            dirs.push_back(i);
        } else {
            name = std::string(stems[rng() % 12]) + std::to_string(rng() % 10000);
            if (rng() % 5 == 0) name += " (" + std::to_string(1 + rng() % 3) + ")";
            name += exts[rng() % 9];
            rec.Attr = qd::faArchive;
            rec.Size = int64_t(rng());
        }
        rec.SetName(name);
        rec.Deleted = rng() % 50 == 0;
    }
    return items;
}

const std::vector<FileRec>& Directory() {
    static const std::vector<FileRec> items = MakeDirectory(kItems, 1);
    return items;
}

// Opening a container: all slots appended, both indexes built by sorting.
void DirBulkLoad100k(benchmark::State& state) {
    const auto& items = Directory();
    qd::CompareNames("a", "b");  // choose the collation outside the timing
    TDIRArray table(7, 70);
    for (auto _ : state) {
        table.SetSize(0);
        table.LoadItems(items.data(), int32_t(items.size()));
        benchmark::DoNotOptimize(table.IndexedCount());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(items.size()));
}
BENCHMARK(DirBulkLoad100k)->Unit(benchmark::kMillisecond);

// Loading slot by slot through AddItem (one sorted insert per item), for
// comparison with the bulk load; 20,000 items.
void DirAddItem20k(benchmark::State& state) {
    const auto& items = Directory();
    for (auto _ : state) {
        TDIRArray table(7, 70);
        for (int32_t i = 0; i < 20000; ++i) table.AddItem(items[size_t(i)]);
        benchmark::DoNotOptimize(table.IndexedCount());
    }
    state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(DirAddItem20k)->Unit(benchmark::kMillisecond);

// Full-path lookups of existing items in the 100,000-item table.
void DirResolvePath(benchmark::State& state) {
    const auto& items = Directory();
    TDIRArray table(7, 70);
    table.LoadItems(items.data(), int32_t(items.size()));
    std::vector<std::string> paths;
    for (int32_t i = 0; i < kItems && paths.size() < 1000; i += 97)
        if (!items[size_t(i)].Deleted) paths.push_back(table.GetItemPath(i));
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.ResolvePath(paths[k], -1));
        k = (k + 1) % paths.size();
    }
}
BENCHMARK(DirResolvePath);

void CompareNamesAscii(benchmark::State& state) {
    const std::string a = "IMG_4521 (2).JPG", b = "img_4521 (2).jpg", c = "IMG_4522.JPG";
    for (auto _ : state) {
        benchmark::DoNotOptimize(qd::CompareNames(a, b));
        benchmark::DoNotOptimize(qd::CompareNames(a, c));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(CompareNamesAscii);

void CompareNamesNonAscii(benchmark::State& state) {
    const std::string a = "Übersicht 2023.pdf", b = "übersicht 2023.PDF", c = "Präsentation.pptx";
    for (auto _ : state) {
        benchmark::DoNotOptimize(qd::CompareNames(a, b));
        benchmark::DoNotOptimize(qd::CompareNames(a, c));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(CompareNamesNonAscii);

}  // namespace
