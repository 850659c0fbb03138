#pragma once
// Where the disk password comes from: the terminal (typed without echo), a
// file (its first line), or standard input (its first line). Never an
// argument on the command line, where other users could read it.
//
// At most kPasswordReadLimit bytes are ever read from a source, into a buffer
// that is wiped afterwards; a first line longer than a password can be
// (kMaxPasswordLength bytes) is refused, so /dev/zero or a huge file fails at
// once. Files and FIFOs are read as a stream up to the first line break.

#include <cstddef>
#include <string>

namespace qd::cli {

struct TPasswordOptions {
    std::string File;
    bool Stdin = false;
};

constexpr size_t kPasswordReadLimit = 512;

// confirm asks twice on the terminal and refuses two different entries.
std::string ReadPassword(const TPasswordOptions& options, bool confirm);

// The first line of a password file. Warns on stderr, as ssh does for keys,
// when the file can be read by its group or by others.
std::string ReadPasswordFile(const std::string& path);

// First line of `text` without its line break.
std::string FirstLine(const std::string& text);

}  // namespace qd::cli
