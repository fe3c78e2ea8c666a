/*
 * Hook bodies that find nothing: no request opens a watch stream, no path is a session resource,
 * the readers return no deltas, and emitting a cowork exchange does nothing.
 */
#include "claude/cowork_hooks.h"

namespace quib {

std::optional<WatchStream> open_watch_stream(std::optional<std::string_view>, std::optional<std::string_view>) {
    return std::nullopt;
}

std::vector<Delta> feed_watch_stream(WatchStream&, std::optional<std::string_view>, std::string_view) { return {}; }

bool is_session_resource(std::string_view) { return false; }

std::vector<Delta> session_deltas_from_body(std::string_view) { return {}; }

void emit_cowork_exchange(const ProxyState&, const CoworkTunnel&, const Delta&, std::optional<std::string_view>,
                          std::optional<std::string_view>) {}

}  // namespace quib
