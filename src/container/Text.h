#pragma once
// Text conversion between the drive's UTF-8 names and the UTF-16 names of
// the drive callbacks, on ICU. The strict form refuses malformed input
// (overlong forms, surrogates, values above U+10FFFF, cut sequences); the
// lenient forms replace what cannot be converted with U+FFFD.

#include <string>
#include <string_view>

namespace qd {

bool IsWellFormedUtf8(std::string_view text);
// Strict UTF-8 -> UTF-16: false (out emptied) for malformed input.
bool Utf8ToUtf16(std::string_view in, std::u16string& out);
// Lenient conversions.
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);

}  // namespace qd
