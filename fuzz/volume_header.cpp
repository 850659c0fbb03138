// The container stream's open: the search for the volume header behind
// foreign bytes and the part chain. The input is the first part file; a
// second part named by it may follow only when the input says so.

#include <vector>

#include "FuzzFiles.h"
#include "FuzzTarget.h"
#include "engine/SFSHugeFile.h"
#include "platform/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qd::fuzz::ClearScratch();
    const std::string path = qd::fuzz::WriteScratch("c.dsk", data, size);
    try {
        qd::TSFSHugeFile f(path, true, false, false, -1);
        if (f.Open(false, true)) {
            std::vector<uint8_t> buffer(4096);
            const int64_t total = f.GetSize();
            if (total < 0) __builtin_trap();
            f.SetPosition(0);
            for (int64_t at = 0; at < total && at < (1 << 20); at += int64_t(buffer.size()))
                if (f.Read(buffer.data(), int64_t(buffer.size())) <= 0) break;
        }
    } catch (const qd::Exception&) {
    }
    return 0;
}
