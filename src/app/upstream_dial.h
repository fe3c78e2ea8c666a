#pragma once
// The upstream leg of an interception, dialled on a thread of its own from
// the moment the tunnel is answered: resolving and connecting run while the
// client's handshake runs, and the upstream handshake starts as soon as the
// client's choice of protocol is known (it decides what the upstream is
// offered). What either side sees is the same as when the two legs run one
// after the other; only the upstream may now be contacted for a client whose
// handshake then fails.
#include <cstdint>
#include <memory>
#include <string>

#include "base/net.h"
#include "exchange/proxy_state.h"
#include "tls/tls_conn.h"

namespace quib {

struct UpstreamDial;

// Starts resolving and connecting host:port. When no thread can be
// started, the whole dial runs later inside finish_upstream_dial.
std::shared_ptr<UpstreamDial> start_upstream_dial(const ProxyState& state, const std::string& host, uint16_t port);

// The upstream is offered h2 and http/1.1 when `h2`, otherwise only
// http/1.1. Only the first call counts.
void choose_upstream_protocol(UpstreamDial& dial, bool h2);

// Gives the dial up: its socket is cut and its thread ends by itself.
void abandon_upstream_dial(UpstreamDial& dial);

// Waits for the verified upstream connection, or its error: the resolver's
// or the operating system's, "bad sni", "cconn: …" or the TLS library's.
// Needs the protocol chosen first.
Result<TlsConn> finish_upstream_dial(UpstreamDial& dial);

// Connects the upstream TLS client on `fd` (already connected to host:port)
// with `ctx`, verifying the server as `host`; the session cache, when
// given, offers and keeps sessions for resumption.
Result<TlsConn> upstream_handshake(UniqueFd fd, SSL_CTX* ctx, const std::string& host, uint16_t port, bool h2,
                                       const std::shared_ptr<UpstreamSessionCache>& sessions);

}  // namespace quib
