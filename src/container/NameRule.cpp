/*
 * Holds three separate checks on names: the full rule for names being stored, the weaker test that
 * a name read back can stand as one path segment, and an escaped form for printing. None of them
 * changes the name it is given.
 */
#include "container/NameRule.h"

#include "container/Text.h"

namespace qd {

bool IsStorableName(std::string_view name) {
    // The limit counts bytes, not characters, so a name of multi-byte UTF-8 characters reaches it
    // with fewer than 255 characters.
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameBytes) return false;
    bool ascii = true;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
        switch (c) {
            case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                return false;
            default:
                break;
        }
        if (c >= 0x80) ascii = false;
    }
    // The UTF-8 check runs only when some byte is 0x80 or above; pure ASCII names skip it.
    return ascii || IsWellFormedUtf8(name);
}

// Checks nothing beyond separators and the two dot names, so control characters and overlong names
// pass this test.
bool IsPathSegment(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('\\') == std::string_view::npos &&
           name.find('/') == std::string_view::npos;
}

std::string EscapedName(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            // Two lowercase hex digits, high nibble first; a tab (0x09) becomes "\x09". Bytes of
            // 0x80 and above are copied unchanged.
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace qd
