// Task metrics without the network: field selection, series labels, the
// per-completion series, the per-second rate series (ticks take the second
// as an argument) and the bounds on the metric buffer and the label sets.
#include "quib/task_metrics.h"

#include <gtest/gtest.h>

#include <ostream>

#include "quib/reporter.h"
#include "quib/sinks.h"

namespace quib {
namespace {

// Fixed now in milliseconds; captures use it only for events whose ts_ms is 0. The tests expect
// kHost to be labelled as provider anthropic.
constexpr uint64_t kNow = 1'700'000'000'123;
constexpr std::string_view kHost = "api.anthropic.com";

// One metric item reduced to the fields the tests compare; defaulted equality lets whole point
// lists be checked with one EXPECT_EQ.
struct Point {
    std::string metric;
    std::string variant;
    double value = 0;
    int64_t iter = 0;
    uint64_t sec = 0;  // timestamp / 1000
    bool operator==(const Point&) const = default;
};

// gtest looks up this overload by name, so mismatching points print readably instead of as raw
// bytes.
void PrintTo(const Point& p, std::ostream* os) {
    *os << "{" << p.metric << " | " << p.variant << " | " << p.value << " iter=" << p.iter << " sec=" << p.sec << "}";
}

// Parses every item in the metrics buffer and checks that each is a training_stats_scalar for the
// sink's task. Seconds drop the millisecond part, so a point from completion(1000) reads 1000.
std::vector<Point> points_of(const SinkState& sinks) {
    std::vector<Point> out;
    for (const std::string& item : sinks.metrics.items) {
        auto j = nlohmann::json::parse(item);
        EXPECT_EQ(j["type"], "training_stats_scalar");
        EXPECT_EQ(j["task"], sinks.task);
        out.push_back({j["metric"], j["variant"], j["value"], j["iter"], j["timestamp"].get<uint64_t>() / 1000});
    }
    return out;
}

// The points with the given metric title.
std::vector<Point> titled(const std::vector<Point>& points, std::string_view metric) {
    std::vector<Point> out;
    for (const Point& p : points) {
        if (p.metric == metric) out.push_back(p);
    }
    return out;
}

// A completion at millisecond 250 of the given second, with 10 input tokens and 4 cache-read
// tokens, so its input-token value is 10 - 4 = 6. Cache-write tokens and tool counts stay at their
// defaults.
RequestCompleted completion(uint64_t sec, std::optional<std::string> chat = std::nullopt) {
    RequestCompleted e;
    e.conn_id = 1;
    e.ts_ms = sec * 1000 + 250;
    e.status = 200;
    e.latency_ms = 100;
    e.bytes_tx = 10;
    e.bytes_rx = 20;
    e.tokens_in = 10;
    e.tokens_out = 3;
    e.cache_read_tokens = 4;
    e.model = "claude-x";
    e.chat_id = std::move(chat);
    return e;
}

// Task metrics are on; an empty field list selects every field.
SinkState metric_sinks(std::vector<std::string> fields = {}) {
    Descriptor d;
    d.api_server = "http://backend";
    d.task_id = "task-1";
    d.report_task_metrics = true;
    d.task_metrics_fields = std::move(fields);
    return make_sink_state(d);
}

// Selection keeps the requested order, keeps the first of any duplicates and skips names that
// match no field exactly. An empty list, or one with no exact match, selects all ten fields in
// their fixed order.
TEST(TaskMetrics, FieldSelection) {
    struct Case {
        std::string_view name;
        std::vector<std::string> requested;
        std::vector<std::string_view> selected;
    };
    const std::vector<std::string_view> all = {"tokens_in",  "tokens_out", "cache_read_tokens", "cache_write_tokens",
                                               "requests",   "latency_ms", "bytes_tx",          "bytes_rx",
                                               "tool_calls", "tool_call_errors"};
    const Case cases[] = {
        {"duplicates once, unknown skipped", {"requests", "nope", "requests"}, {"requests"}},
        {"selection order kept", {"bytes_rx", "tokens_in"}, {"bytes_rx", "tokens_in"}},
        {"empty list selects all", {}, all},
        {"unrecognised only selects all", {"Requests", "tokens-in", ""}, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string_view> names;
        for (MetricField f : select_metric_fields(c.requested)) names.push_back(metric_field_name(f));
        EXPECT_EQ(names, c.selected);
    }
    // Only some fields have a per-second rate series. Of these four, requests and tool_calls are
    // left out, and bytes_tx stays ahead of tokens_out, so rate fields follow the selection order
    // rather than the fixed order.
    TaskMetricState state = make_task_metric_state(std::vector<std::string>{"tool_calls", "bytes_tx", "requests",
                                                                           "tokens_out"});
    EXPECT_EQ(state.rate_fields, (std::vector<MetricField>{MetricField::BytesTx, MetricField::TokensOut}));
}

// Labels join provider and model with " / ", leaving out a model that is absent, empty or equal to
// the provider. series_chat appends " / chat <id>" only for a non-empty chat id.
TEST(TaskMetrics, SeriesLabels) {
    struct Case {
        std::string_view provider;
        std::optional<std::string> model;
        std::optional<std::string> chat;
        std::string series;
        std::string series_chat;
    };
    const Case cases[] = {
        {"anthropic", "claude-x", std::nullopt, "anthropic / claude-x", "anthropic / claude-x"},
        {"anthropic", "claude-x", "c1", "anthropic / claude-x", "anthropic / claude-x / chat c1"},
        {"openai", "openai", "", "openai", "openai"},
        {"gemini", "", "c2", "gemini", "gemini / chat c2"},
        {"unknown", std::nullopt, std::nullopt, "unknown", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.series_chat);
        SeriesLabels labels = series_labels(c.provider, c.model, c.chat);
        EXPECT_EQ(labels.series, c.series);
        EXPECT_EQ(labels.series_chat, c.series_chat);
    }
}

// Scalars have alphabetical keys and an escaped task string, and they take the timestamp and
// iteration exactly as passed. A whole value such as 2 is written as 2.0.
TEST(TaskMetrics, ScalarText) {
    const std::string expected =
        R"j({"iter":7,"metric":"LLM Requests (cumulative)","task":"t\"1","timestamp":1700000000250,)j"
        R"j("type":"training_stats_scalar","value":2.0,"variant":"anthropic / m"})j";
    EXPECT_EQ(make_scalar("t\"1", "LLM Requests (cumulative)", "anthropic / m", 2, 7, kNow + 127), expected);
    // Values are written exactly as the JSON library writes the float.
    for (double value : {0.0, -1.0, 1.0, 200.0, 0.5, 2.0 / 3, 123456789012345.0, 999999999999999.0, 1e15, 1e16,
                         2.5e20, 18446744073709551615.0}) {
        SCOPED_TRACE(value);
        std::string text = make_scalar("t", "m", "v", value, -1, 0);
        // Adding 8 skips the characters "value": so the substring runs up to the next key.
        size_t start = text.find("\"value\":") + 8;
        // Each value is compared with the JSON library's own dump of it, including large
        // magnitudes up to the largest uint64 value.
        EXPECT_EQ(text.substr(start, text.find(",\"variant\"") - start), nlohmann::json(value).dump());
    }
}

// One completion first emits a cumulative point on the model label for each selected field that
// has one; latency and byte fields give none. It then emits the tool series on the chat label: a
// signal, running call and error totals, and one point per tool in name order. Input is 10 - 4
// cache read - 1 cache write = 5. The signal is -1 because a call failed; edit, which errored, is
// -1 and read is 1.
TEST(TaskMetrics, OneCompletionInOrder) {
    SinkState sinks = metric_sinks();
    LogForwarder log = make_log_forwarder("task-1", "");
    RequestCompleted e = completion(1000, "c1");
    e.cache_write_tokens = 1;
    e.tool_calls = 2;
    e.tool_call_errors = 1;
    e.tool_call_names = {"read", "edit"};
    e.tool_call_error_names = {"edit"};
    capture_task_metrics(sinks, log, e, kHost, kNow);

    const std::string s = "anthropic / claude-x";
    const std::string sc = s + " / chat c1";
    const std::vector<Point> expected = {
        {"LLM Input Tokens (cumulative)", s, 5, 0, 1000},
        {"LLM Output Tokens (cumulative)", s, 3, 0, 1000},
        {"LLM Cache Read Tokens (cumulative)", s, 4, 0, 1000},
        {"LLM Cache Write Tokens (cumulative)", s, 1, 0, 1000},
        {"LLM Requests (cumulative)", s, 1, 0, 1000},
        {"LLM Tool Calls (signal)", sc, -1, 0, 1000},
        {"LLM Tool Calls (cumulative)", sc + " / calls", 2, 0, 1000},
        {"LLM Tool Calls (cumulative)", sc + " / errors", 1, 0, 1000},
        {"LLM Tool Calls by Tool", "edit", -1, 0, 1000},
        {"LLM Tool Calls by Tool", "read", 1, 0, 1000},
    };
    EXPECT_EQ(points_of(sinks), expected);
    // Optional values in the captured log line are written as Some("...") or None, and in and out
    // are the raw token counts.
    EXPECT_EQ(log.lines, std::vector<std::string>{"[QUIB-METRICS] captured provider=Some(\"anthropic\") "
                                                  "model=Some(\"claude-x\") chat=Some(\"c1\") in=10 out=3"});
    EXPECT_TRUE(rate_clock_started(sinks));
}

// An empty host gives provider unknown, and quotes and backslashes in the model are escaped in the
// log line.
TEST(TaskMetrics, CapturedLineQuotesAndAbsentValues) {
    SinkState sinks = metric_sinks({"requests"});
    LogForwarder log = make_log_forwarder("task-1", "");
    RequestCompleted e = completion(1000);
    e.model = R"(m"x\y)";
    capture_task_metrics(sinks, log, e, "", kNow);
    EXPECT_EQ(log.lines, std::vector<std::string>{R"([QUIB-METRICS] captured provider=Some("unknown") )"
                                                  R"(model=Some("m\"x\\y") chat=None in=10 out=3)"});
}

// Six completions share one state. Those with no tokens or an empty model are skipped without
// taking an iteration, so iterations run 0 to 3 over the four that are captured. Each model label
// keeps its own total: x reaches 6, then 12, while y starts at 6. The ts_ms 0 event adds x's third
// 6 and is stamped at kNow.
TEST(TaskMetrics, CumulativeSeriesAcrossCompletions) {
    SinkState sinks = metric_sinks({"tokens_in", "requests"});
    LogForwarder log = make_log_forwarder("task-1", "");
    RequestCompleted no_tokens = completion(1000);
    no_tokens.tokens_in = 0;
    no_tokens.tokens_out = 0;
    RequestCompleted no_model = completion(1000);
    no_model.model = "";
    RequestCompleted other_model = completion(1001);
    other_model.model = "claude-y";
    RequestCompleted epoch_less = completion(0);
    epoch_less.ts_ms = 0;

    for (const RequestCompleted& e : {completion(1000), no_tokens, no_model, completion(1001), other_model,
                                      epoch_less}) {
        capture_task_metrics(sinks, log, e, kHost, kNow);
    }
    const std::string x = "anthropic / claude-x";
    const std::string y = "anthropic / claude-y";
    EXPECT_EQ(titled(points_of(sinks), "LLM Input Tokens (cumulative)"),
              (std::vector<Point>{{"LLM Input Tokens (cumulative)", x, 6, 0, 1000},
                                  {"LLM Input Tokens (cumulative)", x, 12, 1, 1001},
                                  {"LLM Input Tokens (cumulative)", y, 6, 2, 1001},
                                  {"LLM Input Tokens (cumulative)", x, 18, 3, kNow / 1000}}))
        << "completions without tokens or model are not captured and take no iteration; ts_ms 0 is stamped now";
    // Requests counts the captured completions per label; the last requests point belongs to x,
    // after its three captures.
    EXPECT_EQ(titled(points_of(sinks), "LLM Requests (cumulative)").back().value, 3);
    // completions counts only the captured events, four of the six.
    EXPECT_EQ(sinks.metric_state.completions, 4u);
}

// The signal is -1 when this completion had an error, 1 when it had calls and 0 otherwise. Call
// and error totals accumulate per chat label across the cases. Every tool seen so far gets a
// by-tool point in name order: -1 if it errored here, 1 if it was only called, 0 if it was unused.
// Selecting only tool_call_errors still produces the whole tool series and no other points.
TEST(TaskMetrics, ToolSeries) {
    struct Case {
        std::string_view name;
        uint64_t calls;
        uint64_t errors;
        std::vector<std::string> names;
        std::vector<std::string> error_names;
        double signal;
        std::vector<std::pair<std::string, double>> by_tool;
    };
    // Run in order on one state: the set of tools seen grows.
    const Case cases[] = {
        {"tool a", 1, 0, {"a"}, {}, 1, {{"a", 1}}},
        {"tool b", 1, 0, {"b"}, {}, 1, {{"a", 0}, {"b", 1}}},
        {"no calls: every tool seen at 0", 0, 0, {}, {}, 0, {{"a", 0}, {"b", 0}}},
        {"an error wins over a call", 2, 1, {"a", "c"}, {"c"}, -1, {{"a", 1}, {"b", 0}, {"c", -1}}},
    };
    SinkState sinks = metric_sinks({"tool_call_errors"});
    LogForwarder log = make_log_forwarder("task-1", "");
    uint64_t calls = 0;
    uint64_t errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the buffer leaves the metric state alone, so totals and the tools seen carry
        // into the next case.
        sinks.metrics = {};
        RequestCompleted e = completion(1000, "c9");
        e.tool_calls = c.calls;
        e.tool_call_errors = c.errors;
        e.tool_call_names = c.names;
        e.tool_call_error_names = c.error_names;
        capture_task_metrics(sinks, log, e, kHost, kNow);
        calls += c.calls;
        errors += c.errors;

        std::vector<Point> points = points_of(sinks);
        ASSERT_EQ(points.size(), 3 + c.by_tool.size());
        const std::string label = "anthropic / claude-x / chat c9";
        EXPECT_EQ(points[0].variant, label);
        EXPECT_EQ(points[0].value, c.signal);
        EXPECT_EQ(points[1].variant, label + " / calls");
        EXPECT_EQ(points[1].value, static_cast<double>(calls));
        EXPECT_EQ(points[2].variant, label + " / errors");
        EXPECT_EQ(points[2].value, static_cast<double>(errors));
        for (size_t i = 0; i < c.by_tool.size(); ++i) {
            EXPECT_EQ(points[3 + i].metric, "LLM Tool Calls by Tool");
            EXPECT_EQ(std::make_pair(points[3 + i].variant, points[3 + i].value), c.by_tool[i]);
        }
    }
}

