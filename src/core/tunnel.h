#pragma once
// The blind tunnel: bytes copied both ways between the client and the
// requested host, nothing parsed or counted.
#include <cstdint>
#include <string>

#include "core/net.h"

namespace quib {

// Each direction copies through its own buffer of this size.
inline constexpr size_t kTunnelBufferSize = 64 * 1024;

// Connects to host:port and copies both directions until both have ended.
// Returns an error only from connecting or setting up; owns `client`.
ConnStatus blind_tunnel(UniqueFd client, const std::string& host, uint16_t port);

// Copies both directions between two connected sockets until both end,
// half-closing each destination when its source ends. Owns both sockets.
void splice_both_ways(UniqueFd a, UniqueFd b);

}  // namespace quib
