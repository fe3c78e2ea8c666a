// Verdicts on upstream chains are reused only for the same certificates and
// the same name, and never past the chain's expiry.
#include "tls/verified_chains.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tls/upstream_tls.h"
#include "support/test_ca.h"

namespace quib {
namespace {

// Gives each test certificate its own server context, so a case picks which chain the client is
// shown by picking the context.
SslCtxPtr server_ctx(const test::TestLeaf& leaf) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    test::use_test_leaf(ctx.get(), leaf);
    return ctx;
}

// Whether `client` completes a handshake with `server` over a socket pair,
// verifying the server for `name` (a host name or an IP address).
bool handshake(SSL_CTX* server, SSL_CTX* client, const std::string& name, bool ip) {
    // A failed socketpair returns false, which shows up as a refusal in any case that expects the
    // handshake to be accepted.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    SslPtr server_ssl(SSL_new(server));
    SslPtr client_ssl(SSL_new(client));
    SSL_set_fd(server_ssl.get(), fds[0]);
    SSL_set_fd(client_ssl.get(), fds[1]);
    // An address is checked through the verify parameters alone, since SNI carries only host
    // names. A host name is both sent as SNI and set as the name the chain must match.
    if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client_ssl.get()), name.c_str());
    } else {
        SSL_set_tlsext_host_name(client_ssl.get(), name.c_str());
        SSL_set1_host(client_ssl.get(), name.c_str());
    }
    bool client_ok = false;
    // Both ends block on the same socket pair, so the client runs on its own thread while this
    // thread accepts; client_ok is read only after join.
    std::thread client_side([&] {
        client_ok = SSL_connect(client_ssl.get()) == 1 && SSL_get_verify_result(client_ssl.get()) == X509_V_OK;
        // A refused client shuts its end so that SSL_accept fails instead of waiting. The server
        // does the same on its side below, so neither accept nor join can hang.
        if (!client_ok) ::shutdown(fds[1], SHUT_RDWR);
    });
    if (SSL_accept(server_ssl.get()) != 1) ::shutdown(fds[0], SHUT_RDWR);
    client_side.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return client_ok;
}

// The cases run in order against one client context and its cache, so each expected hit count is
// the running total after that handshake.
TEST(VerifiedChains, AVerdictIsReusedOnlyForTheSameCertificatesAndName) {
    test::TestCa trusted = test::make_test_ca("verified chains CA");
    test::TestCa stranger = test::make_test_ca("verified chains stranger CA");
    X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), trusted.cert.get());
    auto client = new_upstream_tls_ctx(store.get(), kUpstreamAlpnH1);
    ASSERT_TRUE(client.has_value()) << client.error();
    VerifiedChainCache* cache = verified_chain_cache(client->get());
    ASSERT_NE(cache, nullptr);

    SslCtxPtr api = server_ctx(test::issue_test_leaf(trusted, {"api.example"}));
    SslCtxPtr api_again = server_ctx(test::issue_test_leaf(trusted, {"api.example"}));
    SslCtxPtr impostor = server_ctx(test::issue_test_leaf(stranger, {"api.example"}));
    SslCtxPtr loopback = server_ctx(test::issue_test_leaf(trusted, {"127.0.0.1"}));

    struct Case {
        const char* name;
        SSL_CTX* server;
        const char* peer;
        bool ip;
        bool accepted;
        uint64_t hits;  // verdicts reused so far
    };
    // The first handshake stores a verdict (0 hits) and the repeat reuses it (1). A refused name,
    // an untrusted chain and a new certificate add none. The address is stored, then reused (2),
    // and its chain is refused for a host name. The first chain is reused again (3).
    const Case cases[] = {
        {"first handshake verifies", api.get(), "api.example", false, true, 0},
        {"the same chain for the same host reuses it", api.get(), "api.example", false, true, 1},
        {"the same chain for another host is refused", api.get(), "other.example", false, false, 1},
        {"an untrusted chain for the host is refused", impostor.get(), "api.example", false, false, 1},
        {"another trusted certificate is verified anew", api_again.get(), "api.example", false, true, 1},
        {"an address is verified", loopback.get(), "127.0.0.1", true, true, 1},
        {"and reused for the same address", loopback.get(), "127.0.0.1", true, true, 2},
        {"the address's chain does not stand for a host", loopback.get(), "api.example", false, false, 2},
        {"the first chain is still known", api.get(), "api.example", false, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handshake(c.server, client->get(), c.peer, c.ip), c.accepted);
        // hits is read under the cache's own mutex.
        std::lock_guard lock(cache->mutex);
        EXPECT_EQ(cache->hits, c.hits);
    }
}

TEST(VerifiedChains, AVerdictLastsNoLongerThanTheChain) {
    test::TestCa ca = test::make_test_ca("verified chains expiry CA");
    std::tm not_after{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(ca.cert.get()), &not_after), 1);
    time_t expiry = timegm(&not_after);
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, ca.cert.get());
    // With chain expiry E and lifetime L, a verdict made at E−2L lasts until E−L, that is now plus
    // the lifetime. One made at E−L/2 would run to E+L/2, so it is cut to E.
    const time_t lifetime = kVerifiedChainLifetime.count();
    EXPECT_EQ(verified_chain_expiry(chain, expiry - 2 * lifetime), expiry - lifetime);
    EXPECT_EQ(verified_chain_expiry(chain, expiry - lifetime / 2), expiry);
    sk_X509_free(chain);
}

}  // namespace
}  // namespace quib
