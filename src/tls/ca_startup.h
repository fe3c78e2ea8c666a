#pragma once
// Start-up of the interception side: the CA files and pin, and the upstream
// TLS configurations. Runs on the main thread before any connection exists.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quib/result.h"
#include "tls/ca.h"
#include "tls/openssl.h"

namespace quib {

struct CaPaths {
    std::string ca;
    std::string key;
    std::string spki;
};

// From TOVARIN_QUIB_PROXY_CA, TOVARIN_QUIB_PROXY_CA_KEY and
// TOVARIN_QUIB_PROXY_CA_SPKI_FILE, with the paths derived from the CA path
// when unset (base/settings.h).
CaPaths ca_paths_from_env();

// Loads or creates the CA, rewrites the CA file, writes the pin file and
// prints "SPKI={pin}" on standard output, logging the start-up lines. The
// error is the fatal text to log after "FATAL: " before exiting with status 1.
Result<std::shared_ptr<CertificateAuthority>> install_ca(const CaPaths& paths);

struct UpstreamTlsConfigs {
    SslCtxPtr h2;  // ALPN "h2", "http/1.1"
    SslCtxPtr h1;  // ALPN "http/1.1"
    // DER of the operator's extra anchors the store accepted.
    std::vector<std::string> extra_anchor_der;
};

// The upstream trust store from the built-in roots and
// TOVARIN_QUIB_PROXY_UPSTREAM_CA (logging its lines), and both client
// configurations sharing it.
Result<UpstreamTlsConfigs> build_upstream_tls_configs();

}  // namespace quib
