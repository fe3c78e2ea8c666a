#pragma once
// The blind tunnel: bytes copied both ways between the client and the
// requested host, nothing parsed or counted.
#include <cstdint>
#include <string>

#include "base/net.h"

namespace quib {

// Each direction copies at most this much per step, through a buffer held
// only while data flows (given back after a read short of it, before the
// pump waits again). When a whole buffer's worth is waiting after a full
// read, the rest of the burst is spliced socket to socket instead.
inline constexpr size_t kTunnelBufferSize = 64 * 1024;
// The pipe a spliced burst goes through: asked for at this size (the default
// size serves where that is refused), held for the burst only. An idle
// tunnel holds no descriptor but its two sockets; a burst that cannot have
// a pipe is copied.
inline constexpr size_t kTunnelPipeSize = 1024 * 1024;

// Connects to host:port and copies both directions until both have ended.
// Returns an error only from connecting or setting up; owns `client`.
Status blind_tunnel(UniqueFd client, const std::string& host, uint16_t port);

}  // namespace quib
