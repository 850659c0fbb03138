/*
 * Creates one private temporary folder per process on first use, under TMPDIR or else /tmp, and
 * registers an exit handler that empties and then removes it. WriteScratch puts input bytes into a
 * named file there, replacing earlier content, and answers its path. ClearScratch unlinks the
 * folder's entries.
 */
#include "FuzzFiles.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qd::fuzz {
namespace {

std::string MakeFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qd-fuzz-XXXXXX";
    // mkdtemp replaces the XXXXXX in the pattern's own buffer, so the returned pattern is the
    // created folder.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    std::atexit([] {
        ClearScratch();
        ::rmdir(ScratchFolder().c_str());
    });
    return pattern;
}

}  // namespace

const std::string& ScratchFolder() {
    // Never destroyed: the exit handler that removes the folder runs after
    // the destructors of function-local statics made before it.
    static const std::string* folder = new std::string(MakeFolder());
    return *folder;
}

std::string WriteScratch(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = ScratchFolder() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    return path;
}

void ClearScratch() {
    if (DIR* d = ::opendir(ScratchFolder().c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ::unlink((ScratchFolder() + "/" + e->d_name).c_str());
        ::closedir(d);
    }
}

}  // namespace qd::fuzz
