#pragma once
// The reporter's log-line buffer: status lines of every reporter component
// wait here and reach the backend as log events at the next flush.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quib/api_client.h"

namespace quib {

inline constexpr size_t kMaxPendingLogLines = 1000;

struct LogForwarder {
    std::string task;
    // The descriptor's worker_id, or "tovarin-quib-reporter" when it is empty.
    std::string worker;
    std::vector<std::string> lines;
    // Lines refused since the last flush.
    uint64_t dropped = 0;
};

LogForwarder make_log_forwarder(std::string task, std::string_view worker_id);

// Appends a copy while fewer than 1000 lines are pending, else counts it dropped.
void push_line(LogForwarder& log, std::string_view line);

// Takes every pending line, plus the overflow line when lines were dropped,
// as compact log events stamped now_ms + i; the buffer and the count are
// emptied. No events when nothing is pending and nothing was dropped.
std::vector<std::string> take_log_events(LogForwarder& log, uint64_t now_ms);

// Sends the pending lines as log events; a failure writes
// "WARNING: QUIB reporter log forwarding failed: {}" to standard error.
// Taken lines are never resent.
void flush_logs(LogForwarder& log, ApiClient& client);

}  // namespace quib
