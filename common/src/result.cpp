/*
 * Turns an operating-system error number into the shared message text and an Error of the matching
 * kind.
 */
#include "quib/result.h"

#include <cerrno>
#include <cstring>

namespace quib {

std::string os_error_text(int err) {
    char buf[256];
    // The returned pointer is used rather than buf, since this form of strerror_r may return a
    // static string instead of filling buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

Error os_error(int err) {
    ErrorKind kind = ErrorKind::Other;
    if (err == ECONNRESET) kind = ErrorKind::ConnectionReset;
    if (err == EPIPE) kind = ErrorKind::BrokenPipe;
    // Per-process (EMFILE) and system-wide (ENFILE) descriptor exhaustion count as the same kind.
    if (err == EMFILE || err == ENFILE) kind = ErrorKind::OutOfDescriptors;
    return Error(os_error_text(err), kind);
}

}  // namespace quib
