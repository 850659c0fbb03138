#pragma once
// The system's exception class. Every failure that ends an operation inside
// the engine raises one of these with a message naming the class and method,
// a dash and the cause ("TDIRArray.ReadItem - invalid itemNo = 5"). User-facing
// layers show the message as it stands, so the texts are part of the contract.

#include <stdexcept>
#include <string>

namespace qd {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    const std::string Message() const { return what(); }
};

// An operating-system call failed; carries errno so callers can tell a full
// disk from a missing file.
class EOSError : public Exception {
public:
    EOSError(const std::string& message, int errorCode)
        : Exception(message), FErrorCode(errorCode) {}
    int ErrorCode() const { return FErrorCode; }

private:
    int FErrorCode;
};

// Raises EOSError for the current errno with "<what>: <strerror>".
[[noreturn]] void RaiseLastOSError(const std::string& what);

}  // namespace qd
