// Runs a fuzz target over every saved input of a folder (seeds and the
// inputs that once crashed it), so fixed findings stay fixed.

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzTarget.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s INPUT_FOLDER\n", argv[0]);
        return 2;
    }
    std::vector<std::string> names;
    if (DIR* d = ::opendir(argv[1])) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(std::string(argv[1]) + "/" + e->d_name);
        ::closedir(d);
    }
    if (names.empty()) {
        std::fprintf(stderr, "no inputs in %s\n", argv[1]);
        return 1;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::ifstream in(name, std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
        std::fprintf(stderr, "%s (%zu bytes)\n", name.c_str(), data.size());
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::fprintf(stderr, "%zu inputs ran\n", names.size());
    return 0;
}
