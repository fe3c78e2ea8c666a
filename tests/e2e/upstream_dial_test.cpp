// The upstream leg of interception end to end: it is dialled while the
// client's handshake runs, and TLS sessions of upstream servers are resumed
// on later tunnels to the same host and port only.
#include <gtest/gtest.h>

#include "support/net.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

// Answers every request with "ok" until the client closes.
void answer_ok(TlsPeer& peer) {
    while (read_request(peer)) {
        if (!peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    }
}

class UpstreamDial : public testing::Test {
protected:
    UpstreamDial()
        : upstream_ca_(make_test_ca("Upstream Test CA")),
          server_(issue_test_leaf(upstream_ca_, {"localhost", "127.0.0.1"}), answer_ok) {
        write_file(files_.file("upstream-ca.pem"), upstream_ca_.cert_pem);
        proxy_ = std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_DECRYPT_ALL", "1"},
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
            {"TOVARIN_QUIB_DEBUG_LOG", "1"},
        });
    }

    // One request on a new tunnel; whether it was answered.
    bool request(const std::string& host, uint16_t port) {
        TlsPeer peer = tls_through_proxy(proxy_->port(), host, port, proxy_->ca_path());
        if (!peer.write("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) return false;
        auto response = read_response(peer);
        return response && response->body == "ok";
    }

    TempDir files_;
    TestCa upstream_ca_;
    TlsServer server_;
    std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(UpstreamDial, LaterTunnelsResumeTheSessionOfTheSameServerOnly) {
    struct Case {
        const char* host;
        // Resumed handshakes the upstream has seen after this request.
        int resumed_after;
    };
    // A session learnt under one name is never offered under another, even
    // for the same server: the second name has to be verified in full.
    const Case cases[] = {{"localhost", 0}, {"localhost", 1}, {"127.0.0.1", 1}, {"127.0.0.1", 2}, {"localhost", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ASSERT_TRUE(request(c.host, server_.port()));
        EXPECT_EQ(server_.resumed(), c.resumed_after);
    }
    EXPECT_EQ(server_.connections(), 5);
}

TEST_F(UpstreamDial, UpstreamFailuresStillFollowACompletedClientHandshake) {
    TestCa stranger = make_test_ca("Stranger CA");
    TlsServer untrusted(issue_test_leaf(stranger, {"localhost"}), answer_ok);
    struct Case {
        const char* name;
        uint16_t port;
        std::string error;
    };
    const Case cases[] = {
        {"refused", free_port(), "conn error: Connection refused (os error 111)\n"},
        {"unverifiable", untrusted.port(), "certificate verify failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t errors_before = count_of(proxy_->stderr_text(), "conn error: ");
        // The client's handshake completes; only then does its connection close.
        TlsPeer peer = tls_through_proxy(proxy_->port(), "localhost", c.port, proxy_->ca_path());
        EXPECT_EQ(peer.read_to_end(), "");
        ASSERT_TRUE(proxy_->wait_for_stderr_count("conn error: ", errors_before + 1));
        EXPECT_NE(proxy_->stderr_text().find(c.error), std::string::npos) << proxy_->stderr_text();
    }
    // Failed dials take no connection id.
    ASSERT_TRUE(request("localhost", server_.port()));
    ASSERT_TRUE(proxy_->wait_for_stderr("conn 1 TLS up"));
    EXPECT_EQ(count_of(proxy_->stderr_text(), "conn error: "), 2u);
}

TEST_F(UpstreamDial, ClientThatFailsItsHandshakeGetsOnlyItsOwnErrorLine) {
    // The client trusts another CA and aborts the handshake, while the
    // upstream would have accepted.
    TestCa other = make_test_ca("Other CA");
    write_file(files_.file("other-ca.pem"), other.cert_pem);
    EXPECT_THROW(tls_through_proxy(proxy_->port(), "localhost", server_.port(), files_.file("other-ca.pem")),
                 std::runtime_error);
    ASSERT_TRUE(proxy_->wait_for_stderr("conn error: "));
    ASSERT_TRUE(request("localhost", server_.port()));
    ASSERT_TRUE(proxy_->wait_for_stderr("conn 1 TLS up"));
    std::string err = proxy_->stderr_text();
    EXPECT_EQ(count_of(err, "conn error: "), 1u) << err;
    EXPECT_NE(err.find("alert"), std::string::npos) << err;
}

}  // namespace
}  // namespace quib::test
