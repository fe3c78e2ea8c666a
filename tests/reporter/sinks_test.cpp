// Event handling without the network: wire form, forwarding, log events,
// the connection table, usage records and the buffer limit.
#include <gtest/gtest.h>

#include "quib/event_wire.h"
#include "quib/log_forwarder.h"
#include "quib/reporter.h"
#include "quib/sinks.h"

namespace quib {
namespace {

// Fixed current time in milliseconds, passed as the now argument; usage records fall back to it
// when an event's ts_ms is 0, and log events are stamped from it.
constexpr uint64_t kNow = 1'700'000'000'123;

// Builds a start event at ts_ms 1000 that is whitelisted unless told otherwise; path and method
// stay at their defaults, so the wire test sets them itself.
RequestStarted started(uint64_t conn, bool whitelisted = true, std::string host = "api.anthropic.com") {
    RequestStarted e;
    e.conn_id = conn;
    e.ts_ms = 1000;
    e.host = std::move(host);
    e.whitelisted = whitelisted;
    return e;
}

// Builds a completion whose fresh prompt count is negative before clamping: 40 input minus 30
// cache read minus 20 cache write is -10, which the usage record reports as 0.
RequestCompleted completed(uint64_t conn) {
    RequestCompleted e;
    e.conn_id = conn;
    e.ts_ms = 2000;
    e.status = 200;
    e.latency_ms = 15;
    e.bytes_tx = 10;
    e.bytes_rx = 20;
    e.tokens_in = 40;
    e.tokens_out = 7;
    e.tokens_measured = true;
    e.cache_read_tokens = 30;
    e.cache_write_tokens = 20;
    e.model = "claude-x";
    return e;
}

// The aggregator URL is optional, so absent and empty are different inputs; the tests pass a
// value, even an empty one, whenever they expect aggregator lines.
Descriptor descriptor(bool usage = true, std::optional<std::string> aggregator = std::nullopt) {
    Descriptor d;
    d.api_server = "http://backend";
    d.task_id = "task-1";
    d.report_usage_events = usage;
    d.aggregator_url = std::move(aggregator);
    return d;
}

// Keys follow the event's declared field order, not alphabetical order. An absent status is
// written as null, whereas an absent model or chat_id is left out, and both of those come after
// tool_call_error_names at the very end.
TEST(WireForm, DeclaredKeyOrder) {
    RequestStarted s = started(3);
    s.path = "/v1/\"q\"";
    s.method = "POST";
    EXPECT_EQ(to_wire_json(ProxyEvent(s)),
              R"({"kind":"RequestStarted","conn_id":3,"ts_ms":1000,"host":"api.anthropic.com","path":"/v1/\"q\"",)"
              R"("method":"POST","whitelisted":true,"inject_headers":false})");

    // Resetting status and model exercises the two ways an absent optional is written.
    RequestCompleted c = completed(3);
    c.status.reset();
    c.model.reset();
    c.tool_calls = 2;
    c.tool_call_errors = 1;
    c.tool_call_names = {"a", "b"};
    c.tool_call_error_names = {"b"};
    EXPECT_EQ(to_wire_json(ProxyEvent(c)),
              R"({"kind":"RequestCompleted","conn_id":3,"ts_ms":2000,"status":null,"latency_ms":15,"bytes_tx":10,)"
              R"("bytes_rx":20,"tokens_in":40,"tokens_out":7,"tokens_measured":true,"cache_read_tokens":30,)"
              R"("cache_write_tokens":20,"tool_calls":2,"tool_call_errors":1,"tool_call_names":["a","b"],)"
              R"("tool_call_error_names":["b"]})");

    c.status = 429;
    c.chat_id = "chat-é";
    c.model = "m";
    std::string text = to_wire_json(c);
    EXPECT_NE(text.find(R"("status":429,)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("tool_call_error_names":["b"],"chat_id":"chat-é","model":"m"})")) << text;

