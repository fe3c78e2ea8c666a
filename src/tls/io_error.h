#pragma once
// Error texts for operating-system and TLS failures on connection threads.
#include <string>

namespace quib {

// "{system message} (os error {n})", e.g. "Connection reset by peer (os error 104)".
std::string os_error_text(int error_number);

}  // namespace quib
