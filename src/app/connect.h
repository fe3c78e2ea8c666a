#pragma once
// One client connection: read the CONNECT head, answer it, then hand the
// socket to a blind tunnel or to the interception.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/net.h"
#include "exchange/proxy_state.h"
#include "quib/metrics.h"
#include "relay/pump.h"

namespace quib {

// A CONNECT head is read up to this many bytes (one more than 16 KiB), so
// that an endless head cannot hold memory.
inline constexpr size_t kMaxConnectHead = 16385;
// Connections that fail for want of descriptors are logged once per this
// interval; the next line counts the ones in between.
inline constexpr uint64_t kOutOfDescriptorsLogInterval = 5000;  // ms

inline constexpr std::string_view kMethodNotAllowed = "HTTP/1.1 405 Method Not Allowed\r\n\r\n";
inline constexpr std::string_view kConnectionEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

struct ConnectTarget {
    std::string host;
    uint16_t port = 443;
};

// The target of a CONNECT head, or nothing when the request is not a
// CONNECT (the caller answers 405). `head` is the raw head bytes.
std::optional<ConnectTarget> parse_connect_request(std::string_view head);

// Splits "host:port"; a missing, empty or invalid port gives 443.
ConnectTarget parse_connect_target(std::string_view target);

// Reads the head up to and including its empty line (or kMaxConnectHead
// bytes, or the end of stream) without consuming anything after it.
Result<std::string> read_connect_head(int fd);

// What a client connection's end is reported with: its id once it has one
// (intercepted connections, after both handshakes) and the open-tunnel
// gauge it counts in.
struct ClientEnd {
    std::optional<uint64_t> label;
    std::optional<OpenTunnel> open;
};

// Handles the connection; owns and closes `client`, and fills `end` in.
// When a relay takes `on_end` over, the connection may go on after this
// returns (its pumps may park) and the relay reports its end through
// `on_end`; otherwise the connection has ended and the caller reports it.
Status handle_client(UniqueFd client, ProxyState& state, ClientEnd& end, RelayEnd& on_end);

// Thread body: runs handle_client and logs its error once, when the
// connection has ended.
void client_thread(UniqueFd client, std::shared_ptr<ProxyState> state);

// Runs client_thread for `client` on a connection worker (see
// base/worker_pool.h). Returns false when no thread can be started; the
// socket is then closed.
bool start_client_thread(UniqueFd client, std::shared_ptr<ProxyState> state);

// Logs a connection's error as "conn error: …", or only in debug as
// "conn closed early: …" for resets, broken pipes and early ends; errors
// for want of descriptors once per kOutOfDescriptorsLogInterval. The line
// begins with the connection's prefix when it has an id (`label`).
void report_conn_error(const Error& error, std::optional<uint64_t> label = std::nullopt);

}  // namespace quib
