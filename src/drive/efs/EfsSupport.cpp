/*
 * Turns names into a case-folded key, maps callback result codes to errno values, converts
 * FILETIME values to and from timespec, and escapes FUSE option values. FoldName walks its input
 * with the local UTF-8 decoder and encoder. It lowercases ASCII directly and sends other code
 * points through towupper_l and then towlower_l in a C.UTF-8 locale that FoldLocale creates once.
 * Bytes that do not decode are copied unchanged.
 */
#include "drive/efs/EfsSupport.h"

#include <cerrno>
#include <locale.h>
#include <wctype.h>

#include "drive/efs/Efs.h"
#include "platform/Time.h"

namespace qd::efs {
namespace {

// Decodes the code point at s[i] and advances i; false when malformed.
bool DecodeUtf8(std::string_view s, size_t& i, char32_t& cp) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        cp = c;
        ++i;
        return true;
    }
    // The lead byte fixes the sequence length and its payload bits; least is the smallest code
    // point that length may carry, so an overlong form such as C0 80 decodes to 0, below 0x80, and
    // is refused.
    size_t extra;
    char32_t least;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
        least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
        least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
        least = 0x10000;
    } else {
        return false;
    }
    // Needs extra continuation bytes after s[i]; with i at the last byte and extra 1, size - i is
    // 1 and the call fails without reading past the end.
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
        const unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Values beyond U+10FFFF and UTF-16 surrogate halves are refused too, so i only advances over
    // a sequence EncodeUtf8 writes back the same.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
    return true;
}

void EncodeUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// newlocale may return locale_t(0) when C.UTF-8 is missing; FoldName then leaves non-ASCII code
// points unfolded.
locale_t FoldLocale() {
    // Created once and kept for the life of the process.
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return locale;
}

}  // namespace

std::string FoldName(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const locale_t locale = FoldLocale();
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : char(c);
            ++i;
            continue;
        }
        const size_t start = i;
        char32_t cp;
        if (!DecodeUtf8(utf8, i, cp)) {
            out += char(c);  // not text: kept byte for byte
            // DecodeUtf8 leaves i untouched on failure; restarting one byte later lets a valid
            // sequence after the bad byte still decode.
            i = start + 1;
            continue;
        }
        if (locale != locale_t(0)) {
            const wint_t folded = ::towlower_l(::towupper_l(wint_t(cp), locale), locale);
            // A fold result outside the Unicode range or in the surrogate block is ignored and the
            // decoded code point kept, so EncodeUtf8 gets only encodable values.
            if (folded <= 0x10FFFF && !(folded >= 0xD800 && folded <= 0xDFFF)) cp = char32_t(folded);
        }
        EncodeUtf8(cp, out);
    }
    return out;
}

int ErrnoOf(int32_t result) {
    switch (result) {
        case kEfsSuccess:
            return 0;
        case kEfsFileNotFound:
        case kEfsPathNotFound:
            return ENOENT;
        case kEfsAccessDenied:
            return EACCES;
        case kEfsFileExists:
        case kEfsAlreadyExists:
            return EEXIST;
        case kEfsDirectoryNotEmpty:
        case kEfsNotEmpty:
            return ENOTEMPTY;
        case kEfsDiskFull:
            return ENOSPC;
        case kEfsNotADirectory:
            return ENOTDIR;
        case kEfsInvalidName:
            return EINVAL;
        default:
            return EIO;
    }
}

timespec FileTimeToTimespec(int64_t fileTime) {
    int64_t seconds, nanoseconds;
    FileTimeToUnix(fileTime, seconds, nanoseconds);
    timespec ts{};
    ts.tv_sec = time_t(seconds);
    ts.tv_nsec = long(nanoseconds);
    return ts;
}

int64_t TimespecToFileTime(const timespec& ts) { return UnixToFileTime(int64_t(ts.tv_sec), int64_t(ts.tv_nsec)); }

// Example: a,b\c becomes a\,b\\c.
std::string EscapeOptionValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace qd::efs
