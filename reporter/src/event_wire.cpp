/*
 * Serialises proxy events to compact JSON with a fixed key order and decides which events reach
 * the log forwarder, pairing each completion with a whitelisted start on the same connection id.
 */
#include "quib/event_wire.h"

#include "quib/env.h"

namespace quib {

std::string to_wire_json(const RequestStarted& e) {
    // ordered_json keeps keys in insertion order, so `kind` always comes first in the wire line.
    nlohmann::ordered_json out;
    out["kind"] = "RequestStarted";
    out["conn_id"] = e.conn_id;
    out["ts_ms"] = e.ts_ms;
    out["host"] = e.host;
    out["path"] = e.path;
    out["method"] = e.method;
    out["whitelisted"] = e.whitelisted;
    out["inject_headers"] = e.inject_headers;
    return compact_json(out);
}

std::string to_wire_json(const RequestCompleted& e) {
    nlohmann::ordered_json out;
    out["kind"] = "RequestCompleted";
    out["conn_id"] = e.conn_id;
    out["ts_ms"] = e.ts_ms;
    // A missing status is sent as an explicit null, while a missing chat_id or model is left out
    // entirely.
    out["status"] = e.status ? nlohmann::ordered_json(*e.status) : nlohmann::ordered_json(nullptr);
    out["latency_ms"] = e.latency_ms;
    out["bytes_tx"] = e.bytes_tx;
    out["bytes_rx"] = e.bytes_rx;
    out["tokens_in"] = e.tokens_in;
    out["tokens_out"] = e.tokens_out;
    out["tokens_measured"] = e.tokens_measured;
    out["cache_read_tokens"] = e.cache_read_tokens;
    out["cache_write_tokens"] = e.cache_write_tokens;
    out["tool_calls"] = e.tool_calls;
    out["tool_call_errors"] = e.tool_call_errors;
    out["tool_call_names"] = e.tool_call_names;
    out["tool_call_error_names"] = e.tool_call_error_names;
    if (e.chat_id) out["chat_id"] = *e.chat_id;
    if (e.model) out["model"] = *e.model;
    return compact_json(out);
}

std::string to_wire_json(const ProxyEvent& event) {
    return std::visit([](const auto& e) { return to_wire_json(e); }, event);
}

// Read once from the environment and cached for the process; later changes to the variables have
// no effect.
bool debug_forwarding() {
    static const bool on = env_flag("TOVARIN_QUIB_DEBUG_LOG") || env_flag("TOVARIN_QUIB_H2_DEBUG");
    return on;
}

// Tracking runs even when forward is false, so starts and completions stay paired. A
// non-whitelisted start drops its id, which suppresses the matching completion.
void forward_event(ForwardedConnections& forwarded, LogForwarder& log, const ProxyEvent& event, bool forward) {
    if (const auto* started = std::get_if<RequestStarted>(&event)) {
        if (!started->whitelisted) {
            forwarded.ids.erase(started->conn_id);
            return;
        }
        // At kMaxForwardedConnections ids, the first id in the container's order is evicted before
        // a new one is inserted; a repeated start for an id already tracked evicts nothing.
        if (forwarded.ids.size() >= kMaxForwardedConnections && !forwarded.ids.contains(started->conn_id)) {
            forwarded.ids.erase(forwarded.ids.begin());
        }
        forwarded.ids.insert(started->conn_id);
        if (forward) push_line(log, "[QUIB] " + to_wire_json(*started));
        return;
    }
    const auto& completed = std::get<RequestCompleted>(event);
    // Each completion is forwarded at most once: its id is removed here, and a completion whose id
    // is not tracked is ignored.
    if (forwarded.ids.erase(completed.conn_id) == 0) return;
    if (forward) push_line(log, "[QUIB] " + to_wire_json(completed));
}

}  // namespace quib
