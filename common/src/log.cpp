/*
 * Writes lines to standard error under one process-wide mutex so that lines from different threads
 * never interleave, optionally with the "[quib-proxy] " prefix, and holds the debug switch.
 */
#include "quib/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

namespace quib {
namespace {

std::mutex& stderr_mutex() {
    static std::mutex m;
    return m;
}

// Relaxed order is enough: the flag guards no other data, so readers need only see the new value
// eventually.
std::atomic<bool> g_debug{false};

// Loops over partial writes and retries a write interrupted by a signal; any other error drops the
// rest of the text.
void write_all_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void write_stderr_line(std::string_view line) {
    // The line and its newline are built into one buffer before locking, so the lock covers only
    // the write calls.
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    std::lock_guard lock(stderr_mutex());
    write_all_stderr(whole);
}

void log_line(std::string_view message) {
    std::string whole;
    whole.reserve(message.size() + 14);
    whole.append("[quib-proxy] ");
    whole.append(message);
    std::lock_guard lock(stderr_mutex());
    whole.push_back('\n');
    write_all_stderr(whole);
}

std::string conn_prefix(uint64_t conn_id) { return "[C" + std::to_string(conn_id) + "] "; }

std::string conn_prefix(uint64_t conn_id, uint64_t stream_id) {
    return "[C" + std::to_string(conn_id) + "][S" + std::to_string(stream_id) + "] ";
}

bool debug_enabled() { return g_debug.load(std::memory_order_relaxed); }
void set_debug_enabled(bool on) { g_debug.store(on, std::memory_order_relaxed); }

}  // namespace quib
