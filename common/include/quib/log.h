#pragma once
// Every proxy line is "[quib-proxy] " + message + "\n" on standard error,
// written whole under one lock so lines from different threads never mix.
#include <string_view>

namespace quib {

// Writes "[quib-proxy] {message}\n" to standard error in one piece.
void log_line(std::string_view message);

// log_line when the debug log is on, otherwise nothing.
void debug_log(std::string_view message);

// Whether debug lines appear. Set once at start-up before other threads exist.
bool debug_enabled();
void set_debug_enabled(bool on);

// Writes a line to standard error exactly as given (plus "\n"), under the
// same lock. Used by the reporter's "WARNING: QUIB " lines.
void write_stderr_line(std::string_view line);

}  // namespace quib
