// Metering decisions end to end: a whitelist rule makes a loopback host an
// Anthropic host, so its tunnels are intercepted and every exchange is
// finalised with its DONE line; other hosts stay blind.
#include <gtest/gtest.h>

#include "quib/base64.h"
#include "support/net.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

// The upstream's single reply to every request: a JSON message with a model name and a usage
// block, which the relayed bodies must match byte for byte and which gives intercepted exchanges
// usage to read.
const std::string kUsageBody =
    R"({"id":"msg_1","type":"message","model":"claude-sonnet-4-5","content":[{"type":"text","text":"hi"}],)"
    R"("usage":{"input_tokens":10,"cache_read_input_tokens":200,"cache_creation_input_tokens":5,"output_tokens":7}})";

class MeteringDecision : public testing::Test {
protected:
    MeteringDecision()
        : upstream_ca_(make_test_ca("Upstream Test CA")),
          server_(issue_test_leaf(upstream_ca_, {"localhost", "127.0.0.1"}), [](TlsPeer& peer) {
              // Serves requests on one connection until read_request yields nothing, so a client
              // can send several requests over a single tunnel.
              while (auto request = read_request(peer)) {
                  // Content-Length is taken from kUsageBody, so the client can find where each
                  // response ends on the shared connection.
                  peer.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(kUsageBody.size()) + "\r\n\r\n" + kUsageBody);
              }
          }) {
        // Written before the proxy starts, since only the file's path is passed in its
        // environment.
        write_file(files_.file("upstream-ca.pem"), upstream_ca_.cert_pem);
        // The traffic log lives in the temporary directory so the tests can read it back; the
        // whitelist is handed over base64-encoded.
        proxy_ = std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
            {"TOVARIN_QUIB_TRAFFIC_LOG", files_.file("traffic.log")},
            {"TOVARIN_QUIB_DEBUG_LOG", "1"},
            {"TOVARIN_QUIB_WHITELIST",
             base64_encode(R"({"version":1,"rules":[{"host":"localhost","provider":"anthropic"}]})")},
        });
    }

    // Members are destroyed in reverse order: the proxy goes first, then the upstream, and the
    // temporary directory last, after every user of its files.
    TempDir files_;
    TestCa upstream_ca_;
    TlsServer server_;
    std::unique_ptr<ProxyProcess> proxy_;
};

// Two requests on one intercepted tunnel, each carrying a key in its query that must reach neither
// the debug output nor the traffic log.
TEST_F(MeteringDecision, EveryExchangeOnAProviderHostIsFinalisedWithItsModelAndARedactedPath) {
    // Waiting for the load line ensures the single rule is in force before the first tunnel is
    // opened.
    ASSERT_TRUE(proxy_->wait_for_stderr("whitelist: 1 rules, default_action=meter\n"));
    TlsPeer peer = tls_through_proxy(proxy_->port(), "localhost", server_.port(), proxy_->ca_path());
    // The model name is padded with spaces; the check below expects it trimmed in the DONE line.
    const std::string body = R"({"model":" claude-sonnet-4-5 ","max_tokens":5,"messages":[]})";
    // Both requests share this tunnel, the only one the test opens, so both exchanges belong to
    // conn 1.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // The key differs per request, and the later checks require that no form of it appears in
        // either output.
        ASSERT_TRUE(peer.write("POST /v1/messages?key=sk-secret-" + std::to_string(i) +
                               " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body));
        auto response = read_response(peer, "POST");
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->body, kUsageBody);
    }
    // Waits until both DONE lines show the query value replaced, not just the first.
    ASSERT_TRUE(proxy_->wait_for_stderr_count(
        "conn 1 DONE method=Some(\"POST\") path=Some(\"/v1/messages?key=REDACTED\")", 2));
    std::string err = proxy_->stderr_text();
    // The decision line names host and port with the provider the rule assigned.
    EXPECT_NE(err.find("decrypt localhost:" + std::to_string(server_.port()) + " (provider Some(Anthropic))"),
              std::string::npos);
    // Exactly two: no exchange is finalised twice.
    EXPECT_EQ(count_of(err, " DONE "), 2u);
    EXPECT_NE(err.find("model=Some(\"claude-sonnet-4-5\")"), std::string::npos) << err;
    EXPECT_NE(err.find("whitelisted=true"), std::string::npos);
    // Checked over all of stderr, not only the DONE lines.
    EXPECT_EQ(err.find("sk-secret"), std::string::npos) << "API key leaked into the log";

    // The traffic log record carries the same redacted path as the debug line.
    std::string log = read_file(files_.file("traffic.log"));
    EXPECT_NE(log.find(R"("method":"POST","path":"/v1/messages?key=REDACTED")"), std::string::npos) << log;
    EXPECT_EQ(log.find("sk-secret"), std::string::npos);
}

// A blind tunnel: the proxy must relay the TLS bytes without touching them.
TEST_F(MeteringDecision, HostsWithoutAProviderStayBlind) {
    // 127.0.0.1 matches no rule: the client sees the upstream's own
    // certificate, which only the upstream CA verifies.
    UniqueFd fd = open_tunnel(proxy_->port(), "127.0.0.1:" + std::to_string(server_.port()));
    // The client verifies against the upstream CA, not the proxy's, so a completed handshake shows
    // the proxy passed the upstream's own certificate through.
    TlsPeer peer = tls_connect(std::move(fd), files_.file("upstream-ca.pem"), "127.0.0.1");
    ASSERT_TRUE(peer.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto response = read_response(peer);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, kUsageBody);
    // The decision line for this host reports no provider.
    EXPECT_NE(proxy_->stderr_text().find("blind-tunnel 127.0.0.1:" + std::to_string(server_.port()) +
                                         " (provider None)"),
              std::string::npos);
    // A blind tunnel writes nothing to the traffic log, so the file is read as empty.
    EXPECT_EQ(read_file(files_.file("traffic.log")), "");
}

}  // namespace
}  // namespace quib::test