    // The byte 0xFF never appears in valid UTF-8; the expected three bytes are the UTF-8 encoding
    // of U+FFFD.
    c.model = "bad\xFF";
    EXPECT_TRUE(to_wire_json(c).ends_with("\"model\":\"bad\xEF\xBF\xBD\"}")) << "invalid UTF-8 is replaced";
}

// Lines are written only for a connection whose most recent start was whitelisted, and only while
// the forward flag is on. The completion is forwarded once and drops the id, so a repeated
// completion, or one with no recorded start, writes nothing.
TEST(Forwarding, WhitelistedExchangesOnly) {
    struct Case {
        std::string_view name;
        std::vector<ProxyEvent> events;
        bool forward;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"debug on: start then completion", {started(1), completed(1)}, true,
         {"[QUIB] " + to_wire_json(started(1)), "[QUIB] " + to_wire_json(completed(1))}},
        {"debug off: nothing", {started(1), completed(1)}, false, {}},
        {"start not whitelisted", {started(1, false), completed(1)}, true, {}},
        {"start lost", {completed(1)}, true, {}},
        {"later unwhitelisted start forgets the connection", {started(1), started(1, false), completed(1)}, true,
         {"[QUIB] " + to_wire_json(started(1))}},
        {"completion forwarded once", {started(1), completed(1), completed(1)}, true,
         {"[QUIB] " + to_wire_json(started(1)), "[QUIB] " + to_wire_json(completed(1))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh set and forwarder for each case, so no ids or lines leak between cases.
        ForwardedConnections forwarded;
        LogForwarder log = make_log_forwarder("t", "");
        for (const auto& e : c.events) forward_event(forwarded, log, e, c.forward);
        EXPECT_EQ(log.lines, c.lines);
        EXPECT_TRUE(forwarded.ids.empty()) << "the set is kept whether or not lines are forwarded";
    }
}

// Starts kMaxForwardedConnections + 10 whitelisted connections and never completes them. The set
// stops growing at its bound even with forwarding off, so ids are tracked regardless of the flag.
TEST(Forwarding, SetIsBounded) {
    ForwardedConnections forwarded;
    LogForwarder log = make_log_forwarder("t", "");
    for (uint64_t id = 0; id < kMaxForwardedConnections + 10; ++id) forward_event(forwarded, log, started(id), false);
    EXPECT_EQ(forwarded.ids.size(), kMaxForwardedConnections);
}

// The forwarder holds at most 1000 lines and counts later pushes as dropped. take_log_events turns
// each line into a JSON event with alphabetically ordered keys and adds one warning event naming
// the dropped count. It then resets both the lines and the counter. Here the first event is
// stamped kNow and the warning, at index 1000, kNow + 1000.
TEST(LogForwarder, OverflowLineAndTimestamps) {
    LogForwarder log = make_log_forwarder("task-1", "");
    EXPECT_TRUE(take_log_events(log, kNow).empty());
    for (int i = 0; i < 1005; ++i) push_line(log, "line " + std::to_string(i));
    EXPECT_EQ(log.lines.size(), 1000u);
    EXPECT_EQ(log.dropped, 5u);
    auto events = take_log_events(log, kNow);
    ASSERT_EQ(events.size(), 1001u);
    EXPECT_EQ(events[0], R"({"level":"INFO","msg":"line 0","task":"task-1","timestamp":1700000000123,)"
                         R"("type":"log","worker":"tovarin-quib-reporter"})");
    auto last = nlohmann::json::parse(events[1000]);
    EXPECT_EQ(last["msg"], "[QUIB-WARN] reporter buffer overflow, dropped 5 lines");
    EXPECT_EQ(last["timestamp"], kNow + 1000);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(log.dropped, 0u);
    // A second take after the reset has nothing to return, not even a warning.
    EXPECT_TRUE(take_log_events(log, kNow).empty());

    // A non-empty worker name replaces the default value of the worker field.
    LogForwarder named = make_log_forwarder("t", "w-1");
    push_line(named, "x");
    EXPECT_EQ(nlohmann::json::parse(take_log_events(named, 0)[0])["worker"], "w-1");
}

// Host matching is exact and case-sensitive, so the upper-case host is not recognised. Any
// unrecognised host is returned unchanged as its own provider name, except the empty host, which
// becomes unknown.
TEST(Sinks, ProviderNameFromHost) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"api.anthropic.com", "anthropic"},
        {"claude.ai", "anthropic"},
        {"api.openai.com", "openai"},
        {"generativelanguage.googleapis.com", "gemini"},
        {"", "unknown"},
        {"API.OPENAI.COM", "API.OPENAI.COM"},
        {"llm.internal", "llm.internal"},
    };
    for (auto [host, name] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(provider_for_host(host), name);
    }
}

