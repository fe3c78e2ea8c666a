#pragma once
// Task metrics: metered completions on whitelisted connections become scalar
// points ("training_stats_scalar" events) in the sinks' metric buffer, which
// the sink flush delivers with the log events' batch call.
//
// Two kinds of series share one state:
// - per completion (capture): cumulative token counts and request counts per
//   `series` (provider / model), and tool-call signal, totals and per-tool
//   points per `series_chat` (series / chat id); every point carries the
//   completion's iteration and timestamp;
// - per second (rate_tick): for every active `series_chat` label and rate
//   field, what the label accumulated during one wall-clock second, with a
//   leading zero point, zero points for quiet seconds (at most an hour per
//   tick) and labels dropped 120 seconds after their last completion.
//
// Points are appended to the metric buffer as they are generated. Once the
// buffer refuses one, generation stops: that point and every later one of
// the same capture or tick are only counted into the sinks' dropped counter.
//
// Everything here runs on the reporter thread; no clock is read inside (the
// callers pass the times).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quib/api_client.h"
#include "quib/event.h"
#include "quib/log_forwarder.h"

namespace quib {

struct SinkState;

// Distinct tool names with a "LLM Tool Calls by Tool" series. Names come from
// model output; a name first seen once the set is full gets no series (the
// known names keep theirs).
inline constexpr size_t kMaxToolsSeen = 256;
// Distinct labels with running totals, separately for `series` (token and
// request totals) and `series_chat` (tool-call totals). A completion of a new
// label once a table is full gets no cumulative points there; existing totals
// are never evicted, since a restarted total would draw a false drop.
inline constexpr size_t kMaxSeriesTotals = 4096;
// Labels with rate points at once. A new label when the set is full evicts
// the label with the oldest completion (its graph stops as if it had gone
// quiet).
inline constexpr size_t kMaxRateLabels = 1024;
// Quiet seconds filled with zero points in one tick.
inline constexpr uint64_t kMaxQuietSeconds = 3600;
// A label gets no rate points this many seconds after its last completion
// and is then forgotten.
inline constexpr uint64_t kLabelIdleSeconds = 120;

// The selectable fields, in their default order.
enum class MetricField : uint8_t {
    TokensIn,
    TokensOut,
    CacheReadTokens,
    CacheWriteTokens,
    Requests,
    LatencyMs,
    BytesTx,
    BytesRx,
    ToolCalls,
    ToolCallErrors,
};
inline constexpr size_t kMetricFieldCount = 10;

// The descriptor name, e.g. "cache_read_tokens".
std::string_view metric_field_name(MetricField field);
// The per-second title ("LLM Input Tokens"), empty for fields without one.
std::string_view rate_title(MetricField field);

// Names equal (case-sensitive) to a field are taken once, in order; other
// names are skipped. None recognised: all ten in the default order.
std::vector<MetricField> select_metric_fields(std::span<const std::string> names);

struct SeriesLabels {
    // Provider name, or "{provider} / {model}" when the model is present,
    // non-empty and not the provider name.
    std::string series;
    // "{series} / chat {chat id}" when the chat id is present and non-empty.
    std::string series_chat;
};
SeriesLabels series_labels(std::string_view provider, const std::optional<std::string>& model,
                           const std::optional<std::string>& chat_id);

// One compact ScalarEvent: {"iter","metric","task","timestamp","type","value","variant"}.
std::string make_scalar(std::string_view task, std::string_view title, std::string_view variant, double value,
                        int64_t iteration, uint64_t timestamp_ms);

// What one `series_chat` label accumulated within the current second.
struct RateWindow {
    double fresh_in = 0;
    double tokens_out = 0;
    double cache_read = 0;
    double cache_write = 0;
    double bytes_tx = 0;
    double bytes_rx = 0;
    double latency_sum = 0;
    uint64_t count = 0;
};

// A rate field's point value from a window (mean latency; 0 for no window).
double rate_value(const RateWindow& window, MetricField field);

struct SeriesTotals {
    // Running sums of the four token fields, in field order.
    std::array<double, 4> tokens{};
    uint64_t requests = 0;
};

struct ToolTotals {
    uint64_t calls = 0;
    uint64_t errors = 0;
};

struct TaskMetricState {
    std::vector<MetricField> fields;
    // The selected fields that have a per-second title, in selection order.
    std::vector<MetricField> rate_fields;
    // Captured completions: the iteration of per-completion points.
    uint64_t completions = 0;
    std::map<std::string, SeriesTotals, std::less<>> series_totals;  // by `series`
    std::map<std::string, ToolTotals, std::less<>> tool_totals;      // by `series_chat`
    std::set<std::string, std::less<>> tools_seen;

    // Rate clock: present once the first completion was captured.
    std::optional<uint64_t> start_sec;
    std::optional<uint64_t> window_sec;
    std::map<std::string, RateWindow, std::less<>> windows;
    std::set<std::string, std::less<>> labels;
    std::map<std::string, uint64_t, std::less<>> last_seen;
    std::set<std::string, std::less<>> zero_started;
};

TaskMetricState make_task_metric_state(std::span<const std::string> requested_fields);

// Called for a completion on a known, whitelisted connection when metrics are
// on. Completions without tokens or without a model are ignored. `now_ms`
// stamps a completion whose ts_ms is 0.
void capture_task_metrics(SinkState& sinks, LogForwarder& log, const RequestCompleted& event, std::string_view host,
                          uint64_t now_ms);

// Whether the per-second rate clock runs (the reporter loop ticks it once a pass).
bool rate_clock_started(const SinkState& sinks);

// Closes the window second when `now_sec` is past it: emits its points, the
// quiet seconds up to now_sec - 1 and prunes idle labels. The first call only
// starts the clock.
void rate_tick(SinkState& sinks, LogForwarder& log, uint64_t now_sec);

// Adds a completion to its label's window; `sec` becomes the label's latest second.
void add_to_window(TaskMetricState& state, std::string_view label, const RequestCompleted& event, uint64_t sec);

// Sends the buffered points with send_events and logs the outcome.
void deliver_task_metrics(SinkState& sinks, ApiClient& client, LogForwarder& log);

}  // namespace quib