// One step of a rate scenario: a capture at a second (optionally in a chat,
// with a latency) or a reporter tick.
struct Step {
    // Capture calls capture_task_metrics with a completion at sec; Tick calls rate_tick with sec
    // as the current second.
    enum Kind { Capture, Tick } kind;
    uint64_t sec;
    // Latency defaults to 100 ms, the value the expected points assume when a step gives none.
    uint64_t latency = 100;
    std::optional<std::string> chat = std::nullopt;
};

// The first capture starts the clock one second before its own second, so each iteration is the
// second minus that start: 999 is iteration 0 and 1000 is 1. A tick at a later second emits, per
// label, each finished second before it. That is the mean latency of the window, a zero for quiet
// seconds, and a zero for the second before the label's first window. A tick at the same or an
// earlier second emits nothing.
TEST(RateSeries, Ticks) {
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
        std::vector<Point> points;
    };
    const std::string label = "anthropic / claude-x";
    const std::string chat = label + " / chat c1";
    const std::string title = "LLM Latency (ms)";
    // A second far past the start, so iterations reach kFar - 999.
    constexpr uint64_t kFar = 1'000'000'000'000;
    // Every point here is a latency point, so only the label, value, iteration and second vary.
    auto p = [&](const std::string& variant, double value, int64_t iter, uint64_t sec) {
        return Point{title, variant, value, iter, sec};
    };
    // Mean within a second: (100 + 300) / 2 = 200. The late capture at second 1001 arrives after
    // the tick at 1002 and is counted in the 1002 window. With two labels, the plain label sorts
    // before its chat label because it is a prefix of it. Its leading zero sits at 1000, the
    // second before its first window. After the far jump, no zeros appear between 1001 and kFar -
    // 1.
    const std::vector<Case> cases = {
        {"first completion starts the clock, no points", {{Step::Capture, 1000}}, {}},
        {"next second: leading zero then the window",
         {{Step::Capture, 1000}, {Step::Tick, 1001}},
         {p(label, 0, 0, 999), p(label, 100, 1, 1000)}},
        {"mean latency within a second",
         {{Step::Capture, 1000, 100}, {Step::Capture, 1000, 300}, {Step::Tick, 1001}},
         {p(label, 0, 0, 999), p(label, 200, 1, 1000)}},
        {"a tick in the same second does nothing",
         {{Step::Capture, 1000}, {Step::Tick, 1000}, {Step::Tick, 999}},
         {}},
        {"quiet seconds are filled with zeros",
         {{Step::Capture, 1000}, {Step::Tick, 1001}, {Step::Capture, 1001, 50}, {Step::Tick, 1005}},
         {p(label, 0, 0, 999), p(label, 100, 1, 1000), p(label, 50, 2, 1001), p(label, 0, 3, 1002),
          p(label, 0, 4, 1003), p(label, 0, 5, 1004)}},
        {"a late capture joins the current window",
         {{Step::Capture, 1000}, {Step::Tick, 1002}, {Step::Capture, 1001, 300}, {Step::Tick, 1003}},
         {p(label, 0, 0, 999), p(label, 100, 1, 1000), p(label, 0, 2, 1001), p(label, 300, 3, 1002)}},
        {"labels in byte order, each with its own leading zero",
         {{Step::Capture, 1000, 100, "c1"}, {Step::Tick, 1001}, {Step::Capture, 1001, 40}, {Step::Tick, 1002}},
         {p(chat, 0, 0, 999), p(chat, 100, 1, 1000), p(label, 0, 1, 1000), p(label, 40, 2, 1001),
          p(chat, 0, 2, 1001)}},
        {"an idle label stops after 120 seconds",
         {{Step::Capture, 1000}, {Step::Tick, 1001}, {Step::Tick, 1120}, {Step::Tick, 1122}, {Step::Tick, 1130}},
         [&] {
             // The idle label gets its leading zero and the 1000 window, then zeros for 1001
             // through 1120 with iteration s - 999; the ticks at 1122 and 1130 add nothing.
             std::vector<Point> v = {p(label, 0, 0, 999), p(label, 100, 1, 1000)};
             for (uint64_t s = 1001; s <= 1120; ++s) v.push_back(p(label, 0, static_cast<int64_t>(s - 999), s));
             return v;
         }()},
        {"a tick far ahead fills only the last hour; the label comes back with a new leading zero",
         {{Step::Capture, 1000}, {Step::Capture, kFar, 7}, {Step::Tick, kFar + 1}},
         {p(label, 0, 0, 999), p(label, 100, 1, 1000), p(label, 0, kFar - 1 - 999, kFar - 1),
          p(label, 7, kFar - 999, kFar)}},
    };
    // Each case gets new sinks with only latency_ms selected. Ticks pass the second directly,
    // while captures take the second from the event's ts_ms and never use kNow.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SinkState sinks = metric_sinks({"latency_ms"});
        LogForwarder log = make_log_forwarder("task-1", "");
        for (const Step& step : c.steps) {
            if (step.kind == Step::Tick) {
                rate_tick(sinks, log, step.sec);
                continue;
            }
            RequestCompleted e = completion(step.sec, step.chat);
            e.latency_ms = step.latency;
            capture_task_metrics(sinks, log, e, kHost, kNow);
        }
        EXPECT_EQ(points_of(sinks), c.points);
        // Nothing in these scenarios is large enough to be refused by the buffer.
        EXPECT_EQ(sinks.dropped, 0u);
    }
}

