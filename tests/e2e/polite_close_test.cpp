// A client that closes with close_notify and waits for the answer (as
// Python's asyncio does) is answered with close_notify, on every relay kind,
// and the upstream is told with close_notify of its own. A broken close
// shows as a read that runs into the safety limit, never as a hang.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <memory>

#include "quib/base64.h"
#include "support/h2_client.h"
#include "support/h2_server.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

constexpr int kSafetyLimitSeconds = 20;

void limit_reads(int fd) {
    timeval limit{kSafetyLimitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

class PoliteClose : public testing::Test {
protected:
    PoliteClose()
        : ca_(make_test_ca("Upstream Test CA")),
          h1_(issue_test_leaf(ca_, {"localhost"}), [this](TlsPeer& peer) { serve(peer); }),
          h2_(issue_test_leaf(ca_, {"localhost"}), [](const H2Request&) {
              H2Reply reply;
              reply.headers = {{"content-type", "application/json"}};
              reply.body = "{}";
              return reply;
          }) {
        write_file(files_.file("upstream-ca.pem"), ca_.cert_pem);
        proxy_ = std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
            {"TOVARIN_QUIB_WHITELIST",
             base64_encode(R"({"version":1,"rules":[{"host":"localhost","provider":"anthropic"}]})")},
        });
    }

    // Answers one request; a request asking to switch gets a 101 and its
    // bytes echoed. Then reads to the proxy's end and says how it came.
    void serve(TlsPeer& peer) {
        limit_reads(peer.fd());
        auto request = read_request(peer);
        if (!request) return;
        if (header_value(request->head, "upgrade") == "websocket") {
            peer.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
            for (std::string bytes = peer.read_some(); !bytes.empty(); bytes = peer.read_some()) peer.write(bytes);
        } else {
            peer.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
            (void)peer.read_to_end();
        }
        bool polite = !peer.ended_unclean();
        // The upstream answers a polite end in kind.
        if (polite) peer.close_write();
        upstream_end_.set_value(polite);
    }

    TlsPeer client() {
        TlsPeer peer = tls_through_proxy(proxy_->port(), "localhost", h1_.port(), proxy_->ca_path());
        limit_reads(peer.fd());
        return peer;
    }

    TempDir files_;
    TestCa ca_;
    std::promise<bool> upstream_end_;
    TlsServer h1_;
    H2Server h2_;
    std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(PoliteClose, Http1ClientIsAnsweredAndTheUpstreamTold) {
    TlsPeer peer = client();
    ASSERT_TRUE(peer.write("POST /v1/messages HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}"));
    ASSERT_TRUE(read_response(peer, "POST").has_value());
    EXPECT_TRUE(peer.close_politely()) << proxy_->stderr_text();
    EXPECT_TRUE(upstream_end_.get_future().get()) << "the upstream saw no close_notify";
}

TEST_F(PoliteClose, UpgradedClientIsAnsweredAndTheUpstreamTold) {
    TlsPeer peer = client();
    ASSERT_TRUE(peer.write("GET /socket HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
    ASSERT_NE(peer.read_until("\r\n\r\n").find(" 101 "), std::string::npos);
    ASSERT_TRUE(peer.write("ping"));
    ASSERT_EQ(peer.read_exact(4), "ping");
    EXPECT_TRUE(peer.close_politely()) << proxy_->stderr_text();
    EXPECT_TRUE(upstream_end_.get_future().get()) << "the upstream saw no close_notify";
}

TEST_F(PoliteClose, Http2ClientIsAnswered) {
    H2Client c(proxy_->port(), "localhost", h2_.port(), proxy_->ca_path());
    int32_t id = c.submit("POST", "/v1/messages", "{}");
    ASSERT_TRUE(c.run_until([&] { return c.response(id).closed; }));
    EXPECT_TRUE(c.close_politely()) << proxy_->stderr_text();
}

}  // namespace
}  // namespace quib::test
