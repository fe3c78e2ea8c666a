#pragma once
// Task metrics: completions on whitelisted connections become scalar points
// in the sinks' metric buffer, delivered with the log events' batch call.
// Capture and the per-second rate series are hooks for now: they add no
// points yet; delivery sends whatever the buffer holds.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quib/api_client.h"
#include "quib/event.h"
#include "quib/log_forwarder.h"

namespace quib {

struct SinkState;

struct TaskMetricState {
    // The descriptor's "task_metrics_fields", as given.
    std::vector<std::string> requested_fields;
};

// Called for a completion on a known, whitelisted connection when metrics are on.
void capture_task_metrics(SinkState& sinks, LogForwarder& log, const RequestCompleted& event, std::string_view host,
                          uint64_t now_ms);

// Whether the per-second rate clock runs (the reporter loop ticks it once a pass).
bool rate_clock_started(const SinkState& sinks);
void rate_tick(SinkState& sinks, LogForwarder& log, uint64_t now_sec);

// Sends the buffered points with send_events and logs the outcome.
void deliver_task_metrics(SinkState& sinks, ApiClient& client, LogForwarder& log);

}  // namespace quib
