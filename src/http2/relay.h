#pragma once
// The HTTP/2 relay of an intercepted connection: two pumps move the
// decrypted bytes unchanged, each direction observed on the side, and every
// response stream is handed to the finaliser once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/net.h"
#include "exchange/proxy_state.h"
#include "quib/provider.h"
#include "relay/pump.h"
#include "tls/tls_conn.h"

namespace quib {

// Relays until both pumps have ended; owns both connections (handshakes
// done, the client having chosen "h2") and closes both sockets. Fails,
// leaving `on_end` as it was, only with "failed to spawn thread" or when a
// TLS connection cannot be taken over. Otherwise it takes `on_end` and calls
// it once with how the relay ended, when both pumps have: on this thread, or
// later on another if a pump parked (see base/parking.h). The pumps' own
// ends are not errors.
Status relay_http2(uint64_t conn_id, std::optional<Provider> provider, const std::string& host, TlsConn client,
                   TlsConn upstream, const ProxyState& state, RelayEnd& on_end);

}  // namespace quib
