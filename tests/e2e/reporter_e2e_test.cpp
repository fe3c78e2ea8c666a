// The proxy with a credentials descriptor: a metered completion reaches the
// stand-in backend as a usage record and the aggregator as a wire line, and
// SIGTERM delivers what is still held before the process exits.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "quib/base64.h"
#include "quib/estimate.h"
#include "support/fake_backend.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

constexpr std::string_view kUsagePath = "/v2.1/routers.report_llm_usage";
constexpr std::string_view kProviderRule = R"({"version":1,"rules":[{"host":"localhost","provider":"anthropic"}]})";
// A response that reports no usage: its tokens can only be estimated.
const std::string kUnmeteredBody = R"({"id":"msg_2","type":"message","content":[{"type":"text","text":"hello there"}]})";
const std::string kResponseBody =
    R"({"id":"msg_1","type":"message","model":"claude-sonnet-4-5","content":[{"type":"text","text":"hi"}],)"
    R"("usage":{"input_tokens":10,"cache_read_input_tokens":200,"cache_creation_input_tokens":5,"output_tokens":7}})";

// The aggregator line of the completion (the one naming a model; the /ping
// exchange after it names none). Fails the test when there is none.
nlohmann::json aggregator_line_for(const std::vector<RecordedRequest>& posts, std::string_view what) {
    for (const auto& post : posts) {
        // Each post carries JSON lines.
        std::istringstream lines(post.body);
        for (std::string text; std::getline(lines, text);) {
            auto line = nlohmann::json::parse(text);
            if (line.contains("model")) return line;
        }
    }
    ADD_FAILURE() << "no aggregator line for " << what << " among " << posts.size();
    return nlohmann::json::object();
}

class ReporterEndToEnd : public testing::Test {
protected:
    ReporterEndToEnd()
        : upstream_ca_(make_test_ca("Upstream Test CA")),
          server_(issue_test_leaf(upstream_ca_, {"localhost"}), [](TlsPeer& peer) {
              while (auto request = read_request(peer)) {
                  std::string body = request->head.starts_with("POST /v1/estimate ") ? kUnmeteredBody
                                     : request->head.starts_with("GET /ping ")       ? "{}"
                                                                                       : kResponseBody;
                  peer.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
              }
          }) {
        write_file(files_.file("upstream-ca.pem"), upstream_ca_.cert_pem);
    }

