#pragma once
// Helpers of the virtual-drive library that do not touch FUSE: the
// spelling-insensitive key of a name, the errno value of a callback result
// and the FILETIME <-> timespec conversions. Text conversion and the name
// rule come from the container layout (container/Text.h, NameRule.h).

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qd::efs {

// The key under which two spellings of one name meet: each character mapped
// to upper and then to lower case (simple, one-to-one mappings of the
// C.UTF-8 locale; ASCII only when that locale is missing).
std::string FoldName(std::string_view utf8);

// errno value (positive) for a callback result; 0 for success. Unknown
// failures are EIO.
int ErrnoOf(int32_t result);

timespec FileTimeToTimespec(int64_t fileTime);
int64_t TimespecToFileTime(const timespec& ts);

// A value for a FUSE "-o name=value" option: "," and "\" escaped with "\".
std::string EscapeOptionValue(std::string_view value);

}  // namespace qd::efs
