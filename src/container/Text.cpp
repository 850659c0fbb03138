/*
 * Checks UTF-8 and converts between UTF-8 and UTF-16 with ICU. ICU takes int32_t lengths, so any
 * text longer than INT32_MAX is refused first. Each conversion makes two ICU calls: a sizing call
 * with no buffer, then the real conversion into a buffer of that size. Utf8ToWide and WideToUtf8
 * replace ill-formed input with U+FFFD, while Utf8ToUtf16 refuses it.
 */
#include "container/Text.h"

#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <climits>

namespace qd {
namespace {

constexpr UChar32 kReplacementChar = 0xFFFD;

// -1 marks a length that does not fit ICU's int32_t.
int32_t Length32(size_t n) { return n > size_t(INT32_MAX) ? -1 : static_cast<int32_t>(n); }

}  // namespace

bool IsWellFormedUtf8(std::string_view text) {
    const int32_t length = Length32(text.size());
    if (length < 0) return false;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT moves i past one code point and sets c below 0 when the bytes there are
        // ill-formed.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

bool Utf8ToUtf16(std::string_view in, std::u16string& out) {
    out.clear();
    // Empty input succeeds with an empty result, and ill-formed input fails before any conversion.
    if (in.empty()) return true;
    if (!IsWellFormedUtf8(in)) return false;
    out = Utf8ToWide(in);
    return true;
}

std::u16string Utf8ToWide(std::string_view text) {
    const int32_t inLength = Length32(text.size());
    // Empty and oversized input both give an empty result, so the caller cannot tell them apart
    // from a failed conversion.
    if (inLength <= 0) return {};
    UErrorCode err = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), inLength, kReplacementChar, nullptr, &err);
    // The sizing call is expected to end with U_BUFFER_OVERFLOW_ERROR; any other failure gives up.
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return {};
    std::u16string out(size_t(length), u'\0');
    err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), length, &length, text.data(), inLength, kReplacementChar, nullptr,
                         &err);
    if (U_FAILURE(err)) return {};
    // The second call writes the length it actually produced, and the string is cut to it.
    out.resize(size_t(length));
    return out;
}

std::string WideToUtf8(std::u16string_view text) {
    const int32_t inLength = Length32(text.size());
    // Like Utf8ToWide: empty or oversized input gives an empty string.
    if (inLength <= 0) return {};
    UErrorCode err = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8WithSub(nullptr, 0, &length, text.data(), inLength, kReplacementChar, nullptr, &err);
    // Unpaired surrogates are replaced with U+FFFD, so only an ICU failure other than the expected
    // overflow gives up here.
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return {};
    std::string out(size_t(length), '\0');
    err = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), length, &length, text.data(), inLength, kReplacementChar, nullptr,
                       &err);
    if (U_FAILURE(err)) return {};
    out.resize(size_t(length));
    return out;
}

}  // namespace qd
