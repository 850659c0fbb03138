/*
 * Creates a uniquely named folder with mkdtemp and removes it recursively on destruction, ignoring
 * errors. Also provides whole-file read and write helpers and seeded filler bytes.
 */
#include "support/TempDir.h"

#include <fstream>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace qd::test {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qdtest-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in templ's own buffer, so templ then holds the created
    // name.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    FPath = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(FPath, ec);
}

std::vector<uint8_t> ReadAll(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& fileName, const std::vector<uint8_t>& bytes) {
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(size);
    // The same seed always yields the same bytes; each byte is the low byte of one generator
    // output.
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

}  // namespace qd::test
