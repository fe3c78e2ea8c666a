// The proxy with "report_task_metrics": a metered completion with tool calls
// reaches the stand-in backend as per-completion scalar points and, once its
// second has passed, as per-second rate points with their leading zero.
// With metrics off no scalar point is ever posted.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "quib/base64.h"
#include "support/fake_backend.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

// Paths on the fake backend: event batches carry the scalar points, usage reports carry one
// completion each.
constexpr std::string_view kEventsPath = "/v2.1/events.add_batch";
constexpr std::string_view kUsagePath = "/v2.1/routers.report_llm_usage";
// The model calls read_file; the request reports that an earlier edit_file call failed.
const std::string kRequestBody =
    R"({"model":"claude-sonnet-4-5","messages":[)"
    R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_e","name":"edit_file","input":{}}]},)"
    R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_e","is_error":true,"content":"no"}]}]})";
// The upstream's answer: one read_file tool_use and the usage that the per-completion points below
// expect (10 in, 7 out, 200 cache read, 5 cache write).
const std::string kResponseBody =
    R"({"id":"msg_1","type":"message","model":"claude-sonnet-4-5","content":[)"
    R"({"type":"tool_use","id":"toolu_r","name":"read_file","input":{"path":"a"}}],)"
    R"("usage":{"input_tokens":10,"cache_read_input_tokens":200,"cache_creation_input_tokens":5,"output_tokens":7}})";
// The variant that per-completion and rate points are tagged with: the host, then the model.
const std::string kSeries = "localhost / claude-sonnet-4-5";

// Every scalar point the backend received, in order.
std::vector<nlohmann::json> scalar_points(const std::vector<RecordedRequest>& requests) {
    std::vector<nlohmann::json> points;
    for (const auto& r : requests) {
        if (r.path != kEventsPath) continue;
        // An events body holds one JSON event per line; only training_stats_scalar events count as
        // points, any other type is skipped.
        std::istringstream lines(r.body);
        for (std::string text; std::getline(lines, text);) {
            auto event = nlohmann::json::parse(text);
            if (event["type"] == "training_stats_scalar") points.push_back(std::move(event));
        }
    }
    return points;
}

// Keeps one metric's points in the order they were received, which the rate checks rely on to find
// the leading zero first.
std::vector<nlohmann::json> with_metric(const std::vector<nlohmann::json>& points, std::string_view metric) {
    std::vector<nlohmann::json> out;
    for (const auto& p : points) {
        if (p["metric"] == metric) out.push_back(p);
    }
    return out;
}

class TaskMetricsEndToEnd : public testing::Test {
protected:
    TaskMetricsEndToEnd()
        : upstream_ca_(make_test_ca("Upstream Test CA")),
          server_(issue_test_leaf(upstream_ca_, {"localhost"}), [](TlsPeer& peer) {
              while (auto request = read_request(peer)) {
                  // Any request other than GET /ping, the completion included, gets kResponseBody;
                  // the loop keeps the connection open for the ping that follows.
                  std::string body = request->head.starts_with("GET /ping ") ? "{}" : kResponseBody;
                  peer.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
              }
          }) {
        // The CA file must exist before any proxy is started with it.
        write_file(files_.file("upstream-ca.pem"), upstream_ca_.cert_pem);
    }

