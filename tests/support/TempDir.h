#pragma once
// A fresh folder under the system temp folder, removed with everything in it
// when the fixture ends.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qd::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Path of `name` inside the folder.
    std::string operator/(const std::string& name) const { return (FPath / name).string(); }
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

std::vector<uint8_t> ReadAll(const std::string& fileName);
void WriteAll(const std::string& fileName, const std::vector<uint8_t>& bytes);
// Deterministic filler bytes for round-trip checks.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed = 1);

}  // namespace qd::test
