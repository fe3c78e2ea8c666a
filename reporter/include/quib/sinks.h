#pragma once
// The reporter's sinks: usage records for metered completions, aggregator
// lines for every completion, and the task-metric points, each in a bounded
// buffer that the reporter loop flushes to the backend.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quib/api_client.h"
#include "quib/descriptor.h"
#include "quib/event.h"
#include "quib/log_forwarder.h"
#include "quib/task_metrics.h"

namespace quib {

// Connections with a start but no completion yet.
inline constexpr size_t kMaxOpenConnections = 1024;
// Each buffer holds at most this many bytes of compact JSON (plus one per item).
inline constexpr size_t kSinkBufferLimit = 15 * 1024 * 1024;
// The reporter loop flushes early once a buffer holds this many bytes.
inline constexpr size_t kEarlyFlushBytes = 1024 * 1024;

struct ConnEntry {
    std::string host;
    bool whitelisted = false;
};

struct ConnTable {
    std::unordered_map<uint64_t, ConnEntry> entries;
};

// Compact JSON texts waiting for the next flush.
struct SinkBuffer {
    std::vector<std::string> items;
    size_t bytes = 0;
};

struct SinkState {
    std::string task;
    std::string user;
    std::string project;
    bool usage_on = false;
    bool metrics_on = false;
    // Present: the aggregator is active (an empty URL counts as present).
    std::optional<std::string> aggregator_url;
    ConnTable conns;
    SinkBuffer usage;
    SinkBuffer aggregator;
    SinkBuffer metrics;
    // Items refused by any buffer since the last flush.
    uint64_t dropped = 0;
    TaskMetricState metric_state;
};

SinkState make_sink_state(const Descriptor& descriptor);

// Whether any sink wants events at all.
bool sinks_active(const SinkState& sinks);

// Appends `item` when the buffer stays within 15 MiB, else counts it in
// `dropped`; false when refused.
bool buffer_item(SinkState& sinks, SinkBuffer& buffer, std::string item);

// Whether a buffer has reached the early-flush size.
bool sinks_need_flush(const SinkState& sinks);

// "anthropic", "openai", "gemini", "unknown" for an empty host, else the host.
std::string provider_for_host(std::string_view host);

// Input tokens neither read from nor written to the cache, floored at 0.
uint64_t fresh_prompt_tokens(const RequestCompleted& event);

// Whether a completion has tokens (in or out) and a non-empty model: only
// those become usage records and metric points.
bool has_metered_tokens(const RequestCompleted& event);

// The usage record of a completion on `host`, when it has tokens and a model.
// `now_ms` stamps a completion whose ts_ms is 0.
std::optional<std::string> usage_record(const SinkState& sinks, const RequestCompleted& event, std::string_view host,
                                        uint64_t now_ms);

// Takes one event into the connection table and the buffers.
void sink_input(SinkState& sinks, LogForwarder& log, const ProxyEvent& event, uint64_t now_ms);

// Delivers the buffers: overflow note, usage records, metric points, then the
// aggregator lines. Taken items are never offered again.
void sink_flush(SinkState& sinks, ApiClient& client, LogForwarder& log);

}  // namespace quib