// After one capture, start_sec is 999 and window_sec 1000. With two rate fields, the tick at 1001
// queues four points for one label, a leading zero and the window for each field, and logs them.
// The tick at 1002 adds two quiet zeros, six in total, without a log line. The label survives the
// tick at 1120 and is removed, with its bookkeeping, at 1121.
TEST(RateSeries, StateAfterTicks) {
    SinkState sinks = metric_sinks({"latency_ms", "tokens_in"});
    LogForwarder log = make_log_forwarder("task-1", "");
    capture_task_metrics(sinks, log, completion(1000), kHost, kNow);
    const TaskMetricState& state = sinks.metric_state;
    EXPECT_EQ(state.start_sec, 999u);
    EXPECT_EQ(state.window_sec, 1000u);
    log.lines.clear();
    // Drops the cumulative tokens_in point so that only rate points are counted.
    sinks.metrics = {};

    rate_tick(sinks, log, 1001);
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "[QUIB-METRICS] queued rate scalars sec=1000 series=1 events=4"});
    EXPECT_TRUE(state.windows.empty());
    rate_tick(sinks, log, 1002);
    EXPECT_EQ(log.lines.size(), 1u) << "a tick without windows queues its points silently";
    EXPECT_EQ(sinks.metrics.items.size(), 6u);

    rate_tick(sinks, log, 1120);
    EXPECT_EQ(state.labels.size(), 1u);
    rate_tick(sinks, log, 1121);
    EXPECT_TRUE(state.labels.empty());
    EXPECT_TRUE(state.last_seen.empty());
    EXPECT_TRUE(state.zero_started.empty());
}

