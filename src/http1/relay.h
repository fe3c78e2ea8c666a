#pragma once
// The HTTP/1.1 relay of an intercepted connection: two pumps move the
// decrypted bytes as they are read (apart from the accept-encoding rewrite
// on metered tunnels), message readers watch both directions, and each
// response is handed to the finaliser with the request it answers.
#include <cstdint>
#include <optional>
#include <string>

#include "base/net.h"
#include "exchange/proxy_state.h"
#include "quib/provider.h"
#include "relay/pump.h"
#include "tls/tls_conn.h"

namespace quib {

// Relays until the upstream ends, the client leaves, or the upstream stays
// silent for kUpstreamReadLimitAfterClient after the client's end; owns and
// closes both connections. Fails, leaving `on_end` as it was, only when a
// TLS connection cannot be taken over or the request pump cannot start.
// Otherwise it takes `on_end` and calls it once with how the relay ended,
// when both pumps have: on this thread, or later on another if a pump parked
// (an idle connection holds no thread; see base/parking.h).
Status relay_http1(uint64_t conn_id, std::optional<Provider> provider, const std::string& host, TlsConn client,
                   TlsConn upstream, const ProxyState& state, RelayEnd& on_end);

}  // namespace quib
