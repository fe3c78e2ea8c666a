#pragma once
// The HTTP/2 relay's hooks into the Claude code-session ("cowork") readers:
// session resources (whose responses list sessions with their cumulative
// usage), the session watch stream and session event streams. Each spend a
// reader finds comes back as a Delta, which the relay emits as a synthetic
// exchange on the tunnel.
//
// The readers are not built yet: no request opens a watch stream, no path is
// a session resource, and so nothing is ever emitted through these hooks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/proxy_state.h"
#include "quib/provider.h"

namespace quib {

// One unit of cowork spend.
struct Delta {
    std::string session;
    std::optional<std::string> model;
    uint64_t input = 0;
    uint64_t output = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
};

// The reader state of one watch or session event stream, owned by the
// HTTP/2 response stream that carries it.
struct WatchStream {};

// The tunnel a delta is reported on.
struct CoworkTunnel {
    uint64_t conn_id = 0;
    std::optional<Provider> provider;
    std::string host;
};

// A reader for the response of a request with this method and path, when it
// is a watch stream or a session event stream; nothing otherwise.
std::optional<WatchStream> open_watch_stream(std::optional<std::string_view> method,
                                             std::optional<std::string_view> path);

// Consumes one DATA payload of the stream's response; returns the spends it
// completes. `dump_name` names the stream's dump file on dump hosts.
std::vector<Delta> feed_watch_stream(WatchStream& stream, std::optional<std::string_view> dump_name,
                                     std::string_view payload);

// Whether the path names the session list or one session.
bool is_session_resource(std::string_view path);

// The spends found in a session resource's response body.
std::vector<Delta> session_deltas_from_body(std::string_view body);

// Reports one spend as a measured exchange of the tunnel.
void emit_cowork_exchange(const ProxyState& state, const CoworkTunnel& tunnel, const Delta& delta,
                          std::optional<std::string_view> method, std::optional<std::string_view> path);

}  // namespace quib