    std::unique_ptr<ProxyProcess> start_proxy(bool metrics) {
        // Both tests turn on usage events and differ only in report_task_metrics; the descriptor
        // reaches the proxy as base64-encoded JSON.
        nlohmann::json descriptor = {
            {"api_server", backend_.url() + "/"},   {"access_key", "ak"},
            {"secret_key", "sk-very-secret"},        {"task_id", "task-1"},
            {"report_usage_events", true},           {"report_task_metrics", metrics},
        };
        auto proxy = std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
            {"TOVARIN_QUIB_CRED", base64_encode(descriptor.dump())},
            {"TOVARIN_QUIB_WHITELIST",
             base64_encode(R"({"version":1,"rules":[{"host":"localhost","provider":"anthropic"}]})")},
        });
        // Waiting for this line means the reporter is running before the first completion is sent.
        EXPECT_TRUE(proxy->wait_for_stderr("[quib-proxy] reporter started (backend usage reporting enabled)\n"));
        return proxy;
    }

    void one_completion(ProxyProcess& proxy) {
        TlsPeer peer = tls_through_proxy(proxy.port(), "localhost", server_.port(), proxy.ca_path());
        ASSERT_TRUE(peer.write("POST /v1/messages HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                               std::to_string(kRequestBody.size()) + "\r\n\r\n" + kRequestBody));
        ASSERT_TRUE(read_response(peer, "POST").has_value());
        // An answer to a second request means the first exchange was finalised.
        ASSERT_TRUE(peer.write("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        ASSERT_TRUE(read_response(peer).has_value());
    }

    TempDir files_;
    FakeBackend backend_;
    TestCa upstream_ca_;
    TlsServer server_;
};

TEST_F(TaskMetricsEndToEnd, CompletionAndRatePointsReachTheBackend) {
    ASSERT_TRUE(backend_.ok());
    auto proxy = start_proxy(true);
    one_completion(*proxy);

    // The rate points of the completion's second come with a flush after the
    // second has turned; the per-completion points come no later.
    auto requests = backend_.wait_until([](const std::vector<RecordedRequest>& seen) {
        return !with_metric(scalar_points(seen), "LLM Input Tokens").empty();
    });
    std::vector<nlohmann::json> points = scalar_points(requests);
    // Fails here, with the number of requests seen, if the wait timed out.
    ASSERT_FALSE(with_metric(points, "LLM Input Tokens").empty()) << requests.size() << " requests";

    auto completion_points = with_metric(points, "LLM Input Tokens (cumulative)");
    // The single cumulative input point anchors the checks: ts is in milliseconds and sec the
    // whole second, so ts 1234567 gives sec 1234.
    ASSERT_EQ(completion_points.size(), 1u);
    const uint64_t ts = completion_points[0]["timestamp"];
    const uint64_t sec = ts / 1000;
    struct Expected {
        std::string metric;
        std::string variant;
        double value;
    };
    // The expected per-completion values: one request and one call (read_file, by-tool value 1)
    // and one error from the request's failed edit_file (by-tool value -1); the signal point is
    // -1.
    const Expected per_completion[] = {
        {"LLM Input Tokens (cumulative)", kSeries, 10},
        {"LLM Output Tokens (cumulative)", kSeries, 7},
        {"LLM Cache Read Tokens (cumulative)", kSeries, 200},
        {"LLM Cache Write Tokens (cumulative)", kSeries, 5},
        {"LLM Requests (cumulative)", kSeries, 1},
        {"LLM Tool Calls (signal)", kSeries, -1},
        {"LLM Tool Calls (cumulative)", kSeries + " / calls", 1},
        {"LLM Tool Calls (cumulative)", kSeries + " / errors", 1},
        {"LLM Tool Calls by Tool", "edit_file", -1},
        {"LLM Tool Calls by Tool", "read_file", 1},
    };
    for (const Expected& e : per_completion) {
        SCOPED_TRACE(e.metric + " " + e.variant);
        bool found = false;
        // Every point with the expected variant must match, not just the first; each carries iter
        // 0, the completion's timestamp and the task id.
        for (const auto& p : with_metric(points, e.metric)) {
            if (p["variant"] != e.variant) continue;
            found = true;
            EXPECT_EQ(p["value"], e.value);
            EXPECT_EQ(p["iter"], 0);
            EXPECT_EQ(p["timestamp"], ts);
            EXPECT_EQ(p["task"], "task-1");
        }
        EXPECT_TRUE(found);
    }

    // Per second: the leading zero stamped the second before, then the
    // completion's second with its sums, for every rate field.
    struct RateField {
        std::string_view metric;
        double low;
        double high;
    };
    const RateField rate_fields[] = {
        {"LLM Input Tokens", 10, 10},     {"LLM Output Tokens", 7, 7}, {"LLM Cache Read Tokens", 200, 200},
        {"LLM Cache Write Tokens", 5, 5}, {"LLM Latency (ms)", 0, 60'000}, {"LLM Bytes Sent", 1, 1e6},
        {"LLM Bytes Received", 1, 1e6},
    };
    // rate[0] is the leading zero stamped the second before (iter 0), rate[1] the completion's
    // second (iter 1): with sec 1234 their timestamps are 1233000 and 1234000.
    for (auto [metric, low, high] : rate_fields) {
        SCOPED_TRACE(metric);
        auto rate = with_metric(points, metric);
        ASSERT_GE(rate.size(), 2u);
        EXPECT_EQ(rate[0]["variant"], kSeries);
        EXPECT_EQ(rate[0]["value"], 0.0);
        EXPECT_EQ(rate[0]["iter"], 0);
        EXPECT_EQ(rate[0]["timestamp"], (sec - 1) * 1000);
        EXPECT_EQ(rate[1]["iter"], 1);
        EXPECT_EQ(rate[1]["timestamp"], sec * 1000);
        // Token sums must match exactly; latency and byte counts vary from run to run, so only a
        // range is checked.
        EXPECT_GE(rate[1]["value"].get<double>(), low);
        EXPECT_LE(rate[1]["value"].get<double>(), high);
    }
}

TEST_F(TaskMetricsEndToEnd, MetricsOffPostsNoPoint) {
    ASSERT_TRUE(backend_.ok());
    auto proxy = start_proxy(false);
    one_completion(*proxy);
    // The final flush on SIGTERM delivers everything the reporter holds.
    proxy->child().signal(SIGTERM);
    ASSERT_EQ(proxy->child().wait_exit(), std::optional<int>(0));
    // One usage report shows the completion was relayed and the final flush ran, so an empty list
    // of scalar points means none was ever posted.
    ASSERT_EQ(backend_.requests_to(kUsagePath).size(), 1u) << "the completion was reported";
    EXPECT_TRUE(scalar_points(backend_.requests()).empty());
}

}  // namespace
}  // namespace quib::test
