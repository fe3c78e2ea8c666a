#pragma once
// Throwaway certificate authorities for tests: a CA that signs server
// certificates for loopback TLS servers, and a scratch directory for files.
#include <string>
#include <string_view>
#include <vector>

#include "tls/openssl.h"

namespace quib::test {

struct TestCa {
    EvpPkeyPtr key;
    X509Ptr cert;
    std::string cert_pem;
};

struct TestLeaf {
    std::string cert_pem;
    std::string key_pem;
};

// A self-signed P-256 CA with common name `name`, valid from an hour ago for a day.
TestCa make_test_ca(std::string_view name);

// A server certificate for `hosts` (each an IP-address or DNS alternative
// name; the first is also the common name) signed by `ca`.
TestLeaf issue_test_leaf(const TestCa& ca, const std::vector<std::string>& hosts);

// Has `ctx` (a server configuration) present `leaf` with its key.
void use_test_leaf(SSL_CTX* ctx, const TestLeaf& leaf);

std::string x509_pem(X509* cert);
X509Ptr x509_from_der(std::string_view der);
X509Ptr x509_from_pem(std::string_view pem);

}  // namespace quib::test
