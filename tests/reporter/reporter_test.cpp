// The reporter thread driven through its queue against the fake backend.
#include "quib/reporter.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quib/base64.h"
#include "quib/clock.h"
#include "support/fake_backend.h"

namespace quib {
namespace {

using test::FakeBackend;
using test::PlannedReply;
using test::RecordedRequest;

// SecretsNeverReachLogs checks that this value never appears in standard error or in forwarded
// logs.
constexpr std::string_view kSecret = "sk-very-secret";
// Log lines and task-metric points are both posted to this path; usage records go to kUsage.
constexpr std::string_view kEvents = "/v2.1/events.add_batch";
constexpr std::string_view kUsage = "/v2.1/routers.report_llm_usage";

RequestStarted started(uint64_t conn) {
    RequestStarted e;
    e.conn_id = conn;
    e.ts_ms = 1000;
    e.host = "api.anthropic.com";
    e.whitelisted = true;
    return e;
}

// With 120 input tokens of which 100 are cache reads, the usage record is expected to report 20
// fresh prompt tokens.
RequestCompleted completed(uint64_t conn) {
    RequestCompleted e;
    e.conn_id = conn;
    e.ts_ms = 1'700'000'000'000;
    e.status = 200;
    e.tokens_in = 120;
    e.tokens_out = 30;
    e.tokens_measured = true;
    e.cache_read_tokens = 100;
    e.model = "claude-x";
    return e;
}

// The "msg" of every log event the backend received, in order.
std::vector<std::string> log_messages(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
        if (r.path != kEvents) continue;
        size_t start = 0;
        while (start < r.body.size()) {
            size_t end = r.body.find('\n', start);
            auto event = nlohmann::json::parse(r.body.substr(start, end - start));
            out.push_back(event["msg"]);
            start = end + 1;
        }
    }
    return out;
}

bool contains_line(const std::vector<std::string>& lines, std::string_view prefix) {
    for (const auto& l : lines) {
        if (l.starts_with(prefix)) return true;
    }
    return false;
}

class ReporterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(backend.ok()) << "fake backend did not start"; }

    // The trailing slash on api_server is paired with expected URLs written as url() plus a path,
    // which show the slash is not doubled.
    Descriptor descriptor() const {
        Descriptor d;
        d.api_server = backend.url() + "/";
        d.access_key = "ak";
        d.secret_key = std::string(kSecret);
        d.task_id = "task-1";
        d.report_usage_events = true;
        d.aggregator_url = backend.url() + "/agg";
        return d;
    }

    // Short login and retry waits keep failing sends quick; a flush interval of one hour means the
    // only flush a test sees comes from shutdown.
    static ReporterOptions options(milliseconds flush_interval, bool debug_forwarding = false) {
        ReporterOptions o;
        o.client.login_waits = {milliseconds{5}, milliseconds{5}, milliseconds{5}, milliseconds{5}};
        o.client.retry_base = milliseconds{20};
        o.client.retry_cap = milliseconds{100};
        o.receive_wait = milliseconds{50};
        o.flush_interval = flush_interval;
        o.debug_forwarding = debug_forwarding;
        return o;
    }

    FakeBackend backend;
    std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
};

