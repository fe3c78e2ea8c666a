#pragma once
// The JSON wire form of proxy events, and event forwarding: in debug mode the
// start and completion of every whitelisted exchange go to the backend as
// "[QUIB] " log lines.
#include <cstdint>
#include <string>
#include <unordered_set>

#include "quib/event.h"
#include "quib/log_forwarder.h"

namespace quib {

// Connections whose start was whitelisted and whose completion has not been
// seen. Entries live from a start to its completion, which the proxy queues
// right after it; when completions are lost the set is held at this bound by
// giving up an arbitrary entry.
inline constexpr size_t kMaxForwardedConnections = 8192;

struct ForwardedConnections {
    std::unordered_set<uint64_t> ids;
};

// Compact JSON, "kind" first, then the variant's fields in declared order;
// "status" is null when absent, "chat_id" and "model" only when present.
std::string to_wire_json(const ProxyEvent& event);
std::string to_wire_json(const RequestStarted& event);
std::string to_wire_json(const RequestCompleted& event);

// TOVARIN_QUIB_DEBUG_LOG or TOVARIN_QUIB_H2_DEBUG, read at the first call.
bool debug_forwarding();

// Tracks whitelisted connections and, when `forward` is on, pushes
// "[QUIB] " + wire JSON for their start and their completion.
void forward_event(ForwardedConnections& forwarded, LogForwarder& log, const ProxyEvent& event, bool forward);

}  // namespace quib
