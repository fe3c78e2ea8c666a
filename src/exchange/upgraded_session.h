#pragma once
// The seam for metering a connection after an HTTP/1.1 protocol switch
// (WebSocket): once a 101 response has been paired with its request, the
// relay opens at most one upgraded session for the connection, chosen by
// host and path from the readers registered at start-up, and hands it every
// later byte of each direction after forwarding it. Bytes are never held
// for it. With no reader for the host and path the bytes are only counted.
//
// A reader is a plain function pair: `matches` (host, request target) and
// `open`, which returns the session object. Calls on one session never
// overlap (the relay serialises its two pumps' calls) and `end` comes once,
// last. A session may hand finished records to the finaliser queue
// (`finish_exchange`).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "exchange/connection.h"
#include "quib/provider.h"

namespace quib {

struct ProxyState;

struct UpgradedSession {
    // Bytes the client sent after the switch, already forwarded upstream.
    virtual void client_bytes(std::span<const uint8_t> bytes, uint64_t now_ms) = 0;
    // Bytes the upstream sent after the switch, already forwarded to the client.
    virtual void server_bytes(std::span<const uint8_t> bytes, uint64_t now_ms) = 0;
    // The connection has ended; no call follows.
    virtual void end(uint64_t now_ms) = 0;
    virtual ~UpgradedSession();
};

// What a reader is told about the switch. The views live for the `open` call.
struct UpgradeStart {
    const ConnectionIdentity& connection;
    std::optional<std::string_view> target;  // the request path
    std::string_view request_head;
    std::string_view response_head;
    uint64_t start_ms = 0;
    const ProxyState& state;
};

struct UpgradedSessionReader {
    bool (*matches)(std::string_view host, std::optional<std::string_view> target);
    std::unique_ptr<UpgradedSession> (*open)(const UpgradeStart& start);
};

// Adds a reader; call before the listener opens (the list is read without a
// lock afterwards). At most kMaxUpgradedSessionReaders; later ones are refused.
inline constexpr size_t kMaxUpgradedSessionReaders = 16;
bool register_upgraded_session_reader(UpgradedSessionReader reader);

// The first registered reader that matches opens the session; nothing when none does.
std::unique_ptr<UpgradedSession> open_upgraded_session(const UpgradeStart& start);

}  // namespace quib
