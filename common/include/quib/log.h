#pragma once
// Every proxy line is "[quib-proxy] " + message + "\n" on standard error,
// written whole under one lock so lines from different threads never mix.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace quib {

// Writes "[quib-proxy] {message}\n" to standard error in one piece.
void log_line(std::string_view message);

// Whether debug lines appear. Set once at start-up before other threads exist.
bool debug_enabled();
void set_debug_enabled(bool on);

// A debug line: `make_line` runs (and the line is formatted) only when the
// debug log is on.
template <typename MakeLine>
    requires std::invocable<MakeLine&>
void debug_log(MakeLine&& make_line) {
    if (debug_enabled()) log_line(make_line());
}

// The prefix of every line about a connection that has its id: "[C42] ".
std::string conn_prefix(uint64_t conn_id);
// The prefix of a line about one stream of a connection: "[C42][S7] ".
std::string conn_prefix(uint64_t conn_id, uint64_t stream_id);

// Writes a line to standard error exactly as given (plus "\n"), under the
// same lock. Used by the reporter's "WARNING: QUIB " lines.
void write_stderr_line(std::string_view line);

}  // namespace quib
