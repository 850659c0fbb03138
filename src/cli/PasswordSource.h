#pragma once
// Where the disk password comes from: the terminal (typed without echo), a
// file (its first line), or standard input (its first line). Never an
// argument on the command line, where other users could read it.

#include <string>

namespace qd::cli {

struct TPasswordOptions {
    std::string File;
    bool Stdin = false;
};

// confirm asks twice on the terminal and refuses two different entries.
std::string ReadPassword(const TPasswordOptions& options, bool confirm);

// First line of `text` without its line break.
std::string FirstLine(const std::string& text);

}  // namespace qd::cli
