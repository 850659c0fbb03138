#pragma once
// A failure the command-line tool reports as one line on stderr and a
// non-zero exit status.

#include <stdexcept>
#include <string>

namespace qd::cli {

class TCliError : public std::runtime_error {
public:
    explicit TCliError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace qd::cli
