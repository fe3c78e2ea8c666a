// Per-second rate series. Completions add to the window of their
// `series_chat` label; the window belongs to one second (window_sec). A tick
// with a later second closes it: every label that has not been idle for more
// than 120 seconds gets, per rate field, its leading zero point (once, stamped
// the second before), the window's value and a zero point for each quiet
// second up to the tick's second (at most an hour of them). Iterations count
// seconds from start_sec, the second before the first completion.
#include <algorithm>
#include <limits>

#include "metric_points.h"
#include "quib/sinks.h"
#include "quib/task_metrics.h"

namespace quib {
namespace {

// A label listed for one tick, with the last second it still gets points for.
struct ListedLabel {
    std::string_view label;
    uint64_t until;
};

// A label's last point second is its last completion plus kLabelIdleSeconds. A label with no
// last_seen entry gets the largest value, so no tick leaves it out.
std::vector<ListedLabel> list_labels(const TaskMetricState& state) {
    std::vector<ListedLabel> list;
    list.reserve(state.labels.size());
    for (const std::string& label : state.labels) {
        auto seen = state.last_seen.find(label);
        uint64_t until = seen == state.last_seen.end() ? std::numeric_limits<uint64_t>::max()
                                                       : seen->second + kLabelIdleSeconds;
        list.push_back({label, until});
    }
    return list;
}

// Points the quiet seconds [from, to] would hold for the listed labels.
uint64_t quiet_point_count(const std::vector<ListedLabel>& list, size_t field_count, uint64_t from, uint64_t to) {
    uint64_t label_seconds = 0;
    for (const ListedLabel& l : list) {
        // Each label's range is clipped at its own last second. For example, from 10 to 14, a
        // label until 12 adds 3 seconds and an unlimited one adds 5; the 8 label-seconds are then
        // multiplied by the field count.
        uint64_t last = std::min(to, l.until);
        if (last >= from) label_seconds += last - from + 1;
    }
    return label_seconds * field_count;
}

// The label is erased from all four containers, so an evicted label leaves no window, timestamp or
// leading-zero mark behind.
void forget_label(TaskMetricState& state, std::string_view label) {
    if (auto it = state.labels.find(label); it != state.labels.end()) state.labels.erase(it);
    if (auto it = state.last_seen.find(label); it != state.last_seen.end()) state.last_seen.erase(it);
    if (auto it = state.windows.find(label); it != state.windows.end()) state.windows.erase(it);
    if (auto it = state.zero_started.find(label); it != state.zero_started.end()) state.zero_started.erase(it);
}

// Makes room for one more label: the one with the oldest completion goes.
void evict_oldest_label(TaskMetricState& state) {
    auto oldest = std::ranges::min_element(state.last_seen, {}, [](const auto& entry) { return entry.second; });
    if (oldest == state.last_seen.end()) return;
    // The name is copied first because forget_label erases the map entry that oldest->first points
    // into. Only labels with a last_seen entry can be picked, and an empty map changes nothing.
    std::string label = oldest->first;
    forget_label(state, label);
}

void prune_idle_labels(TaskMetricState& state, uint64_t now_sec) {
    // The cutoff saturates at zero for early seconds. A label whose last completion is before the
    // cutoff is dropped; a label with no last_seen entry is dropped once the cutoff is above zero.
    // zero_started then keeps only labels still listed.
    uint64_t cutoff = now_sec > kLabelIdleSeconds ? now_sec - kLabelIdleSeconds : 0;
    std::erase_if(state.labels, [&](const std::string& label) {
        auto seen = state.last_seen.find(label);
        return seen == state.last_seen.end() ? cutoff > 0 : seen->second < cutoff;
    });
    std::erase_if(state.last_seen, [&](const auto& entry) { return entry.second < cutoff; });
    std::erase_if(state.zero_started, [&](const std::string& label) { return !state.labels.contains(label); });
}

}  // namespace

// Input tokens count only the fresh prompt tokens. Latency is the mean over the window's
// completions, and zero for an empty window. Requests and the tool fields have no per-second
// value.
double rate_value(const RateWindow& window, MetricField field) {
    switch (field) {
        case MetricField::TokensIn: return window.fresh_in;
        case MetricField::TokensOut: return window.tokens_out;
        case MetricField::CacheReadTokens: return window.cache_read;
        case MetricField::CacheWriteTokens: return window.cache_write;
        case MetricField::BytesTx: return window.bytes_tx;
        case MetricField::BytesRx: return window.bytes_rx;
        case MetricField::LatencyMs:
            return window.count == 0 ? 0 : window.latency_sum / static_cast<double>(window.count);
        case MetricField::Requests:
        case MetricField::ToolCalls:
        case MetricField::ToolCallErrors: return 0;
    }
    return 0;
}

bool rate_clock_started(const SinkState& sinks) { return sinks.metric_state.window_sec.has_value(); }

// A new label evicts the oldest one when kMaxRateLabels labels are already listed. last_seen moves
// to `sec`, and the sums collect the second's totals until a tick closes the window.
void add_to_window(TaskMetricState& state, std::string_view label, const RequestCompleted& e, uint64_t sec) {
    if (!state.labels.contains(label)) {
        if (state.labels.size() >= kMaxRateLabels) evict_oldest_label(state);
        state.labels.emplace(label);
    }
    if (auto seen = state.last_seen.find(label); seen != state.last_seen.end()) {
        seen->second = sec;
    } else {
        state.last_seen.emplace(std::string(label), sec);
    }
    auto window = state.windows.find(label);
    if (window == state.windows.end()) window = state.windows.emplace(std::string(label), RateWindow{}).first;
    RateWindow& w = window->second;
    w.fresh_in += static_cast<double>(fresh_prompt_tokens(e));
    w.tokens_out += static_cast<double>(e.tokens_out);
    w.cache_read += static_cast<double>(e.cache_read_tokens);
    w.cache_write += static_cast<double>(e.cache_write_tokens);
    w.bytes_tx += static_cast<double>(e.bytes_tx);
    w.bytes_rx += static_cast<double>(e.bytes_rx);
    w.latency_sum += static_cast<double>(e.latency_ms);
    w.count += 1;
}

void rate_tick(SinkState& sinks, LogForwarder& log, uint64_t now_sec) {
    TaskMetricState& state = sinks.metric_state;
    // The first tick only starts the clock, with start_sec set one second earlier. For example, a
    // first tick at 100 sets start 99 and window 100. A later tick at 103 then writes the leading
    // zero at 99 (iteration 0), the value at 100 (iteration 1) and zeros at 101 and 102.
    if (!state.window_sec) {
        state.start_sec = now_sec > 0 ? now_sec - 1 : 0;
        state.window_sec = now_sec;
        return;
    }
    const uint64_t closing = *state.window_sec;
    // A tick for the same or an earlier second leaves the window open and writes nothing.
    if (closing >= now_sec) return;
    const auto start = static_cast<int64_t>(state.start_sec.value_or(0));
    auto iteration_of = [start](uint64_t sec) { return std::max<int64_t>(0, static_cast<int64_t>(sec) - start); };

    const std::vector<ListedLabel> list = list_labels(state);
    const bool had_windows = !state.windows.empty();
    PointWriter out(sinks);
    for (const ListedLabel& l : list) {
        // A label past its idle limit before the closing second gets no points in this tick.
        if (l.until < closing) continue;
        // The leading zero is written once per label, so each series starts from zero the second
        // before its first value.
        if (!state.zero_started.contains(l.label)) {
            state.zero_started.emplace(l.label);
            uint64_t before = closing > 0 ? closing - 1 : 0;
            for (MetricField field : state.rate_fields) {
                out.add(rate_title(field), l.label, 0, iteration_of(before), before * 1000);
            }
        }
        auto window = state.windows.find(l.label);
        for (MetricField field : state.rate_fields) {
            double value = window == state.windows.end() ? 0 : rate_value(window->second, field);
            out.add(rate_title(field), l.label, value, iteration_of(closing), closing * 1000);
        }
    }

    // Quiet seconds run from closing+1 up to now_sec-1, but never further back than
    // kMaxQuietSeconds before now_sec.
    const uint64_t quiet_from = std::max(closing + 1, now_sec > kMaxQuietSeconds ? now_sec - kMaxQuietSeconds : 0);
    for (uint64_t sec = quiet_from; sec < now_sec && !state.rate_fields.empty(); ++sec) {
        // Once the buffer refuses a point, the remaining quiet points are counted as dropped in
        // one step instead of being built.
        if (out.full()) {
            out.skip(quiet_point_count(list, state.rate_fields.size(), sec, now_sec - 1));
            break;
        }
        for (const ListedLabel& l : list) {
            if (l.until < sec) continue;
            for (MetricField field : state.rate_fields) {
                out.add(rate_title(field), l.label, 0, iteration_of(sec), sec * 1000);
            }
        }
    }

    state.windows.clear();
    state.window_sec = now_sec;
    // Pruning runs after the points are written, so a label that is just expiring still gets its
    // last quiet points.
    prune_idle_labels(state, now_sec);
    // had_windows was read before the clear. A tick that writes only zero points for labels
    // without completions logs no line.
    if (out.points() > 0 && had_windows) {
        push_line(log, "[QUIB-METRICS] queued rate scalars sec=" + std::to_string(closing) +
                           " series=" + std::to_string(list.size()) + " events=" + std::to_string(out.points()));
    }
}

}  // namespace quib