// The wait ends once a forwarded batch holds the aggregator success line, and the requests
// recorded until then are checked. The usage body has sorted keys and prompt_tokens 20 (120 −
// 100), and the first request is the login.
TEST_F(ReporterTest, CompletionBecomesUsageRecordAndAggregatorLine) {
    ReporterHandle reporter = start_reporter(descriptor(), queue, options(milliseconds{100}));
    ASSERT_TRUE(reporter.running());
    ASSERT_TRUE(queue->try_send(started(4)));
    ASSERT_TRUE(queue->try_send(completed(4)));

    auto seen = backend.wait_until([](const auto& requests) {
        auto lines = log_messages(requests);
        return contains_line(lines, "[QUIB-AGG] OK (1 events)");
    });
    std::vector<std::string> usage;
    std::vector<std::string> aggregator;
    for (const auto& r : seen) {
        if (r.path == kUsage) usage.push_back(r.body);
        if (r.path == "/agg") aggregator.push_back(r.body);
    }
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0],
              R"({"usage":[{"cache_read_tokens":100,"cache_write_tokens":0,"completion_tokens":30,"model":"claude-x",)"
              R"("prompt_tokens":20,"provider":"anthropic","source":"external","task":"task-1",)"
              R"("timestamp":1700000000000}]})");
    ASSERT_EQ(aggregator.size(), 1u);
    EXPECT_EQ(aggregator[0], to_wire_json(completed(4)));
    auto lines = log_messages(seen);
    EXPECT_TRUE(contains_line(lines, "[QUIB-USAGE] queued report_llm_usage provider=anthropic model=claude-x "
                                     "prompt_tokens(fresh)=20 cache_read=100 cache_write=0 completion_tokens=30"));
    EXPECT_EQ(seen.front().path, "/auth.login");
    reporter.shutdown(milliseconds{2000});
}

// With usage and aggregator sinks off and no periodic flush, the single events batch comes from
// shutdown, and each event carries the worker and task from the descriptor.
TEST_F(ReporterTest, DebugForwardingSendsWireJson) {
    Descriptor d = descriptor();
    d.report_usage_events = false;
    d.aggregator_url.reset();
    d.worker_id = "w-2";
    ReporterHandle reporter = start_reporter(d, queue, options(std::chrono::hours(1), true));
    ASSERT_TRUE(queue->try_send(started(1)));
    ASSERT_TRUE(queue->try_send(completed(1)));
    reporter.shutdown(milliseconds{5000});
    auto events = backend.requests_to(kEvents);
    ASSERT_EQ(events.size(), 1u);
    auto first = nlohmann::json::parse(events[0].body.substr(0, events[0].body.find('\n')));
    EXPECT_EQ(first["msg"], "[QUIB] " + to_wire_json(started(1)));
    EXPECT_EQ(first["worker"], "w-2");
    EXPECT_EQ(first["task"], "task-1");
    EXPECT_EQ(log_messages(events),
              (std::vector<std::string>{"[QUIB] " + to_wire_json(started(1)), "[QUIB] " + to_wire_json(completed(1))}));
}

// 1005 events are queued before the reporter starts; the first 1000 are forwarded in order and one
// warning line counts the other 5, giving 1001 lines in a single batch.
TEST_F(ReporterTest, LinesBeyondTheBoundAreCountedInOneBatch) {
    Descriptor d = descriptor();
    d.report_usage_events = false;
    d.aggregator_url.reset();
    for (uint64_t id = 0; id < 1005; ++id) ASSERT_TRUE(queue->try_send(started(id)));
    ReporterHandle reporter = start_reporter(d, queue, options(std::chrono::hours(1), true));
    auto seen = backend.wait_until([](const auto& requests) { return !log_messages(requests).empty(); });
    auto lines = log_messages(seen);
    ASSERT_EQ(lines.size(), 1001u);
    EXPECT_EQ(lines[0], "[QUIB] " + to_wire_json(started(0)));
    EXPECT_EQ(lines[999], "[QUIB] " + to_wire_json(started(999)));
    EXPECT_EQ(lines[1000], "[QUIB-WARN] reporter buffer overflow, dropped 5 lines");
    reporter.shutdown(milliseconds{2000});
}