// Usage records use alphabetical keys. They report fresh prompt tokens, which are tokens_in less
// both cache counts, floored at 0, and they take the completion's ts_ms as the timestamp.
TEST(Sinks, UsageRecordKeysAndValues) {
    SinkState sinks = make_sink_state(descriptor());
    EXPECT_EQ(usage_record(sinks, completed(1), "api.anthropic.com", kNow),
              R"({"cache_read_tokens":30,"cache_write_tokens":20,"completion_tokens":7,"model":"claude-x",)"
              R"("prompt_tokens":0,"provider":"anthropic","source":"external","task":"task-1","timestamp":2000})");

    // Setting user and project adds those keys. With tokens_in 100 the fresh count is 100 - 30 -
    // 20 = 50, and ts_ms 0 makes the record fall back to kNow.
    sinks.user = "u";
    sinks.project = "p";
    RequestCompleted fresh = completed(1);
    fresh.tokens_in = 100;
    fresh.ts_ms = 0;
    EXPECT_EQ(usage_record(sinks, fresh, "api.openai.com", kNow),
              R"({"cache_read_tokens":30,"cache_write_tokens":20,"completion_tokens":7,"model":"claude-x",)"
              R"("project":"p","prompt_tokens":50,"provider":"openai","source":"external","task":"task-1",)"
              R"("timestamp":1700000000123,"user":"u"})");

    // No record is made when both token counts are 0, or when the model is absent or empty; a
    // single output token is enough.
    RequestCompleted no_tokens = completed(1);
    no_tokens.tokens_in = 0;
    no_tokens.tokens_out = 0;
    EXPECT_FALSE(usage_record(sinks, no_tokens, "h", kNow));
    RequestCompleted only_out = no_tokens;
    only_out.tokens_out = 1;
    EXPECT_TRUE(usage_record(sinks, only_out, "h", kNow));
    RequestCompleted no_model = completed(1);
    no_model.model.reset();
    EXPECT_FALSE(usage_record(sinks, no_model, "h", kNow));
    no_model.model = "";
    EXPECT_FALSE(usage_record(sinks, no_model, "h", kNow));
}

