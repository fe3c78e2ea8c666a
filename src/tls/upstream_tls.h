#pragma once
// The upstream side of interception: the trust store (built-in public roots
// plus an operator's PEM file) and the two client configurations built on it.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quib/result.h"
#include "tls/openssl.h"

namespace quib {

inline constexpr std::array<std::string_view, 2> kUpstreamAlpnH2 = {"h2", "http/1.1"};
inline constexpr std::array<std::string_view, 1> kUpstreamAlpnH1 = {"http/1.1"};

// The TLS 1.3 suites of both legs, all three standard ones, AES-128-GCM
// first: its SHA-256 key schedule costs a handshake a fraction of the
// SHA-384 one. The client-facing leg picks by this order, the upstream leg
// offers in it.
inline constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

struct TrustAnchors {
    // Certificate blocks whose DER parses, in file order.
    std::vector<X509Ptr> certs;
};

// Certificates of a PEM text. Blocks of other kinds are skipped and so are
// certificate blocks whose DER does not parse; a malformed PEM block fails
// the whole text (error = the reason).
Result<TrustAnchors> parse_trust_anchors(std::string_view pem);

// Adds the certificates in order; returns how many the store accepted, and
// appends the DER of each accepted one to `accepted_der` when not null.
size_t add_trust_anchors(X509_STORE* store, const TrustAnchors& anchors,
                         std::vector<std::string>* accepted_der = nullptr);

struct UpstreamTrust {
    X509StorePtr store;
    // The start-up lines about the operator's file (empty when none was given).
    std::vector<std::string> log_lines;
    // DER of each certificate the store accepted from the operator's file,
    // in file order (they also go into the client trust bundle).
    std::vector<std::string> extra_anchor_der;
};

// The built-in roots plus the certificates of the file at
// `upstream_ca_path`, when given. An unreadable or malformed file adds none
// and yields the "WARN: upstream CA … not loaded" line; otherwise
// "added {n} upstream CA cert(s) from {path}". Fails only when the store
// itself cannot be created.
Result<UpstreamTrust> build_upstream_trust(const std::optional<std::string>& upstream_ca_path);

// A TLS 1.2/1.3 client configuration verifying the server against `store`
// (shared, not copied), offering `alpn` in order, without client certificate.
// Its verdicts on server chains are reused (see verified_chains.h).
Result<SslCtxPtr> new_upstream_tls_ctx(X509_STORE* store, std::span<const std::string_view> alpn);

// ALPN protocol names in wire form (each prefixed by its length).
std::string alpn_wire(std::span<const std::string_view> protocols);

}  // namespace quib