TEST_F(ReporterTest, BackendDownNeverBlocksSenders) {
    // Every events post answers 503, so the forwarding flush keeps retrying.
    backend.plan(std::string(kEvents), {}, PlannedReply{503, "down"});
    Descriptor d = descriptor();
    d.aggregator_url.reset();
    test::StderrCapture captured;
    ReporterHandle reporter = start_reporter(d, queue, options(milliseconds{1}, true));
    ASSERT_TRUE(queue->try_send(started(1)));
    // The reporter is now inside a flush that retries for as long as the backend is down.
    backend.wait_until([](const auto& requests) {
        size_t calls = 0;
        for (const auto& r : requests) calls += r.path == kEvents;
        return calls >= 2;
    });
    size_t accepted = 0;
    size_t refused = 0;
    // The loop completes while the reporter is stuck, and since at most the queue capacity is
    // accepted, at least 100 of the capacity + 100 sends are refused.
    for (uint64_t id = 0; id < kEventQueueCapacity + 100; ++id) {
        (queue->try_send(completed(id)) ? accepted : refused) += 1;
    }
    EXPECT_LE(accepted, kEventQueueCapacity);
    EXPECT_GE(refused, 100u);
    reporter.shutdown(milliseconds{2000});
    EXPECT_FALSE(reporter.running());
    EXPECT_NE(captured.text().find("WARNING: QUIB reporter log forwarding failed: HTTP 503 from " + backend.url() +
                                   std::string(kEvents) + ": down"),
              std::string::npos);
    EXPECT_FALSE(queue->try_send(started(2))) << "the queue is closed once the reporter has stopped";
}

// No periodic flush happens within the test, so everything checked here is sent during shutdown.
TEST_F(ReporterTest, ShutdownDeliversWhatIsQueued) {
    ReporterHandle reporter = start_reporter(descriptor(), queue, options(std::chrono::hours(1)));
    ASSERT_TRUE(queue->try_send(started(7)));
    ASSERT_TRUE(queue->try_send(completed(7)));
    reporter.shutdown(milliseconds{5000});
    EXPECT_EQ(backend.requests_to(kUsage).size(), 1u);
    EXPECT_EQ(backend.requests_to("/agg").size(), 1u);
    auto lines = log_messages(backend.requests());
    EXPECT_TRUE(contains_line(lines, "[QUIB-USAGE] queued report_llm_usage"));
    EXPECT_TRUE(contains_line(lines, "[QUIB-AGG] OK (1 events)")) << "lines of the final sink flush are sent too";
}

// Enabling task metrics makes the reporter emit rate points per second; the log line names the
// second as ts_ms / 1000, e.g. 1700000000123 gives sec=1700000000.
TEST_F(ReporterTest, ShutdownSendsTheRatePointsOfTheSecondStillOpen) {
    Descriptor d = descriptor();
    d.report_task_metrics = true;
    ReporterHandle reporter = start_reporter(d, queue, options(std::chrono::hours(1)));
    RequestCompleted completion = completed(8);
    completion.ts_ms = now_ms();  // this second: no tick has closed it before the stop
    ASSERT_TRUE(queue->try_send(started(8)));
    ASSERT_TRUE(queue->try_send(completion));
    reporter.shutdown(milliseconds{5000});
    // Metric points share the events endpoint with the log lines: look for
    // the line in every batch.
    std::string line = "[QUIB-METRICS] queued rate scalars sec=" + std::to_string(completion.ts_ms / 1000);
    bool sent = false;
    for (const auto& r : backend.requests_to(kEvents)) sent = sent || r.body.find(line) != std::string::npos;
    EXPECT_TRUE(sent) << line;
}

// The API server is a closed local port, so the login fails; shutdown must still return within its
// limit and report the failed usage post.
TEST_F(ReporterTest, ShutdownIsBoundedWhenTheBackendIsUnreachable) {
    Descriptor d = descriptor();
    d.api_server = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
    test::StderrCapture captured;
    ReporterHandle reporter = start_reporter(d, queue, options(std::chrono::hours(1)));
    ASSERT_TRUE(queue->try_send(started(7)));
    ASSERT_TRUE(queue->try_send(completed(7)));
    reporter.shutdown(milliseconds{1000});
    EXPECT_FALSE(reporter.running());
    EXPECT_NE(captured.text().find("WARNING: QUIB usage-events POST failed: auth.login failed: "),
              std::string::npos)
        << captured.text();
}

