#pragma once
// Which names an item of the drive may have. One rule for every way in (the
// mounted drive, the command-line tool): 1 to 255 bytes of well-formed UTF-8,
// not "." or "..", no control character (below 0x20, or DEL) and none of
//   \ / : * ? " < > |
// Names stored in a container by other builds may break the rule; callers
// that read names from a container must still treat each as one opaque
// segment.

#include <string>
#include <string_view>

namespace qd {

inline constexpr size_t kMaxNameBytes = 255;

bool IsStorableName(std::string_view name);

// Whether a name read from a container can stand as one segment of a path:
// not empty, not "." or "..", no "\" or "/". A stored name that is not
// (a damaged or foreign directory) must never be joined into a path, where
// it would name another item.
bool IsPathSegment(std::string_view name);

// A stored name for showing on a terminal: control characters (and DEL)
// become \xNN, and a backslash becomes "\\", so the text cannot move the
// cursor or pass for another name.
std::string EscapedName(std::string_view name);

}  // namespace qd
