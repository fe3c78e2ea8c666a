#pragma once
// The blind tunnel: bytes copied both ways between the client and the
// requested host, nothing parsed or counted.
#include <cstdint>
#include <string>

#include "base/net.h"

namespace quib {

// Each direction moves at most this much per step, through a buffer held
// only while data flows (given back after a read short of it, before the
// pump waits again). A tunnel holds no descriptor but its two sockets.
inline constexpr size_t kTunnelBufferSize = 64 * 1024;

// Connects to host:port and copies both directions until both have ended.
// Returns an error only from connecting or setting up; owns `client`.
Status blind_tunnel(UniqueFd client, const std::string& host, uint16_t port);

}  // namespace quib
