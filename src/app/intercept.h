#pragma once
// Interception of a tunnel: TLS with the client on a minted leaf, a verified
// TLS connection upstream, and the HTTP relay between them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/net.h"
#include "exchange/proxy_state.h"
#include "quib/provider.h"
#include "quib/result.h"
#include "relay/pump.h"
#include "tls/bounded_cache.h"
#include "tls/ca.h"
#include "tls/tls_conn.h"

namespace quib {

// Protocols offered to clients, in order of preference. A client that
// offers ALPN but none of these is refused in the handshake.
inline constexpr std::array<std::string_view, 2> kClientAlpn = {"h2", "http/1.1"};

// Client-facing configurations kept, one per host: a host's leaf never
// changes, so later connections skip parsing the leaf and its key. Beyond
// this many hosts the least recently used is dropped (and built again when
// needed).
inline constexpr size_t kMaxClientFacingContexts = 64;

struct ClientFacingContexts : BoundedCache<SslCtxPtr> {
    ClientFacingContexts() : BoundedCache(kMaxClientFacingContexts) {}
};

// Owns `client`; returns when the intercepted connection has ended, or, when
// a relay took `on_end` over, once its pumps have ended or parked: the relay
// then reports the end through `on_end` (see relay_http1, relay_http2). Sets `label` to the connection's id once both
// handshakes are done and the id is taken, so that the caller's lines about
// the connection carry it.
// Error texts: "server cfg: …", "sconn: …", "bad sni", "cconn: …",
// "upstream selected … instead of h2", or the TLS library's or the operating
// system's text.
Status intercept(UniqueFd client, ProxyState& state, const std::string& host, uint16_t port,
                 std::optional<Provider> provider, std::optional<uint64_t>& label, RelayEnd& on_end);

// A server-side TLS configuration (TLS 1.2 and 1.3) presenting `leaf`. It
// keeps no sessions and issues no tickets, so connections sharing it never
// resume one another's sessions.
Result<SslCtxPtr> new_client_facing_ctx(const LeafCredentials& leaf);

// Whether `host` is a syntactically valid DNS name for SNI and verification:
// dot-separated labels of letters, digits, "-" and "_", 1–63 bytes each, no
// label starting or ending with "-", the last label not all digits, at most
// 253 bytes; one trailing dot allowed.
bool is_valid_dns_name(std::string_view host);

}  // namespace quib
