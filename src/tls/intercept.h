#pragma once
// Interception of a tunnel: TLS with the client on a minted leaf, a verified
// TLS connection upstream, and the HTTP relay between them.
#include <cstdint>
#include <optional>
#include <string>

#include "core/net.h"
#include "core/proxy_state.h"
#include "quib/provider.h"

namespace quib {

// Owns `client`; returns when the intercepted connection has ended.
ConnStatus intercept(UniqueFd client, ProxyState& state, const std::string& host, uint16_t port,
                     std::optional<Provider> provider);

}  // namespace quib
