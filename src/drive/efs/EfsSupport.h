#pragma once
// Helpers of the virtual-drive library that do not touch FUSE: the UTF-8 /
// UTF-16 conversions between the kernel's names and the callbacks' names,
// the check that keeps names a container cannot hold away from the
// callbacks, the spelling-insensitive key of a name, the errno value of a
// callback result and the FILETIME <-> timespec conversions.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace qd::efs {

// Strict UTF-8 -> UTF-16: false (out unspecified) for malformed input,
// overlong forms, surrogate code points and values above U+10FFFF.
bool Utf8ToUtf16(std::string_view in, std::u16string& out);
// UTF-16 -> UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view in);

// True when one path component may be handed to the callbacks: 1 to 255
// bytes of valid UTF-8 without control characters (below 0x20) and without
// any of  \ / : * ? " < > |
bool IsValidName(std::string_view name);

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
