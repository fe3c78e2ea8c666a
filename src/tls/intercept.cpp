#include "tls/intercept.h"

#include "core/tunnel.h"
#include "quib/log.h"

namespace quib {

// Interception is not built yet: decrypted tunnels are still copied blind.
ConnStatus intercept(UniqueFd client, ProxyState&, const std::string& host, uint16_t port,
                     std::optional<Provider>) {
    debug_log("interception unavailable, blind-tunnelling " + host + ":" + std::to_string(port));
    return blind_tunnel(std::move(client), host, port);
}

}  // namespace quib
