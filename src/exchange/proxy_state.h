#pragma once
// The process-wide configuration and shared objects, built once at start-up
// and shared read-only by every connection thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "exchange/append_file.h"
#include "quib/event_queue.h"
#include "quib/whitelist.h"
#include "tls/openssl.h"

namespace quib {

struct CertificateAuthority;   // tls/ca.h
struct UpstreamSessionCache;   // tls/upstream_sessions.h
struct ClientFacingContexts;   // app/intercept.h
struct PriceTable;             // quib/prices.h
class Finaliser;               // exchange/finaliser.h

struct ProxyState {
    // Present only when the reporter runs.
    EventSender event_sender;
    std::shared_ptr<CertificateAuthority> ca;
    Whitelist whitelist;
    // The traffic log: one JSON line per decrypted exchange.
    std::unique_ptr<AppendFile> traffic_log;
    // Present when TOVARIN_QUIB_USAGE_LOG names a file that could be opened.
    std::unique_ptr<AppendFile> usage_ledger;
    // The price table metered completions are priced with; none when no
    // price file was found or it could not be read.
    std::shared_ptr<const PriceTable> prices;
    // Upstream client contexts: ALPN "h2","http/1.1" and "http/1.1" only.
    SslCtxPtr upstream_tls_h2;
    SslCtxPtr upstream_tls_h1;
    // Upstream sessions for resumption (its own mutex); without it none are resumed.
    std::shared_ptr<UpstreamSessionCache> upstream_sessions;
    // Client-facing TLS configurations per host (its own mutex); without it
    // every connection builds its own.
    std::shared_ptr<ClientFacingContexts> client_facing;
    // The finaliser thread and its queue; without it pumps finalise in place.
    std::shared_ptr<Finaliser> finaliser;
    std::atomic<uint64_t> next_conn_id{1};
    bool decrypt_all = false;
};

}  // namespace quib