// A tick before any capture starts the clock at its own second. With start 0 there is no earlier
// second, so the leading zero and the window value 20 (the completion's bytes_rx) share second 0
// and iteration 0.
TEST(RateSeries, ClockStartsAtSecondZero) {
    SinkState sinks = metric_sinks({"bytes_rx"});
    LogForwarder log = make_log_forwarder("task-1", "");
    rate_tick(sinks, log, 0);
    EXPECT_EQ(sinks.metric_state.start_sec, 0u);
    // add_to_window bypasses capture and places the completion directly in label l's window.
    add_to_window(sinks.metric_state, "l", completion(0), 0);
    rate_tick(sinks, log, 1);
    EXPECT_EQ(points_of(sinks), (std::vector<Point>{{"LLM Bytes Received", "l", 0, 0, 0},
                                                    {"LLM Bytes Received", "l", 20, 0, 0}}));
}

// With the metric buffer nearly full, a tick stops building points at the
// first one refused and counts the rest, including whole quiet seconds it
// never generates, as dropped.
TEST(RateSeries, FullBufferStopsGeneration) {
    // Forty chat labels, each with seven rate fields because every field is selected.
    constexpr size_t kLabels = 40;
    SinkState sinks = metric_sinks();
    LogForwarder log = make_log_forwarder("task-1", "");
    for (size_t i = 0; i < kLabels; ++i) {
        capture_task_metrics(sinks, log, completion(1000, "chat-" + std::to_string(i)), kHost, kNow);
    }
    sinks.metrics = {};
    const size_t room = 100 * 200;  // about a hundred points
    // The filler costs its length plus one, leaving exactly room bytes free in the emptied metrics
    // buffer.
    ASSERT_TRUE(buffer_item(sinks, sinks.metrics, std::string(kSinkBufferLimit - room - 1, 'x')));
    log.lines.clear();

    // The tick at 1121 finishes seconds 999 through 1120 for every label at once.
    rate_tick(sinks, log, 1121);
    // Per label and rate field: leading zero, the window at 1000, quiet 1001..1120.
    const uint64_t total = kLabels * 7 * (2 + 120);
    // 40 × 7 × 122 = 34160 points are due; the filler item is left out of the kept count.
    const uint64_t kept = sinks.metrics.items.size() - 1;
    EXPECT_GT(kept, 50u);
    EXPECT_LT(kept, 150u);
    EXPECT_EQ(kept + sinks.dropped, total);
    EXPECT_LE(sinks.metrics.bytes, kSinkBufferLimit);
    // The log line reports every point due, including the dropped ones.
    EXPECT_EQ(log.lines, std::vector<std::string>{"[QUIB-METRICS] queued rate scalars sec=1000 series=" +
                                                  std::to_string(kLabels) + " events=" + std::to_string(total)});

    // A capture into a full buffer still counts, advances and keeps its totals.
    uint64_t dropped = sinks.dropped;
    // Each of the forty chat captures also counted on the plain model label, so this capture
    // brings that requests total to 41 even though its points are refused.
    capture_task_metrics(sinks, log, completion(1121), kHost, kNow);
    EXPECT_GT(sinks.dropped, dropped);
    EXPECT_LE(sinks.metrics.bytes, kSinkBufferLimit);
    EXPECT_EQ(sinks.metric_state.series_totals.at("anthropic / claude-x").requests, kLabels + 1);
}

