// Field selection, series labels, the scalar point, the per-completion
// series and their delivery. The per-second series are in rate_series.cpp.
#include "quib/task_metrics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "metric_points.h"
#include "quib/log.h"
#include "quib/sinks.h"

namespace quib {
namespace {

// name is the text field selection matches against; an empty title means the field has no series
// of that kind.
struct FieldInfo {
    std::string_view name;
    // Per-completion title of the four token fields and "requests".
    std::string_view series_title;
    std::string_view rate_title;
};

// Indexed by MetricField.
constexpr std::array<FieldInfo, kMetricFieldCount> kFields = {{
    {"tokens_in", "LLM Input Tokens (cumulative)", "LLM Input Tokens"},
    {"tokens_out", "LLM Output Tokens (cumulative)", "LLM Output Tokens"},
    {"cache_read_tokens", "LLM Cache Read Tokens (cumulative)", "LLM Cache Read Tokens"},
    {"cache_write_tokens", "LLM Cache Write Tokens (cumulative)", "LLM Cache Write Tokens"},
    {"requests", "LLM Requests (cumulative)", ""},
    {"latency_ms", "", "LLM Latency (ms)"},
    {"bytes_tx", "", "LLM Bytes Sent"},
    {"bytes_rx", "", "LLM Bytes Received"},
    {"tool_calls", "", ""},
    {"tool_call_errors", "", ""},
}};

// Below this the JSON library writes whole floats as digits and ".0".
constexpr double kWholeFloatLimit = 1e15;

constexpr std::string_view kToolSignalTitle = "LLM Tool Calls (signal)";
constexpr std::string_view kToolTotalTitle = "LLM Tool Calls (cumulative)";
constexpr std::string_view kToolByToolTitle = "LLM Tool Calls by Tool";

// kFields must stay in MetricField order because it is indexed by the enum's value.
const FieldInfo& field_info(MetricField field) { return kFields[static_cast<size_t>(field)]; }

bool selected(const TaskMetricState& state, MetricField field) {
    return std::ranges::find(state.fields, field) != state.fields.end();
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// Some("text") with quotes and backslashes escaped, or None.
std::string optional_text(const std::optional<std::string>& value) {
    // For example, a chat id a"b becomes Some("a\"b").
    if (!value) return "None";
    std::string out = "Some(\"";
    for (char c : *value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out += "\")";
    return out;
}

// The entry for `key`, created when the table has room; null when it is full.
template <typename Table>
typename Table::mapped_type* bounded_entry(Table& table, std::string_view key) {
    // An existing key is always returned. New keys are refused once kMaxSeriesTotals entries
    // exist, so series past the limit get no totals.
    auto found = table.find(key);
    if (found != table.end()) return &found->second;
    if (table.size() >= kMaxSeriesTotals) return nullptr;
    return &table.emplace(std::string(key), typename Table::mapped_type{}).first->second;
}

void emit_token_series(TaskMetricState& state, PointWriter& out, const RequestCompleted& e,
                       const std::string& series, int64_t iteration, uint64_t ts) {
    SeriesTotals* totals = bounded_entry(state.series_totals, series);
    // A series refused by the table writes no token or request points.
    if (!totals) return;
    const std::array<uint64_t, 4> amounts = {fresh_prompt_tokens(e), e.tokens_out, e.cache_read_tokens,
                                             e.cache_write_tokens};
    for (MetricField field : state.fields) {
        auto index = static_cast<size_t>(field);
        // amounts is indexed by MetricField, so only the first four fields are token fields and
        // others are skipped. The point carries the running total: completions with 100 and then
        // 50 output tokens write 100 and then 150.
        if (index >= amounts.size()) continue;
        totals->tokens[index] += static_cast<double>(amounts[index]);
        out.add(field_info(field).series_title, series, totals->tokens[index], iteration, ts);
    }
    if (selected(state, MetricField::Requests)) {
        totals->requests += 1;
        out.add(field_info(MetricField::Requests).series_title, series, static_cast<double>(totals->requests), iteration,
                ts);
    }
}

void emit_tool_series(TaskMetricState& state, PointWriter& out, const RequestCompleted& e,
                      const std::string& series_chat, int64_t iteration, uint64_t ts) {
    // Any error gives -1, otherwise any call gives 1, otherwise 0. For example, two calls with one
    // error give -1.
    double signal = e.tool_call_errors > 0 ? -1 : e.tool_calls > 0 ? 1 : 0;
    out.add(kToolSignalTitle, series_chat, signal, iteration, ts);
    if (ToolTotals* totals = bounded_entry(state.tool_totals, series_chat)) {
        totals->calls += e.tool_calls;
        totals->errors += e.tool_call_errors;
        // Calls and errors are two variants under one title, both cumulative per series_chat.
        out.add(kToolTotalTitle, series_chat + " / calls", static_cast<double>(totals->calls), iteration, ts);
        out.add(kToolTotalTitle, series_chat + " / errors", static_cast<double>(totals->errors), iteration, ts);
    }
    for (const auto* names : {&e.tool_call_names, &e.tool_call_error_names}) {
        for (const std::string& name : *names) {
            // tools_seen stops growing at kMaxToolsSeen; names not yet in it get no by-tool series
            // after that.
            if (state.tools_seen.size() >= kMaxToolsSeen) break;
            state.tools_seen.insert(name);
        }
    }
    // Each seen tool is given a point on this completion, 0 when this completion did not use it,
    // so by-tool series stay aligned by iteration.
    for (const std::string& tool : state.tools_seen) {
        double value = contains(e.tool_call_error_names, tool) ? -1 : contains(e.tool_call_names, tool) ? 1 : 0;
        out.add(kToolByToolTitle, tool, value, iteration, ts);
    }
}

// The member as a signed 64-bit integer, when it is one.
std::optional<int64_t> int64_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // Unsigned values above the int64 maximum give nullopt instead of wrapping.
    if (it->is_number_unsigned()) {
        uint64_t value = it->get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(value);
    }
    return it->get<int64_t>();
}

}  // namespace

std::string_view metric_field_name(MetricField field) { return field_info(field).name; }

std::string_view rate_title(MetricField field) { return field_info(field).rate_title; }

std::vector<MetricField> select_metric_fields(std::span<const std::string> names) {
    std::vector<MetricField> fields;
    for (const std::string& name : names) {
        // Unknown names and repeats are ignored, and an empty result selects every field. For
        // example, ["tokens_out", "x", "tokens_out"] gives just TokensOut.
        for (size_t i = 0; i < kFields.size(); ++i) {
            auto field = static_cast<MetricField>(i);
            if (kFields[i].name == name && std::ranges::find(fields, field) == fields.end()) fields.push_back(field);
        }
    }
    if (fields.empty()) {
        for (size_t i = 0; i < kFields.size(); ++i) fields.push_back(static_cast<MetricField>(i));
    }
    return fields;
}

SeriesLabels series_labels(std::string_view provider, const std::optional<std::string>& model,
                           const std::optional<std::string>& chat_id) {
    SeriesLabels labels;
    labels.series = std::string(provider);
    // For example, provider p, model m and chat c1 give series "p / m" and series_chat "p / m /
    // chat c1". A model equal to the provider is not repeated.
    if (model && !model->empty() && *model != provider) labels.series += " / " + *model;
    labels.series_chat = labels.series;
    if (chat_id && !chat_id->empty()) labels.series_chat += " / chat " + *chat_id;
    return labels;
}

std::string json_string_text(std::string_view text) { return compact_json(nlohmann::json(text)); }

std::string scalar_text(std::string_view task_json, std::string_view title_json, std::string_view variant_json,
                        double value, int64_t iteration, uint64_t timestamp_ms) {
    // The keys are fixed and already in ascending order.
    std::string point;
    point.reserve(112 + task_json.size() + title_json.size() + variant_json.size());
    point += "{\"iter\":";
    point += std::to_string(iteration);
    point += ",\"metric\":";
    point += title_json;
    point += ",\"task\":";
    point += task_json;
    point += ",\"timestamp\":";
    point += std::to_string(timestamp_ms);
    point += ",\"type\":\"training_stats_scalar\",\"value\":";
    // Whole values (nearly all of them) the way the JSON library writes a
    // float of that size; the rest by the library itself.
    if (value == std::trunc(value) && std::fabs(value) < kWholeFloatLimit) {
        point += std::to_string(static_cast<int64_t>(value));
        point += ".0";
    } else {
        point += compact_json(nlohmann::json(value));
    }
    point += ",\"variant\":";
    point += variant_json;
    point += '}';
    return point;
}

std::string make_scalar(std::string_view task, std::string_view title, std::string_view variant, double value,
                        int64_t iteration, uint64_t timestamp_ms) {
    // Each text is escaped on every call; PointWriter instead keeps the last title and variant
    // texts.
    return scalar_text(json_string_text(task), json_string_text(title), json_string_text(variant), value, iteration,
                       timestamp_ms);
}

TaskMetricState make_task_metric_state(std::span<const std::string> requested_fields) {
    TaskMetricState state;
    state.fields = select_metric_fields(requested_fields);
    for (MetricField field : state.fields) {
        // rate_fields are the selected fields that have a rate title, in selection order.
        if (!rate_title(field).empty()) state.rate_fields.push_back(field);
    }
    return state;
}

void capture_task_metrics(SinkState& sinks, LogForwarder& log, const RequestCompleted& e, std::string_view host,
                          uint64_t now_ms) {
    // A completion without metered tokens writes no points and does not tick the rate clock.
    if (!has_metered_tokens(e)) return;
    TaskMetricState& state = sinks.metric_state;
    std::string provider = provider_for_host(host);
    uint64_t ts = e.ts_ms != 0 ? e.ts_ms : now_ms;
    uint64_t sec = ts / 1000;
    push_line(log, "[QUIB-METRICS] captured provider=" + optional_text(provider) + " model=" + optional_text(e.model) +
                       " chat=" + optional_text(e.chat_id) + " in=" + std::to_string(e.tokens_in) +
                       " out=" + std::to_string(e.tokens_out));
    SeriesLabels labels = series_labels(provider, e.model, e.chat_id);
    // The tick runs for the completion's second before the completion is added, so a completion in
    // a later second first closes the earlier window. The first call only starts the clock, and a
    // completion stamped earlier than the open window is added to that window.
    rate_tick(sinks, log, sec);
    add_to_window(state, labels.series_chat, e, sec);

    // The iteration is the number of completions captured before this one, so the first is
    // iteration 0.
    auto iteration = static_cast<int64_t>(state.completions);
    state.completions += 1;
    PointWriter out(sinks);
    emit_token_series(state, out, e, labels.series, iteration, ts);
    if (selected(state, MetricField::ToolCalls) || selected(state, MetricField::ToolCallErrors)) {
        emit_tool_series(state, out, e, labels.series_chat, iteration, ts);
    }
}

void deliver_task_metrics(SinkState& sinks, ApiClient& client, LogForwarder& log) {
    std::vector<std::string> points = std::move(sinks.metrics.items);
    // The buffer is reset before the send, so a failed send drops its points.
    sinks.metrics = {};
    if (points.empty()) return;
    auto sent = send_events(client, points);
    if (!sent) {
        write_stderr_line("WARNING: QUIB task-metrics send failed: " + sent.error().text);
        push_line(log, "[QUIB-METRICS] ERR (dropped " + std::to_string(points.size()) + ") " + sent.error().text);
        return;
    }
    const nlohmann::json& answer = *sent;
    // The counts are read from "data" when the reply wraps them, otherwise from the reply itself.
    // added is -1 when missing or not an integer, and errors defaults to 0.
    const nlohmann::json& data = answer.is_object() && answer.contains("data") ? answer["data"] : answer;
    int64_t added = int64_member(data, "added").value_or(-1);
    int64_t errors = int64_member(data, "errors").value_or(0);
    std::string line = "[QUIB-METRICS] add_batch sent=" + std::to_string(points.size()) +
                       " added=" + std::to_string(added);
    if (errors >= 1) {
        std::string info;
        // info stays empty when the reply has no errors_info.
        if (data.is_object() && data.contains("errors_info")) info = compact_json(data["errors_info"]);
        line += " errors=" + std::to_string(errors) + " info=" + info;
    } else {
        line += " errors=0";
    }
    push_line(log, line);
}

}  // namespace quib