// Drives the sinks directly with no reporter thread. Three request pairs fill the usage and
// aggregator buffers, one metric point and a drop count of 2 are set by hand, and the log lines
// from event handling are cleared. The usage endpoint answers 400 once.
TEST_F(ReporterTest, SinkFlushOrderAndFailures) {
    backend.plan(std::string(kUsage), {{400, "bad"}});
    Descriptor d = descriptor();
    ApiClient client = make_api_client(d, std::make_shared<AbortSignal>());
    ReporterState state = make_reporter_state(d, false);
    for (uint64_t id = 1; id <= 3; ++id) {
        handle_event(state, started(id), 0);
        handle_event(state, completed(id), 0);
    }
    buffer_item(state.sinks, state.sinks.metrics, R"({"metric":"m"})");
    state.sinks.dropped = 2;
    state.log.lines.clear();

    test::StderrCapture captured;
    sink_flush(state.sinks, client, state.log);
    // The flush logs the overflow count first, then usage, metrics and aggregator in that order;
    // the failed usage batch drops all 3 records.
    EXPECT_EQ(state.log.lines,
              (std::vector<std::string>{
                  "[QUIB-WARN] sink buffer overflow, dropped 2 events",
                  "[QUIB-USAGE] ERR (dropped 3) HTTP 400 from " + backend.url() + std::string(kUsage) + ": bad",
                  "[QUIB-METRICS] add_batch sent=1 added=-1 errors=0",
                  "[QUIB-AGG] OK (3 events)",
              }));
    EXPECT_EQ(captured.text(), "WARNING: QUIB usage-events POST failed: HTTP 400 from " + backend.url() +
                                   std::string(kUsage) + ": bad\n");
    // After a flush the usage buffer and the drop count are reset even though the usage send
    // failed.
    EXPECT_TRUE(state.sinks.usage.items.empty());
    EXPECT_EQ(state.sinks.usage.bytes, 0u);
    EXPECT_EQ(state.sinks.dropped, 0u);

    state.log.lines.clear();
    sink_flush(state.sinks, client, state.log);
    // A second flush finds nothing queued, so no line is logged and no further usage request is
    // made.
    EXPECT_TRUE(state.log.lines.empty()) << "nothing is resent";
    EXPECT_EQ(backend.requests_to(kUsage).size(), 1u);
}

// Each case plans one reply and flushes one metric point into fresh sink and log state. An unknown
// or out-of-range added count prints as -1 (2^64−1 included), errors default to 0, errors_info is
// printed with sorted keys and prints empty when absent, a "data" member is unwrapped, and a 400
// also writes a warning to standard error.
TEST_F(ReporterTest, MetricAnswerForms) {
    struct Case {
        std::string_view name;
        std::string answer;
        std::string line;
        int status = 200;
    };
    const std::vector<Case> cases = {
        {"nothing known", "", "[QUIB-METRICS] add_batch sent=1 added=-1 errors=0"},
        {"data member", R"({"data":{"added":1,"errors":0}})", "[QUIB-METRICS] add_batch sent=1 added=1 errors=0"},
        {"errors with info", R"({"added":0,"errors":1,"errors_info":{"b":[1],"a":"x"}})",
         R"([QUIB-METRICS] add_batch sent=1 added=0 errors=1 info={"a":"x","b":[1]})"},
        {"errors without info", R"({"errors":2})", "[QUIB-METRICS] add_batch sent=1 added=-1 errors=2 info="},
        {"added beyond 64 bits", R"({"added":18446744073709551615})",
         "[QUIB-METRICS] add_batch sent=1 added=-1 errors=0"},
        {"failure", "bad", "[QUIB-METRICS] ERR (dropped 1) HTTP 400 from " + backend.url() + std::string(kEvents) + ": bad",
         400},
    };
    Descriptor d = descriptor();
    ApiClient client = make_api_client(d, std::make_shared<AbortSignal>());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend.plan(std::string(kEvents), {{c.status, c.answer}});
        SinkState sinks = make_sink_state(d);
        LogForwarder log = make_log_forwarder("t", "");
        buffer_item(sinks, sinks.metrics, "{}");
        test::StderrCapture captured;
        sink_flush(sinks, client, log);
        EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
        EXPECT_EQ(captured.text(), c.status == 200 ? "" : "WARNING: QUIB task-metrics send failed: " +
                                                              c.line.substr(c.line.find("HTTP 400")) + "\n");
        EXPECT_TRUE(sinks.metrics.items.empty()) << "points are never resent";
    }
}

