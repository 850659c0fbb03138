#pragma once
// Helpers shared by the shell tests.

#include <optional>
#include <string>

namespace qd::test {

// The settings text of a disk file, read through a read-only open.
std::string ConfigText(const std::string& disk, const std::string& password);
// The content of one file inside a disk file ("\\Data\\a.txt"); nullopt when
// the file cannot be opened.
std::optional<std::string> FileText(const std::string& disk, const std::string& password,
                                    const std::string& path);

}  // namespace qd::test