    std::unique_ptr<ProxyProcess> start_proxy(std::string_view whitelist = kProviderRule) {
        nlohmann::json descriptor = {
            {"api_server", backend_.url() + "/"},
            {"access_key", "ak"},
            {"secret_key", "sk-very-secret"},
            {"task_id", "task-1"},
            {"report_usage_events", true},
            {"aggregator_url", backend_.url() + "/agg"},
        };
        return std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
            {"TOVARIN_QUIB_DEBUG_LOG", "1"},
            {"TOVARIN_QUIB_CRED", base64_encode(descriptor.dump())},
            {"TOVARIN_QUIB_WHITELIST", base64_encode(whitelist)},
        });
    }

    void one_completion(ProxyProcess& proxy, const std::string& path = "/v1/messages") {
        TlsPeer peer = tls_through_proxy(proxy.port(), "localhost", server_.port(), proxy.ca_path());
        ASSERT_TRUE(peer.write("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                               std::to_string(kRequestBody.size()) + "\r\n\r\n" + kRequestBody));
        auto response = read_response(peer, "POST");
        ASSERT_TRUE(response.has_value());
        // The relay hands an exchange to the finaliser queue before it reads
        // the next response, so an answer to a second request on the same
        // connection means the completion is queued; SIGTERM drains the
        // queue before the reporter's last flush.
        ASSERT_TRUE(peer.write("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        ASSERT_TRUE(read_response(peer).has_value());
    }

    static inline const std::string kRequestBody =
        R"({"model":"claude-sonnet-4-5","messages":[{"role":"user","content":"Say hello."}]})";

    TempDir files_;
    FakeBackend backend_;
    TestCa upstream_ca_;
    TlsServer server_;
};

TEST_F(ReporterEndToEnd, SigtermDeliversTheUsageRecordAndAggregatorLineBeforeExit) {
    ASSERT_TRUE(backend_.ok());
    auto proxy = start_proxy();
    ASSERT_TRUE(proxy->wait_for_stderr("[quib-proxy] reporter started (backend usage reporting enabled)\n"));
    one_completion(*proxy);

    proxy->child().signal(SIGTERM);
    EXPECT_EQ(proxy->child().wait_exit(), std::optional<int>(0));

    auto usage = backend_.requests_to(kUsagePath);
    ASSERT_EQ(usage.size(), 1u);
    auto records = nlohmann::json::parse(usage[0].body)["usage"];
    ASSERT_EQ(records.size(), 1u);
    auto record = records[0];
    EXPECT_TRUE(record["timestamp"].is_number_unsigned());
    record.erase("timestamp");
    EXPECT_EQ(record, nlohmann::json::parse(R"({"cache_read_tokens":200,"cache_write_tokens":5,"completion_tokens":7,)"
                                            R"("model":"claude-sonnet-4-5","prompt_tokens":10,"provider":"localhost",)"
                                            R"("source":"external","task":"task-1"})"));

    auto line = aggregator_line_for(backend_.requests_to("/agg"), "/v1/messages");
    EXPECT_EQ(line["kind"], "RequestCompleted");
    EXPECT_EQ(line["tokens_in"], 215);
    EXPECT_EQ(line["status"], 200);

    // Secrets never reach the proxy's own output.
    EXPECT_EQ(proxy->stderr_text().find("sk-very-secret"), std::string::npos);
}

TEST_F(ReporterEndToEnd, UnmeasuredCompletionIsEstimatedWhenARuleAsks) {
    ASSERT_TRUE(backend_.ok());
    auto proxy = start_proxy(
        R"({"version":1,"rules":[{"host":"localhost","provider":"anthropic","tokenizer":"claude",)"
        R"("estimate_unmeasured":true,"completion_path":"/v1/estimate"}]})");
    one_completion(*proxy, "/v1/estimate");

    uint64_t tokens_in = estimate_tokens(kRequestBody.size(), "claude", "claude-sonnet-4-5");
    uint64_t tokens_out = estimate_tokens(kUnmeteredBody.size(), "claude", "claude-sonnet-4-5");
    ASSERT_GT(tokens_in, 0u);
    // The finaliser thread writes the DONE line after the response went out.
    EXPECT_TRUE(proxy->wait_for_stderr("tokens_in=" + std::to_string(tokens_in) + " (fresh=" +
                                       std::to_string(tokens_in) + " cache_read=0 cache_write=0) tokens_out=" +
                                       std::to_string(tokens_out) + " measured=false whitelisted=true"))
        << proxy->stderr_text();

    // The final flush on SIGTERM delivers the event without waiting for the period.
    proxy->child().signal(SIGTERM);
    ASSERT_EQ(proxy->child().wait_exit(), std::optional<int>(0));
    auto line = aggregator_line_for(backend_.requests_to("/agg"), "/v1/estimate");
    EXPECT_EQ(line["tokens_measured"], false);
    EXPECT_EQ(line["tokens_in"], tokens_in);
    EXPECT_EQ(line["tokens_out"], tokens_out);
    EXPECT_EQ(line["model"], "claude-sonnet-4-5");
}

TEST_F(ReporterEndToEnd, UnreachableBackendDoesNotHoldUpTraffic) {
    // The backend is stopped before the proxy starts; exchanges still flow
    // and are finalised while the reporter retries in the background.
    nlohmann::json descriptor = {{"api_server", "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/"},
                                 {"task_id", "task-1"},
                                 {"report_usage_events", true}};
    ProxyProcess proxy(EnvOverrides{
        {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
        {"TOVARIN_QUIB_DEBUG_LOG", "1"},
        {"TOVARIN_QUIB_CRED", base64_encode(descriptor.dump())},
        {"TOVARIN_QUIB_WHITELIST",
         base64_encode(R"({"version":1,"rules":[{"host":"localhost","provider":"anthropic"}]})")},
    });
    for (int i = 0; i < 3; ++i) one_completion(proxy);
    EXPECT_TRUE(proxy.wait_for_stderr_count(" DONE ", 3));
}

}  // namespace
}  // namespace quib::test
