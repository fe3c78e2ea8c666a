#pragma once
// The blind tunnel: bytes copied both ways between the client and the
// requested host, nothing parsed or counted.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/net.h"
#include "relay/pump.h"

namespace quib {

// Each direction copies at most this much per step, through a buffer held
// only while data flows. When a whole buffer's worth is waiting after a full
// read, the direction is spliced socket to socket instead, from then on
// while data keeps coming.
inline constexpr size_t kTunnelBufferSize = 64 * 1024;
// The pipe spliced bytes go through: asked for at this size (the default
// size serves where that is refused). A burst that cannot have a pipe is
// copied.
inline constexpr size_t kTunnelPipeSize = 1024 * 1024;
// A direction whose source keeps quiet this long gives its buffer and its
// pipe back before it waits on (and parks after kParkAfter): an idle tunnel
// holds no descriptor but its two sockets and no thread, and a stream with
// short pauses keeps its pipe.
inline constexpr std::chrono::milliseconds kTunnelQuietRelease{5};

// Connects to host:port and copies both directions until both have ended.
// Each direction parks while its source is idle (base/parking.h), so this
// may return while the tunnel goes on: once connected the tunnel takes
// `on_end` over and reports through it when both directions have ended and
// both sockets are closed. Returns an error only from connecting or setting
// up (`on_end` is then the caller's again); owns `client`.
Status blind_tunnel(UniqueFd client, const std::string& host, uint16_t port, RelayEnd& on_end);

}  // namespace quib
