#pragma once
// The HTTP/1.1 relay of an intercepted connection: request/response
// exchanges one after the other between the client's and the upstream's
// decrypted streams, every byte forwarded as read (apart from the
// accept-encoding rewrite on metered tunnels), each finished exchange handed
// to the finaliser.
#include <cstdint>
#include <optional>
#include <string>

#include "core/net.h"
#include "core/proxy_state.h"
#include "quib/provider.h"
#include "tls/tls_conn.h"

namespace quib {

inline constexpr size_t kHeadReadSize = 8 * 1024;
inline constexpr size_t kBodyReadSize = 64 * 1024;
inline constexpr size_t kMaxCapturedRequestBody = 2 * 1024 * 1024;

// Relays until either side ends the connection; owns and closes both
// connections. Errors are the connection's one error for the client thread
// to log; quiet ends (a client leaving between exchanges, an upstream that
// never answers) are success.
ConnStatus relay_http1(uint64_t conn_id, std::optional<Provider> provider, const std::string& host, TlsConn client,
                       TlsConn upstream, const ProxyState& state);

}  // namespace quib
