/*
 * Raises EOSError from errno, which is read first so building the message cannot change it.
 */
#include "platform/Exception.h"

#include <cerrno>
#include <cstring>

namespace qd {

void RaiseLastOSError(const std::string& what) {
    int err = errno;
    throw EOSError(what + ": " + std::strerror(err), err);
}

}  // namespace qd
