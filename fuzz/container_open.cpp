// A whole container from a mutated file: open it, list every folder, read
// every file, and repair it as the tools do. Damage must end in an engine error, never a
// crash, a hang or an allocation the file's size does not justify.

#include <string>
#include <vector>

#include "FuzzFiles.h"
#include "FuzzTarget.h"
#include "engine/FileRec.h"
#include "engine/OpenMode.h"
#include "engine/SingleFileSystem.h"
#include "platform/Exception.h"

namespace {

constexpr int kMaxDepth = 8;
constexpr int kMaxItems = 2000;
constexpr int32_t kMaxRead = 1 << 20;

void Walk(qd::TSingleFileSystem& fs, const std::string& folder, int depth, int& items) {
    if (depth > kMaxDepth) return;
    std::vector<qd::TSearchRec> children;
    qd::TSearchRec sr;
    for (int32_t rc = fs.FindFirst(folder + "\\*.*", qd::faAnyFile, sr); rc == 0 && items < kMaxItems;
         rc = fs.FindNext(sr), ++items)
        children.push_back(sr);
    fs.FindClose(sr);
    std::vector<uint8_t> buffer;
    for (const qd::TSearchRec& c : children) {
        const std::string path = folder + "\\" + c.Name;
        if (c.Attr & qd::faDirectory) {
            Walk(fs, path, depth + 1, items);
            continue;
        }
        const int32_t h = fs.FileOpen(path, qd::kOpenRead);
        if (h < 0) continue;
        const int64_t size = fs.FileSeek(h, 0, qd::soEnd);
        fs.FileSeek(h, 0, qd::soBeginning);
        const int32_t want = int32_t(size < 0 ? 0 : (size > kMaxRead ? kMaxRead : size));
        buffer.resize(size_t(want));
        fs.FileRead(h, buffer.data(), want);
        fs.FileClose(h);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qd::fuzz::ClearScratch();
    const std::string path = qd::fuzz::WriteScratch("c.dsk", data, size);
    try {
        qd::TSingleFileSystem fs(path, qd::kOpenRead, "pw");
        int items = 0;
        Walk(fs, "", 0, items);
    } catch (const qd::Exception&) {
    }
    try {
        // As qdisk repair opens it: salvage mode, strict rebuild.
        qd::TSingleFileSystem fs(path, qd::kOpenExclusive, "pw", "", "", 0, qd::TStorageEnv::Default(),
                                 qd::TOpenPurpose::Salvage);
        std::string log;
        fs.Repair(log, true);
    } catch (const qd::Exception&) {
    }
    return 0;
}
