// The upstream trust store: built-in roots plus the operator's PEM file.
#include "tls/upstream_tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "quib/trust_roots.h"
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

}  // namespace
}  // namespace quib
