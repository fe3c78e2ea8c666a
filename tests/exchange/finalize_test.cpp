// The finaliser's traffic-log step.
#include "exchange/finalize.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "exchange/meter.h"
#include "exchange/append_file.h"
#include "exchange/usage_ledger.h"
#include "quib/clock.h"
#include "quib/metrics.h"
#include "quib/prices.h"
#include "support/process.h"

namespace quib {
namespace {

// Checks traffic_log_line on two outcomes. Keys come in a fixed order, and a missing method, path
// or status is written as JSON null. Quotes and backslashes in the path are escaped. The timestamp
// and latency arguments go straight into ts and ms. Each expected line ends in a newline, so the
// returned text carries its own terminator.
TEST(TrafficLogLine, KeysInOrderNullsAndEscapes) {
    struct Case {
        const char* name;
        ExchangeOutcome outcome;
        std::string line;
    };
    // Every field the line reports is set here. The path holds a quote and a backslash, so the
    // expected text shows them as \" and \\.
    ExchangeOutcome full;
    full.host = "api.example";
    full.method = "POST";
    full.path = "/v1/messages?q=\"a\\b\"";
    full.status = 200;
    full.bytes_tx = 123;
    full.bytes_rx = 4567;
    // Only the host is set, so tx and rx stay 0 and the three optional fields come out as null.
    ExchangeOutcome bare;
    bare.host = "h";
    const Case cases[] = {
        {"all fields", full,
         R"({"ts":1700000000000,"host":"api.example","method":"POST","path":"/v1/messages?q=\"a\\b\"","status":200,"tx":123,"rx":4567,"ms":42})"
         "\n"},
        {"no method, path or status", bare, R"({"ts":1700000000000,"host":"h","method":null,"path":null,"status":null,"tx":0,"rx":0,"ms":42})"
                                            "\n"},
    };
    // SCOPED_TRACE names the failing case, since both cases share one EXPECT_EQ.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(traffic_log_line(c.outcome, 1700000000000, 42), c.line);
    }
}

// Finalises two outcomes into a real traffic log. Each must produce one line, in call order, with
// latency counted from start_ms to the clock.
TEST(FinalizeExchange, AppendsOneLinePerExchangeWithLatency) {
    test::TempDir dir;
    std::string path = dir.file("traffic.log");
    ProxyState state;
    state.traffic_log = std::move(AppendFile::open(path, "traffic log", 0644).value());

    // A start an hour ahead of now_ms() would give a negative difference. The test expects it
    // clamped to 0, not wrapped round to a huge unsigned number.
    ExchangeOutcome later;  // a start time after the clock: latency 0
    later.host = "a";
    later.start_ms = now_ms() + 3600 * 1000;
    finalize_exchange(state, later);
    ExchangeOutcome earlier;
    earlier.host = "b";
    // Started five seconds back, so the latency must be at least 5000 ms. Only a lower bound is
    // checked because the clock keeps running.
    earlier.start_ms = now_ms() - 5000;
    finalize_exchange(state, earlier);

    std::string text = test::read_file(path);
    // The first newline splits the file into the first exchange's line and the rest, which is the
    // second exchange's line with its newline.
    size_t split = text.find('\n');
    ASSERT_NE(split, std::string::npos);
    std::string first = text.substr(0, split), second = text.substr(split + 1);
    EXPECT_TRUE(first.ends_with(",\"ms\":0}")) << first;
    EXPECT_NE(first.find("\"host\":\"a\""), std::string::npos);
    EXPECT_NE(second.find("\"host\":\"b\""), std::string::npos);
    // rfind(':') lands on the last key, ms. stoull stops at the closing brace, so only the number
    // is parsed.
    uint64_t ms = std::stoull(second.substr(second.rfind(':') + 1));
    EXPECT_GE(ms, 5000u);
    EXPECT_TRUE(second.ends_with("}\n"));
}

// Gives `state` a traffic log at `path` and, when given, a reporter queue.
void attach_outputs(ProxyState& state, const std::string& path, std::shared_ptr<EventQueue> queue = nullptr) {
    // The traffic log is replaced outright. With the default null queue the state has no reporter
    // queue.
    state.traffic_log = std::move(AppendFile::open(path, "traffic log", 0644).value());
    state.event_sender = std::move(queue);
}

