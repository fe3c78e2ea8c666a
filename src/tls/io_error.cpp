/*
 * Formats an errno value with the message that GNU strerror_r returns, which may not be buf.
 */
#include "tls/io_error.h"

#include <cstring>

namespace quib {

std::string os_error_text(int error_number) {
    char buf[256];
    const char* message = ::strerror_r(error_number, buf, sizeof buf);
    return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace quib