// handle_event writes a usage record only for a completion whose connection's latest start was
// whitelisted, but it sends every completion to the aggregator. The completion removes the
// connection entry even when it yields no record. So the table ends empty in every case, and a
// second completion of the same id gets no usage record.
TEST(Sinks, CompletionsByConnection) {
    struct Case {
        std::string_view name;
        std::vector<ProxyEvent> events;
        size_t usage_records;
        size_t aggregator_lines;
    };
    RequestCompleted no_tokens = completed(1);
    no_tokens.tokens_in = 0;
    no_tokens.tokens_out = 0;
    const std::vector<Case> cases = {
        {"whitelisted", {started(1), completed(1)}, 1, 1},
        {"not whitelisted", {started(1, false), completed(1)}, 0, 1},
        {"start lost", {completed(1)}, 0, 1},
        {"entry removed by the completion", {started(1), completed(1), completed(1)}, 1, 2},
        {"no tokens still removes the entry", {started(1), no_tokens, completed(1)}, 0, 2},
        {"restart replaces the entry", {started(1), started(1, false), completed(1)}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Usage reporting is on and an aggregator is configured, so both buffers can fill.
        ReporterState state = make_reporter_state(descriptor(true, "http://agg"), false);
        for (const auto& e : c.events) handle_event(state, e, kNow);
        EXPECT_EQ(state.sinks.usage.items.size(), c.usage_records);
        EXPECT_EQ(state.sinks.aggregator.items.size(), c.aggregator_lines);
        EXPECT_TRUE(state.sinks.conns.entries.empty());
    }
}

// Each usage record also writes one [QUIB-USAGE] log line with the fresh prompt count, and the
// aggregator receives the completion's exact wire JSON.
TEST(Sinks, UsageLineAndAggregatorLine) {
    ReporterState state = make_reporter_state(descriptor(true, ""), false);
    handle_event(state, started(9, true, "generativelanguage.googleapis.com"), kNow);
    handle_event(state, completed(9), kNow);
    ASSERT_EQ(state.log.lines.size(), 1u);
    EXPECT_EQ(state.log.lines[0],
              "[QUIB-USAGE] queued report_llm_usage provider=gemini model=claude-x prompt_tokens(fresh)=0 "
              "cache_read=30 cache_write=20 completion_tokens=7");
    ASSERT_EQ(state.sinks.aggregator.items.size(), 1u) << "an empty aggregator URL counts as present";
    EXPECT_EQ(state.sinks.aggregator.items[0], to_wire_json(completed(9)));
    // Buffer size counts each item's length plus one byte.
    EXPECT_EQ(state.sinks.aggregator.bytes, state.sinks.aggregator.items[0].size() + 1);
}

// With usage events off and no aggregator given, start events are not stored at all.
TEST(Sinks, InactiveSinksKeepNoTable) {
    ReporterState state = make_reporter_state(descriptor(false), false);
    handle_event(state, started(1), kNow);
    EXPECT_TRUE(state.sinks.conns.entries.empty());
}

// Starting kMaxOpenConnections + 1 connections keeps the table at its bound by evicting one entry,
// and restarting id 5 keeps the size. Completing every id then yields exactly kMaxOpenConnections
// records, one fewer than the ids started.
TEST(Sinks, ConnectionTableEvictsAtItsBound) {
    ReporterState state = make_reporter_state(descriptor(), false);
    for (uint64_t id = 0; id <= kMaxOpenConnections; ++id) handle_event(state, started(id), kNow);
    EXPECT_EQ(state.sinks.conns.entries.size(), kMaxOpenConnections);
    handle_event(state, started(5), kNow);
    EXPECT_EQ(state.sinks.conns.entries.size(), kMaxOpenConnections) << "a known id replaces its entry";
    for (uint64_t id = 0; id <= kMaxOpenConnections; ++id) handle_event(state, completed(id), kNow);
    EXPECT_EQ(state.sinks.usage.items.size(), kMaxOpenConnections) << "the evicted connection has no record";
}

// An item costs its length plus one byte. It is refused, and adds to dropped, when that cost would
// push the buffer past kSinkBufferLimit; reaching the limit exactly is allowed. A buffer at
// kSinkBufferLimit - 1 bytes already asks for a flush.
TEST(Sinks, BufferLimit) {
    SinkState sinks = make_sink_state(descriptor());
    buffer_item(sinks, sinks.usage, std::string(kSinkBufferLimit - 2, 'x'));
    EXPECT_EQ(sinks.usage.bytes, kSinkBufferLimit - 1);
    EXPECT_TRUE(sinks_need_flush(sinks));
    buffer_item(sinks, sinks.usage, "y");  // 1 + 1 would pass the limit
    EXPECT_EQ(sinks.usage.items.size(), 1u);
    EXPECT_EQ(sinks.dropped, 1u);
    buffer_item(sinks, sinks.usage, "");  // 0 + 1 fits exactly
    EXPECT_EQ(sinks.usage.items.size(), 2u);
    EXPECT_EQ(sinks.usage.bytes, kSinkBufferLimit);
    buffer_item(sinks, sinks.aggregator, "z");
    EXPECT_EQ(sinks.aggregator.items.size(), 1u) << "each buffer has its own limit";

    // This checks the early flush threshold: kEarlyFlushBytes - 1 bytes does not ask for a flush,
    // but one more empty item, reaching exactly kEarlyFlushBytes, does.
    SinkState small = make_sink_state(descriptor());
    buffer_item(small, small.metrics, std::string(kEarlyFlushBytes - 2, 'x'));
    EXPECT_FALSE(sinks_need_flush(small));
    buffer_item(small, small.metrics, "");
    EXPECT_TRUE(sinks_need_flush(small));
}

}  // namespace
}  // namespace quib