// Builds a metered exchange with full usage counts and two tool names. Its start is one second
// back, so every latency it yields is at least 1000 ms. Its path has a key parameter that outputs
// are expected to show as REDACTED.
ExchangeOutcome metered_fixture() {
    ExchangeOutcome o;
    o.conn_id = 7;
    o.provider = Provider::Anthropic;
    o.host = "api.anthropic.com";
    o.start_ms = now_ms() - 1000;
    o.status = 200;
    o.bytes_tx = 512;
    o.bytes_rx = 2048;
    o.usage.tokens_in = 215;
    o.usage.tokens_out = 7;
    o.usage.cache_read_tokens = 200;
    o.usage.cache_write_tokens = 5;
    o.usage.tools = {"grep", "unknown"};
    o.usage.tool_calls = 2;
    o.usage.model = "claude-sonnet-4-5";
    // The user's tool_result points back by tool_use_id t1 to the tool_use named grep and is
    // flagged is_error. This pair is what the later tests expect to count as one tool error named
    // grep.
    o.request_body =
        R"({"model":"claude-sonnet-4-5","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"grep","input":{}}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","is_error":true}]}]})";
    o.method = "POST";
    o.path = "/v1/messages?beta=true&key=sk-secret";
    return o;
}

// done_line writes a debug text. Optional fields appear as Some(...) or None, the path has its key
// redacted, and the MeteredTokens breakdown sits in parentheses. whitelisted and latency are taken
// from the arguments. The second call shows every default.
TEST(FinalizeExchange, DoneLineHasTheDebugForms) {
    ExchangeOutcome o = metered_fixture();
    MeteredTokens tokens;
    tokens.tokens_in = 215;
    tokens.tokens_out = 7;
    tokens.cache_read_tokens = 200;
    tokens.cache_write_tokens = 5;
    // fresh is set directly here. 10 + 200 + 5 = 215, so fresh and the two cache counts add up to
    // tokens_in.
    tokens.fresh = 10;
    tokens.measured = true;
    tokens.model = "claude-sonnet-4-5";
    EXPECT_EQ(done_line(o, tokens, true, 1234),
              "conn 7 DONE method=Some(\"POST\") path=Some(\"/v1/messages?beta=true&key=REDACTED\") status=Some(200) "
              "model=Some(\"claude-sonnet-4-5\") tokens_in=215 (fresh=10 cache_read=200 cache_write=5) tokens_out=7 "
              "measured=true whitelisted=true tool_calls=2 tools=[\"grep\", \"unknown\"] bytes_tx=512 bytes_rx=2048 "
              "latency_ms=1234");
    ExchangeOutcome bare;
    bare.conn_id = 1;
    EXPECT_EQ(done_line(bare, MeteredTokens{}, false, 0),
              "conn 1 DONE method=None path=None status=None model=None tokens_in=0 (fresh=0 cache_read=0 cache_write=0) "
              "tokens_out=0 measured=false whitelisted=false tool_calls=0 tools=[] bytes_tx=0 bytes_rx=0 latency_ms=0");
}

