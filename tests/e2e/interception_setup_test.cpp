// Setting up an intercepted connection, end to end: the upstream leg is
// dialled while the client's handshake runs, TLS sessions of upstream
// servers are resumed on later tunnels to the same host and port only, and
// clients never resume a session with the proxy, although the connections
// to one host share its TLS configuration.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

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

class InterceptionSetUp : public testing::Test {
protected:
    InterceptionSetUp()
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

TEST_F(InterceptionSetUp, LaterTunnelsResumeTheSessionOfTheSameServerOnly) {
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

TEST_F(InterceptionSetUp, UpstreamFailuresStillFollowACompletedClientHandshake) {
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

TEST_F(InterceptionSetUp, ClientThatFailsItsHandshakeGetsOnlyItsOwnErrorLine) {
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

TEST_F(InterceptionSetUp, ClientsNeverResumeASessionWithTheProxy) {
    struct Case {
        const char* name;
        int max_version;
    };
    const Case cases[] = {{"TLS 1.2", TLS1_2_VERSION}, {"TLS 1.3", TLS1_3_VERSION}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), proxy_->ca_path().c_str(), nullptr), 1);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_max_proto_version(ctx.get(), c.max_version);
        SSL_SESSION* previous = nullptr;
        for (int round = 0; round < 2; ++round) {
            UniqueFd fd = open_tunnel(proxy_->port(), "localhost:" + std::to_string(server_.port()));
            SslPtr ssl(SSL_new(ctx.get()));
            SSL_set_fd(ssl.get(), fd.get());
            SSL_set_tlsext_host_name(ssl.get(), "localhost");
            if (previous != nullptr) SSL_set_session(ssl.get(), previous);
            SSL_set_connect_state(ssl.get());
            TlsConn conn{std::move(fd), std::move(ssl)};
            ASSERT_TRUE(tls_handshake(conn));
            TlsPeer peer(std::move(conn));
            ASSERT_TRUE(peer.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
            ASSERT_TRUE(read_response(peer).has_value());
            SSL* used = peer.ssl();
            EXPECT_EQ(SSL_session_reused(used), 0) << "round " << round;
            if (previous != nullptr) SSL_SESSION_free(previous);
            previous = SSL_get1_session(used);
            // A clean close on both sides, so that neither drops the session as broken.
            peer.close_write();
            EXPECT_EQ(peer.read_to_end(), "");
        }
        SSL_SESSION_free(previous);
    }
}

}  // namespace
}  // namespace quib::test
