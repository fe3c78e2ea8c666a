#pragma once
// Who an exchange belongs to: one intercepted connection's identity, the
// same for every transport and every record made on it.
#include <cstdint>
#include <optional>
#include <string>

#include "quib/provider.h"

namespace quib {

struct ConnectionIdentity {
    uint64_t conn_id = 0;
    // None: the tunnel is not metered.
    std::optional<Provider> provider;
    // The CONNECT host.
    std::string host;
    // Its exchanges are dumped.
    bool dump_host = false;

    bool metered() const { return provider.has_value(); }
};

}  // namespace quib