// Usage always answers 401 and the aggregator 500, so authentication is retried and failures are
// logged. Standard error and every forwarded batch together must then contain neither the secret,
// the base64 of "ak:" plus the secret, the token strings tok-1 and tok-2, nor the words Bearer and
// Basic.
TEST_F(ReporterTest, SecretsNeverReachLogs) {
    backend.plan(std::string(kUsage), {}, PlannedReply{401, ""});
    backend.plan("/agg", {}, PlannedReply{500, ""});
    test::StderrCapture captured;
    ReporterHandle reporter = start_reporter(descriptor(), queue, options(std::chrono::hours(1), true));
    ASSERT_TRUE(queue->try_send(started(1)));
    ASSERT_TRUE(queue->try_send(completed(1)));
    reporter.shutdown(milliseconds{5000});
    std::string everything = captured.text();
    for (const auto& r : backend.requests_to(kEvents)) everything += r.body;
    EXPECT_NE(everything.find("even after token refresh"), std::string::npos) << everything;
    EXPECT_NE(everything.find("[QUIB-AGG] ERR (dropped 1) HTTP 500 from"), std::string::npos) << everything;
    for (std::string secret : {std::string(kSecret), base64_encode("ak:" + std::string(kSecret)),
                               std::string("tok-1"), std::string("tok-2"), std::string("Bearer"),
                               std::string("Basic")}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(everything.find(secret), std::string::npos);
    }
}

// Each case sets or clears the credentials variable, then checks the first standard-error line and
// whether a reporter starts; a started one must accept an event and is stopped with a zero wait.
TEST(ReporterFromEnv, StartUpLines) {
    struct Case {
        std::string_view name;
        std::optional<std::string> value;
        std::string line;
        bool starts;
    };
    const std::string good = base64_encode(R"({"api_server":"http://127.0.0.1:9","task_id":"t"})");
    const std::vector<Case> cases = {
        {"unset", std::nullopt, "[quib-proxy] no TOVARIN_QUIB_CRED: running in log-only mode (no backend reporting)\n",
         false},
        {"not base64", "%%%", "[quib-proxy] TOVARIN_QUIB_CRED not valid base64: ", false},
        {"not a descriptor", base64_encode("{}"),
         "[quib-proxy] descriptor parse failed: invalid descriptor JSON: missing field `api_server` (log-only mode)\n",
         false},
        {"valid", good, "[quib-proxy] reporter started (backend usage reporting enabled)\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) {
            ::setenv(kCredentialsVariable, c.value->c_str(), 1);
        } else {
            ::unsetenv(kCredentialsVariable);
        }
        test::StderrCapture captured;
        auto started_reporter = start_reporter_from_env();
        EXPECT_TRUE(captured.text().starts_with(c.line)) << captured.text();
        ASSERT_EQ(started_reporter.has_value(), c.starts);
        if (started_reporter) {
            EXPECT_TRUE(started_reporter->handle.running());
            EXPECT_TRUE(started_reporter->sender->try_send(started(1)));
            started_reporter->handle.shutdown(milliseconds{0});
        }
    }
    ::unsetenv(kCredentialsVariable);
}

}  // namespace
}  // namespace quib