// Names taken from completions fill bounded sets. One completion naming kMaxToolsSeen + 1 tools
// keeps only kMaxToolsSeen of them, and only those get by-tool points.
TEST(TaskMetrics, BoundsOnOutsideNames) {
    LogForwarder log = make_log_forwarder("task-1", "");
    {
        SCOPED_TRACE("tools seen");
        SinkState sinks = metric_sinks({"tool_calls"});
        RequestCompleted e = completion(1000);
        for (size_t i = 0; i <= kMaxToolsSeen; ++i) e.tool_call_names.push_back("tool-" + std::to_string(i));
        e.tool_calls = e.tool_call_names.size();
        capture_task_metrics(sinks, log, e, kHost, kNow);
        EXPECT_EQ(sinks.metric_state.tools_seen.size(), kMaxToolsSeen);
        EXPECT_EQ(titled(points_of(sinks), "LLM Tool Calls by Tool").size(), kMaxToolsSeen);
    }
    {
        SCOPED_TRACE("series with totals");
        SinkState sinks = metric_sinks({"requests", "tool_calls"});
        // Each model makes a new series label and, with chat c, a new tool label. Past
        // kMaxSeriesTotals no new totals are kept, so the extra series gets no requests point,
        // while its signal point is still written.
        for (size_t i = 0; i <= kMaxSeriesTotals; ++i) {
            RequestCompleted e = completion(1000, "c");
            e.model = "m-" + std::to_string(i);
            capture_task_metrics(sinks, log, e, kHost, kNow);
        }
        EXPECT_EQ(sinks.metric_state.series_totals.size(), kMaxSeriesTotals);
        EXPECT_EQ(sinks.metric_state.tool_totals.size(), kMaxSeriesTotals);
        std::vector<Point> points = points_of(sinks);
        EXPECT_EQ(titled(points, "LLM Requests (cumulative)").size(), kMaxSeriesTotals);
        EXPECT_EQ(titled(points, "LLM Tool Calls (signal)").size(), kMaxSeriesTotals + 1)
            << "the signal needs no total";
    }
    {
        SCOPED_TRACE("rate labels");
        TaskMetricState state = make_task_metric_state({});
        // Adding kMaxRateLabels + 1 labels with increasing last arguments evicts l-0, the one with
        // the smallest, along with its window.
        for (size_t i = 0; i <= kMaxRateLabels; ++i) add_to_window(state, "l-" + std::to_string(i), completion(0), i);
        EXPECT_EQ(state.labels.size(), kMaxRateLabels);
        EXPECT_FALSE(state.labels.contains("l-0")) << "the label with the oldest completion goes";
        EXPECT_FALSE(state.windows.contains("l-0"));
        EXPECT_TRUE(state.labels.contains("l-" + std::to_string(kMaxRateLabels)));
    }
}

// handle_event captures metrics only when task metrics are on and the connection's start was
// whitelisted, and the rate clock starts exactly when a point is captured.
TEST(TaskMetrics, OnlyWhitelistedCompletionsWithMetricsOn) {
    struct Case {
        std::string_view name;
        bool metrics_on;
        bool whitelisted;
        size_t points;
    };
    const Case cases[] = {
        {"whitelisted", true, true, 1},
        {"not whitelisted", true, false, 0},
        {"metrics off", false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Descriptor d;
        d.api_server = "http://backend";
        d.report_task_metrics = c.metrics_on;
        d.report_usage_events = true;
        // Only requests is selected, so a captured completion yields exactly one point.
        d.task_metrics_fields = {"requests"};
        ReporterState state = make_reporter_state(d, false);
        RequestStarted s;
        s.conn_id = 1;
        s.host = std::string(kHost);
        s.whitelisted = c.whitelisted;
        handle_event(state, s, kNow);
        handle_event(state, completion(1000), kNow);
        EXPECT_EQ(state.sinks.metrics.items.size(), c.points);
        EXPECT_EQ(rate_clock_started(state.sinks), c.points > 0);
    }
}

}  // namespace
}  // namespace quib