// With a provider set, one finalisation sends exactly two events, RequestStarted then
// RequestCompleted. The third try_receive shows nothing else was queued.
TEST(FinalizeExchange, MeteredExchangeSendsBothEvents) {
    test::TempDir dir;
    auto queue = std::make_shared<EventQueue>();
    ProxyState state;
    attach_outputs(state, dir.file("t.log"), queue);
    ExchangeOutcome o = metered_fixture();
    uint64_t start = o.start_ms;
    finalize_exchange(state, o);

    EXPECT_NE(test::read_file(dir.file("t.log")).find("\"path\":\"/v1/messages?beta=true&key=REDACTED\""),
              std::string::npos);
    auto first = queue->try_receive();
    auto second = queue->try_receive();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(queue->try_receive().has_value());
    const auto& started = std::get<RequestStarted>(*first);
    EXPECT_EQ(started.conn_id, 7u);
    EXPECT_EQ(started.ts_ms, start);
    EXPECT_EQ(started.host, "api.anthropic.com");
    // RequestStarted is expected to carry an empty path and method even though the outcome has
    // both.
    EXPECT_EQ(started.path, "");
    EXPECT_EQ(started.method, "");
    // The state's whitelist is left default, and the exchange still counts as whitelisted.
    EXPECT_TRUE(started.whitelisted);
    EXPECT_FALSE(started.inject_headers);
    const auto& done = std::get<RequestCompleted>(*second);
    EXPECT_EQ(done.status, std::optional<uint16_t>(200));
    // Both bounds follow from start_ms being set one second before finalisation.
    EXPECT_GE(done.latency_ms, 1000u);
    EXPECT_GE(done.ts_ms, start + 1000);
    EXPECT_EQ(done.tokens_in, 215u);
    EXPECT_EQ(done.tokens_out, 7u);
    EXPECT_TRUE(done.tokens_measured);
    EXPECT_EQ(done.cache_read_tokens, 200u);
    EXPECT_EQ(done.cache_write_tokens, 5u);
    EXPECT_EQ(done.tool_calls, 2u);
    EXPECT_EQ(done.tool_call_names, (std::vector<std::string>{"grep", "unknown"}));
    // The one error comes from the request body's is_error tool_result, not from the usage counts.
    EXPECT_EQ(done.tool_call_errors, 1u);
    EXPECT_EQ(done.tool_call_error_names, (std::vector<std::string>{"grep"}));
    EXPECT_FALSE(done.chat_id.has_value());
    EXPECT_EQ(done.model, std::optional<std::string>("claude-sonnet-4-5"));
}

