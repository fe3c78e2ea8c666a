#pragma once
// Interception of a tunnel: TLS with the client on a minted leaf, a verified
// TLS connection upstream, and the HTTP relay between them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/net.h"
#include "core/proxy_state.h"
#include "quib/provider.h"
#include "quib/result.h"
#include "tls/ca.h"
#include "tls/tls_conn.h"

namespace quib {

// Protocols offered to clients, in order of preference. A client that
// offers ALPN but none of these is refused in the handshake.
inline constexpr std::array<std::string_view, 1> kClientAlpn = {"http/1.1"};

// Owns `client`; returns when the intercepted connection has ended.
// Error texts: "server cfg: …", "sconn: …", "bad sni", "cconn: …", or the
// TLS library's or the operating system's text.
ConnStatus intercept(UniqueFd client, ProxyState& state, const std::string& host, uint16_t port,
                     std::optional<Provider> provider);

// A server-side TLS configuration (TLS 1.2 and 1.3) presenting `leaf`.
Result<SslCtxPtr> new_client_facing_ctx(const LeafCredentials& leaf);

// Whether `host` is a syntactically valid DNS name for SNI and verification:
// dot-separated labels of letters, digits, "-" and "_", 1–63 bytes each, no
// label starting or ending with "-", the last label not all digits, at most
// 253 bytes; one trailing dot allowed.
bool is_valid_dns_name(std::string_view host);

}  // namespace quib
