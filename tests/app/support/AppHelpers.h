#pragma once
// Helpers shared by the shell tests.

#include <string>

namespace qd::test {

// The settings text of a disk file, read through a read-only open.
std::string ConfigText(const std::string& disk, const std::string& password);

}  // namespace qd::test
