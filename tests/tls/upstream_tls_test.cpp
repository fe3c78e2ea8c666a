// The upstream trust store: built-in roots plus the operator's PEM file.
#include "tls/upstream_tls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "quib/trust_roots.h"
#include "tls/ca.h"
#include "app/intercept.h"
#include "support/process.h"
#include "support/test_ca.h"

namespace quib {
namespace {

// OpenSSL's verdict on a server certificate for `host` under `store`.
int verify_in_store(X509_STORE* store, const std::string& leaf_pem, const std::string& host) {
    X509Ptr leaf = test::x509_from_pem(leaf_pem);
    std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store, leaf.get(), nullptr);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host.c_str(), host.size());
    X509_verify_cert(ctx.get());
    return X509_STORE_CTX_get_error(ctx.get());
}

TEST(UpstreamTrust, OperatorFileLinesAndCounts) {
    test::TempDir dir;
    test::TestCa first = test::make_test_ca("Upstream One");
    test::TestCa second = test::make_test_ca("Upstream Two");
    std::string key_only = "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIKqYd6xKbu3LXtu1gPhM2nBmcQbXyESsh2n+zNXXakhf\n-----END PRIVATE KEY-----\n";
    std::string garbage_cert = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
    std::string malformed = "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n";

    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: the file does not exist
        std::string line;                     // expected line, compared up to its length
        bool trusts_first;
    };
    const Case cases[] = {
        {"two certificates", first.cert_pem + second.cert_pem, "added 2 upstream CA cert(s) from ", true},
        {"one certificate is not acceptable", garbage_cert + first.cert_pem, "added 1 upstream CA cert(s) from ", true},
        {"text and a key around a certificate", "comment\n" + key_only + first.cert_pem, "added 1 upstream CA cert(s) from ", true},
        {"private key only", key_only, "added 0 upstream CA cert(s) from ", false},
        {"malformed block after a certificate", first.cert_pem + malformed, "WARN: upstream CA ", false},
        {"missing file", std::nullopt, "WARN: upstream CA ", false},
    };
    test::TestLeaf leaf = test::issue_test_leaf(first, {"upstream.example"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(std::string(c.name) + ".pem");
        if (c.content) test::write_file(path, *c.content);
        auto trust = build_upstream_trust(path);
        ASSERT_TRUE(trust.has_value());
        ASSERT_EQ(trust->log_lines.size(), 1u);
        const std::string& line = trust->log_lines[0];
        EXPECT_EQ(line.substr(0, c.line.size()), c.line);
        if (c.line.starts_with("WARN")) {
            EXPECT_NE(line.find(path + " not loaded: "), std::string::npos) << line;
        } else {
            EXPECT_TRUE(line.ends_with(path)) << line;
        }
        EXPECT_EQ(verify_in_store(trust->store.get(), leaf.cert_pem, "upstream.example") == X509_V_OK, c.trusts_first);
    }
    auto missing = build_upstream_trust(dir.file("absent.pem"));
    EXPECT_EQ(missing->log_lines[0], "WARN: upstream CA " + dir.file("absent.pem") + " not loaded: No such file or directory (os error 2)");
}

TEST(UpstreamTrust, BuiltInRootsOnlyWithoutAFile) {
    auto trust = build_upstream_trust(std::nullopt);
    ASSERT_TRUE(trust.has_value());
    EXPECT_TRUE(trust->log_lines.empty());
    size_t builtin = 0;
    X509StorePtr reference(new_builtin_root_store(&builtin));
    EXPECT_GT(builtin, 100u);
    EXPECT_EQ(static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(trust->store.get()))), builtin);
}

TEST(UpstreamTrust, AlpnWireForm) {
    EXPECT_EQ(alpn_wire(kUpstreamAlpnH2), std::string("\x02h2\x08http/1.1"));
    EXPECT_EQ(alpn_wire(kUpstreamAlpnH1), std::string("\x08http/1.1"));
}

// Handshakes a client on `client_ctx` (verifying `host` when given) with a
// server on `server_ctx` over a socket pair; the TLS 1.3 suite they agreed
// on, or "" when either side failed.
std::string agreed_suite(SSL_CTX* server_ctx, SSL_CTX* client_ctx, const char* host) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "";
    SslPtr server(SSL_new(server_ctx));
    SslPtr client(SSL_new(client_ctx));
    SSL_set_fd(server.get(), fds[0]);
    SSL_set_fd(client.get(), fds[1]);
    if (host != nullptr) {
        SSL_set_tlsext_host_name(client.get(), host);
        SSL_set1_host(client.get(), host);
    }
    bool client_ok = false;
    std::thread client_side([&] {
        client_ok = SSL_connect(client.get()) == 1;
        if (!client_ok) ::shutdown(fds[1], SHUT_RDWR);
    });
    bool server_ok = SSL_accept(server.get()) == 1;
    if (!server_ok) ::shutdown(fds[0], SHUT_RDWR);
    client_side.join();
    std::string suite = client_ok && server_ok ? SSL_CIPHER_get_name(SSL_get_current_cipher(client.get())) : "";
    ::close(fds[0]);
    ::close(fds[1]);
    return suite;
}

SslCtxPtr tls13_ctx(const SSL_METHOD* method, const char* suites) {
    SslCtxPtr ctx(SSL_CTX_new(method));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx.get(), suites);
    return ctx;
}

// Both legs settle on AES-128-GCM whatever order the peer lists the suites
// in, and still agree with a peer that has only one of the others.
TEST(TlsSuites, BothLegsPreferAes128AndKeepTheOthers) {
    constexpr const char* kAll = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
    test::TempDir dir;
    auto ca = load_or_create_ca(dir.file("ca.pem"), dir.file("ca.key"));
    ASSERT_TRUE(ca.has_value()) << ca.error();
    auto leaf = mint_leaf(**ca, "api.example");
    ASSERT_TRUE(leaf.has_value()) << leaf.error();
    auto client_facing = new_client_facing_ctx(*leaf);
    ASSERT_TRUE(client_facing.has_value()) << client_facing.error();

    test::TestCa upstream_ca = test::make_test_ca("suites upstream CA");
    test::TestLeaf upstream_leaf = test::issue_test_leaf(upstream_ca, {"localhost"});
    X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), upstream_ca.cert.get());
    auto upstream = new_upstream_tls_ctx(store.get(), kUpstreamAlpnH1);
    ASSERT_TRUE(upstream.has_value()) << upstream.error();
    auto upstream_server = [&](const char* suites) {
        SslCtxPtr ctx = tls13_ctx(TLS_server_method(), suites);
        test::use_test_leaf(ctx.get(), upstream_leaf);
        return ctx;
    };

    struct Case {
        const char* name;
        bool client_facing;  // else the upstream leg
        const char* peer_suites;
        const char* agreed;
    };
    static constexpr Case kCases[] = {
        {"client lists AES-256 first", true, kAll, "TLS_AES_128_GCM_SHA256"},
        {"client has only AES-256", true, "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
        {"client has only ChaCha20", true, "TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
        {"upstream takes the client's order", false, kAll, "TLS_AES_128_GCM_SHA256"},
        {"upstream has only AES-256", false, "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.client_facing) {
            SslCtxPtr client = tls13_ctx(TLS_client_method(), c.peer_suites);
            EXPECT_EQ(agreed_suite(client_facing->get(), client.get(), nullptr), c.agreed);
        } else {
            SslCtxPtr server = upstream_server(c.peer_suites);
            EXPECT_EQ(agreed_suite(server.get(), upstream->get(), "localhost"), c.agreed);
        }
    }
}

}  // namespace
}  // namespace quib
