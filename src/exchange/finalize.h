#pragma once
// The exchange finaliser: every decrypted request/response exchange, from
// whichever relay, ends in one call that turns it into output — a line in
// the traffic log and, on provider tunnels, metering and reporter events.
#include <cstdint>
#include <optional>
#include <string>

#include "exchange/proxy_state.h"
#include "quib/provider.h"
#include "quib/usage.h"

namespace quib {

// What carried an exchange: an HTTP/1.1 message pair, an HTTP/2 stream, or
// one response on an upgraded WebSocket. It decides which byte counts the
// outputs report, and a WebSocket response is a completion whatever its
// upgrade's method and status.
enum class Transport : uint8_t { Http1, Http2, WebSocket };

// What a relay knows about one finished exchange.
struct ExchangeOutcome {
    uint64_t conn_id = 0;
    // None: the tunnel is not metered.
    std::optional<Provider> provider;
    std::string host;
    // Wall-clock ms since the epoch at which the exchange started.
    uint64_t start_ms = 0;
    // Wall-clock ms at which the exchange ended; 0: when it is finalised.
    uint64_t end_ms = 0;
    std::optional<uint16_t> status;
    // Body bytes of the request and of the response (HTTP/1.1: without chunk
    // framing; HTTP/2: DATA payloads), as the relay forwarded them.
    uint64_t bytes_tx = 0;
    uint64_t bytes_rx = 0;
    // Plaintext bytes the exchange took on the connection, heads and framing
    // included (HTTP/1.1 only; HTTP/2 streams share their frames' connection
    // and leave these 0).
    uint64_t wire_tx = 0;
    uint64_t wire_rx = 0;
    // Size of the response text used for estimation when `usage` carries no
    // streamed-text count.
    uint64_t response_chars = 0;
    UsageResult usage;
    std::optional<std::string> request_model;
    // Captured request body (bounded by the relay; possibly compressed).
    std::string request_body;
    std::optional<std::string> method;
    std::optional<std::string> path;
    Transport transport = Transport::Http2;
};

// The request and response bytes the outputs (traffic log "tx"/"rx", the
// DONE line, the reporter's events) report: the bytes the relay moved for
// the exchange — on HTTP/1.1 the messages as forwarded, heads and chunk
// framing included; on HTTP/2 the DATA payloads; on a WebSocket the socket's
// bytes since the previous response.
inline uint64_t reported_tx(const ExchangeOutcome& o) {
    return o.transport == Transport::Http2 ? o.bytes_tx : o.wire_tx;
}
inline uint64_t reported_rx(const ExchangeOutcome& o) {
    return o.transport == Transport::Http2 ? o.bytes_rx : o.wire_rx;
}

// Writes the exchange's outputs; never fails and never blocks on the reporter.
void finalize_exchange(const ProxyState& state, ExchangeOutcome outcome);

// The traffic-log line for an exchange, "\n" included: compact JSON with the
// keys ts, host, method, path, status, tx, rx, ms in this order.
std::string traffic_log_line(const ExchangeOutcome& outcome, uint64_t ts_ms, uint64_t latency_ms);

// The debug summary of a metered exchange ("conn {id} DONE method=… …").
struct MeteredTokens;
std::string done_line(const ExchangeOutcome& outcome, const MeteredTokens& tokens, bool whitelisted,
                      uint64_t latency_ms);

}  // namespace quib