// Clearing the provider makes the exchange a plain tunnel. It gets a single log line and sends no
// events, even though its usage fields are still filled.
TEST(FinalizeExchange, UnmeteredTunnelOnlyWritesTheTrafficLog) {
    test::TempDir dir;
    auto queue = std::make_shared<EventQueue>();
    ProxyState state;
    attach_outputs(state, dir.file("t.log"), queue);
    ExchangeOutcome o = metered_fixture();
    o.provider = std::nullopt;
    finalize_exchange(state, o);
    std::string log = test::read_file(dir.file("t.log"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(queue->size(), 0u);
}

// The one-slot queue is filled first, so both events fail to send. The log line is still written,
// and the queue keeps only the item it started with.
TEST(FinalizeExchange, FullQueueStillLogsAndDropsEvents) {
    test::TempDir dir;
    auto queue = std::make_shared<EventQueue>(1);
    ASSERT_TRUE(queue->try_send(RequestStarted{}));
    ProxyState state;
    attach_outputs(state, dir.file("t.log"), queue);
    finalize_exchange(state, metered_fixture());
    EXPECT_NE(test::read_file(dir.file("t.log")).find("\"host\":\"api.anthropic.com\""), std::string::npos);
    EXPECT_EQ(queue->size(), 1u);
}

// Usage is cleared, so tokens in and out fall to 0 and count as unmeasured, yet a
// cache_read_tokens of 30 still passes through. whitelisted follows default_action: "meter" in any
// letter case meters, while a trailing space or an empty value does not, so no trimming is
// expected.
TEST(FinalizeExchange, UnmeasuredExchangeKeepsTheCacheCountsAndDefaultActionDecides) {
    struct Case {
        const char* name;
        std::string default_action;
        bool whitelisted;
    };
    const Case cases[] = {
        {"meter", "meter", true},
        {"capitals", "METER", true},
        {"trailing space", "meter ", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = std::make_shared<EventQueue>();
        ProxyState state;
        state.event_sender = queue;
        state.whitelist.default_action = c.default_action;
        ExchangeOutcome o = metered_fixture();
        o.usage = UsageResult{};
        o.usage.cache_read_tokens = 30;
        o.path = std::nullopt;  // the decision then matches "/"
        finalize_exchange(state, o);
        auto started = queue->try_receive();
        auto completed = queue->try_receive();
        ASSERT_TRUE(started && completed);
        EXPECT_EQ(std::get<RequestStarted>(*started).whitelisted, c.whitelisted);
        const auto& done = std::get<RequestCompleted>(*completed);
        EXPECT_EQ(done.tokens_in, 0u);
        EXPECT_EQ(done.tokens_out, 0u);
        EXPECT_FALSE(done.tokens_measured);
        EXPECT_EQ(done.cache_read_tokens, 30u);
    }
}

// Three finalisations, one ledger line. The outcome without a provider writes none, and so does
// the one whose usage is empty.
TEST(FinalizeExchange, LedgerHasALineForEachMeteredCompletionOnly) {
    test::TempDir dir;
    ProxyState state;
    state.usage_ledger = open_usage_ledger(dir.file("usage.jsonl"));
    ASSERT_TRUE(state.usage_ledger);

    ExchangeOutcome measured = metered_fixture();
    ExchangeOutcome no_provider = metered_fixture();
    no_provider.provider = std::nullopt;
    ExchangeOutcome no_usage = metered_fixture();  // e.g. a model list: nothing metered
    no_usage.usage = UsageResult{};
    no_usage.path = "/v1/models";
    for (const ExchangeOutcome& o : {measured, no_provider, no_usage}) finalize_exchange(state, o);

    std::string text = test::read_file(dir.file("usage.jsonl"));
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // The whole file parses as one JSON object because it holds exactly one line.
    auto line = nlohmann::json::parse(text);
    EXPECT_EQ(line["conn_id"], 7);
    EXPECT_EQ(line["provider"], "anthropic");
    EXPECT_EQ(line["model"], "claude-sonnet-4-5");
    // A missing chat_id leaves the key out rather than writing null.
    EXPECT_FALSE(line.contains("chat_id"));
    EXPECT_EQ(line["path"], "/v1/messages?beta=true&key=REDACTED");
    EXPECT_EQ(line["tokens_in"], 215);
    // The fixture sets no fresh count, so 10 must be worked out from the usage: 215 - 200 - 5 =
    // 10.
    EXPECT_EQ(line["fresh_in"], 10);
    EXPECT_EQ(line["cache_read_tokens"], 200);
    EXPECT_EQ(line["cache_write_tokens"], 5);
    EXPECT_EQ(line["tokens_out"], 7);
    EXPECT_EQ(line["measured"], true);
    EXPECT_EQ(line["whitelisted"], true);  // an empty whitelist meters every host
    EXPECT_EQ(line["tool_calls"], 2);
    EXPECT_EQ(line["tool_call_errors"], 1);
    EXPECT_EQ(line["tool_call_names"], (std::vector<std::string>{"grep", "unknown"}));
    EXPECT_GE(line["latency_ms"].get<uint64_t>(), 1000u);
}

// A file-size limit stands in for a full disk: the limit lets the traffic
// log's short lines in and stops the ledger's longer line part-way.
class FileSizeLimit {
public:
    // Saves the current limit, then ignores SIGXFSZ so that going past the limit fails the write
    // with an error instead of ending the process. Only the soft limit is lowered; the hard
    // maximum is kept so the destructor can raise it back.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the saved limit and the earlier handler on scope exit, so writes after the block
    // are not capped.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    sighandler_t old_handler_ = SIG_DFL;
};

// Two finalisations under the cap. Both traffic-log lines and all events go through. The ledger
// append fails both times but warns only once, and the part it wrote is cut back so the file stays
// empty.
TEST(FinalizeExchange, LedgerWriteFailuresLeaveNoPartLineWarnOnceAndTheOtherOutputsGoOn) {
    test::TempDir dir;
    auto queue = std::make_shared<EventQueue>();
    ProxyState state;
    attach_outputs(state, dir.file("t.log"), queue);
    state.usage_ledger = open_usage_ledger(dir.file("usage.jsonl"));
    ASSERT_TRUE(state.usage_ledger);
    std::string err;
    {
        // The cap covers the whole process, so it is held only inside this block. stderr is
        // captured within the same scope.
        FileSizeLimit limit(400);
        testing::internal::CaptureStderr();
        finalize_exchange(state, metered_fixture());
        finalize_exchange(state, metered_fixture());
        err = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(err, "[quib-proxy] WARN: cannot append to usage ledger " + dir.file("usage.jsonl") +
                       ": File too large (os error 27)\n");
    EXPECT_EQ(test::read_file(dir.file("usage.jsonl")), "");  // cut back, not half a line
    // Four events: a RequestStarted and a RequestCompleted for each of the two exchanges.
    EXPECT_EQ(queue->size(), 4u);
    std::string log = test::read_file(dir.file("t.log"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);

    // Room again: the next line lands whole, the first in the file.
    finalize_exchange(state, metered_fixture());
    // After the limit lifts, the ledger's first line must be whole and parse as JSON. Bytes left
    // behind by the failed appends would break that.
    std::string ledger = test::read_file(dir.file("usage.jsonl"));
    ASSERT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 1) << ledger;
    EXPECT_EQ(nlohmann::json::parse(ledger)["conn_id"], 7);
}

// Every output of one exchange stamps it with the same finish time.
TEST(FinalizeExchange, TrafficLogLedgerAndReporterShareOneFinishTime) {
    // Twenty exchanges in a row. Line i of the log, line i of the ledger and the i-th
    // RequestCompleted all belong to one exchange. Reading the clock once per output would make
    // their times differ now and then, which repeated runs give a chance to catch.
    test::TempDir dir;
    auto queue = std::make_shared<EventQueue>();
    ProxyState state;
    attach_outputs(state, dir.file("t.log"), queue);
    state.usage_ledger = open_usage_ledger(dir.file("usage.jsonl"));
    ASSERT_TRUE(state.usage_ledger);
    for (int i = 0; i < 20; ++i) finalize_exchange(state, metered_fixture());

    std::vector<std::string> log = test::lines_of(test::read_file(dir.file("t.log")));
    std::vector<std::string> ledger = test::lines_of(test::read_file(dir.file("usage.jsonl")));
    ASSERT_EQ(log.size(), 20u);
    ASSERT_EQ(ledger.size(), 20u);
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        auto logged = nlohmann::json::parse(log[i]);
        auto ledgered = nlohmann::json::parse(ledger[i]);
        (void)queue->try_receive();  // RequestStarted
        // The RequestStarted just skipped is not checked, since it has no finish time.
        auto completed = queue->try_receive();
        ASSERT_TRUE(completed);
        const auto& done = std::get<RequestCompleted>(*completed);
        // ts in both files must equal the event's ts_ms, and the log's ms must equal latency_ms in
        // both the ledger and the event.
        EXPECT_EQ(logged["ts"], ledgered["ts"]);
        EXPECT_EQ(ledgered["ts"].get<uint64_t>(), done.ts_ms);
        EXPECT_EQ(logged["ms"], ledgered["latency_ms"]);
        EXPECT_EQ(ledgered["latency_ms"].get<uint64_t>(), done.latency_ms);
    }
}

// Rejected requests naming made-up models, more than there are labels, then
// a real completion: the real model keeps a label of its own.
TEST(FinalizeExchange, OnlyAnsweredCompletionsClaimModelLabels) {
    // Metrics are process-wide and shared with other tests, so the check looks for substrings and
    // not an exact rendering.
    ProxyState state;
    // Runs kMaxModelLabels + 1 rejections, one more distinct made-up model than there are labels.
    // Each has status 400 and empty usage.
    for (size_t i = 0; i <= kMaxModelLabels; ++i) {
        ExchangeOutcome rejected = metered_fixture();
        rejected.status = 400;
        rejected.usage = UsageResult{};
        rejected.request_model = "made-up-" + std::to_string(i);
        rejected.request_body = R"({"model":"made-up-)" + std::to_string(i) + R"("})";
        finalize_exchange(state, rejected);
    }
    ExchangeOutcome real = metered_fixture();
    real.usage.model = "claude-real-label";
    finalize_exchange(state, real);
    std::string text = render_metrics(process_metrics());
    // The real model shows its 7 measured output tokens, and no made-up name appears. So the
    // rejections claimed none of the label slots.
    EXPECT_NE(text.find(R"(model="claude-real-label",kind="output",source="measured"} 7)"), std::string::npos) << text;
    EXPECT_EQ(text.find("made-up-"), std::string::npos) << text;
}

// A WebSocket response is a completion whatever its upgrade's method and
// status: the estimation rule reads it by its transport alone.
TEST(FinalizeExchange, WebSocketResponsesAreEstimatedAsCompletions) {
    // A rule for this host that estimates unmeasured output on the completion path. Both cases
    // share it.
    WhitelistRule rule;
    rule.host = "api.openai.com";
    rule.estimate_unmeasured = true;
    rule.completion_path = "/v1/responses";
    struct Case {
        const char* name;
        Transport transport;
        uint64_t tokens_out;
    };
    const Case cases[] = {
        {"websocket response", Transport::WebSocket, 368},
        {"an HTTP/1.1 GET answered 101 is no completion", Transport::Http1, 0},
    };
    // Each case is a GET answered 101 with 1000 streamed characters and no measured usage, so only
    // the transport differs. WebSocket is expected to be estimated at 368 output tokens, HTTP/1.1
    // at 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = std::make_shared<EventQueue>();
        ProxyState state;
        state.event_sender = queue;
        state.whitelist.rules = {rule};
        ExchangeOutcome o = metered_fixture();
        o.provider = Provider::OpenAi;
        o.host = "api.openai.com";
        o.transport = c.transport;
        o.method = "GET";
        o.path = "/v1/responses";
        o.status = 101;
        o.usage = UsageResult{};
        o.usage.streamed_text_chars = 1000;
        finalize_exchange(state, o);
        (void)queue->try_receive();
        // The first event, RequestStarted, was discarded the line before.
        auto completed = queue->try_receive();
        ASSERT_TRUE(completed);
        EXPECT_EQ(std::get<RequestCompleted>(*completed).tokens_out, c.tokens_out);
    }
}

// The metrics price a completion at the record's finish time, as the ledger
// stamps it: one that ended before a price change is charged the old price.
TEST(FinalizeExchange, MetricsPriceAtTheFinishTime) {
    // The exchange both starts and ends before kPriceChangeMs, so going by end_ms picks the old
    // price: 3 input tokens at a dollar each is 3.000000000. Any time at or after kPriceChangeMs
    // would pick the two-dollar price and give 6. Output is priced 0, so the one output token adds
    // nothing.
    constexpr uint64_t kPriceChangeMs = 1'700'000'000'000;
    constexpr std::string_view kModel = "claude-priced-at-finish";
    PricedModel model;
    model.id = "priced";
    model.match = ModelMatch{.kind = ModelMatch::Kind::Equals, .text = std::string(kModel), .regex = {}, .clauses = {}};
    ModelPrice before, after;
    before.input = TieredPrice{.base = 1'000'000, .tiers = {}};  // a dollar a token
    before.output = TieredPrice{.base = 0, .tiers = {}};
    after.input = TieredPrice{.base = 2'000'000, .tiers = {}};
    after.output = TieredPrice{.base = 0, .tiers = {}};
    // The first entry has no constraint. The second applies only from kPriceChangeMs on.
    model.prices = {ConditionalPrice{.constraint = {}, .prices = before},
                    ConditionalPrice{.constraint = {.kind = PriceConstraint::Kind::FromDate, .from_ms = kPriceChangeMs,
                                                    .day_start_s = 0, .day_end_s = 0},
                                     .prices = after}};
    auto table = std::make_shared<PriceTable>();
    // A single price provider whose id comes from price_provider_id, holding just this one model.
    table->providers.push_back(PriceProvider{.id = std::string(price_provider_id("anthropic")), .models = {model}, .fallbacks = {}});
    ProxyState state;
    state.prices = table;
    ExchangeOutcome o = metered_fixture();
    o.usage = UsageResult{};
    o.usage.tokens_in = 3;
    o.usage.tokens_out = 1;
    o.usage.model = std::string(kModel);
    o.start_ms = kPriceChangeMs - 2000;
    o.end_ms = kPriceChangeMs - 1000;
    finalize_exchange(state, o);
    std::string text = render_metrics(process_metrics());
    EXPECT_NE(text.find("quib_cost_usd_total{provider=\"anthropic\",model=\"" + std::string(kModel) + "\"} 3.000000000\n"),
              std::string::npos)
        << text;
}

// The one-slot queue takes RequestStarted and drops RequestCompleted. The drop counter is
// process-wide, so the test compares the difference, which must be exactly one.
TEST(FinalizeExchange, DroppedEventsAreCounted) {
    auto queue = std::make_shared<EventQueue>(1);
    ProxyState state;
    state.event_sender = queue;
    uint64_t before = process_metrics().reporter_queue_drops.load();
    finalize_exchange(state, metered_fixture());
    EXPECT_EQ(process_metrics().reporter_queue_drops.load() - before, 1u);
}

}  // namespace
}  // namespace quib
