#pragma once
// A private scratch folder for fuzz targets that need their input as a file.

#include <cstdint>
#include <string>

namespace qd::fuzz {

// The folder (made once per process, removed at exit).
const std::string& ScratchFolder();
// Writes data to ScratchFolder()/name and answers the path.
std::string WriteScratch(const std::string& name, const uint8_t* data, size_t size);
// Removes every file of the scratch folder.
void ClearScratch();

}  // namespace qd::fuzz
