#include "container/NameRule.h"

#include "container/Text.h"

namespace qd {

bool IsStorableName(std::string_view name) {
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
    return ascii || IsWellFormedUtf8(name);
}

}  // namespace qd
