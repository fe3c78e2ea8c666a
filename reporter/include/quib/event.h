/*
 * Two records a proxied exchange produces, a start and a completion, matched by conn_id and sent
 * to the reporter thread as one variant.
 */
#pragma once
// Events that flow from the proxy to the reporter thread.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quib {

struct RequestStarted {
    uint64_t conn_id = 0;
    uint64_t ts_ms = 0;
    std::string host;
    std::string path;
    std::string method;
    bool whitelisted = false;
    bool inject_headers = false;
};

struct RequestCompleted {
    uint64_t conn_id = 0;
    uint64_t ts_ms = 0;
    // Absent status goes on the wire as null.
    std::optional<uint16_t> status;
    uint64_t latency_ms = 0;
    uint64_t bytes_tx = 0;
    uint64_t bytes_rx = 0;
    uint64_t tokens_in = 0;
    uint64_t tokens_out = 0;
    bool tokens_measured = false;
    uint64_t cache_read_tokens = 0;
    uint64_t cache_write_tokens = 0;
    uint64_t tool_calls = 0;
    uint64_t tool_call_errors = 0;
    std::vector<std::string> tool_call_names;
    std::vector<std::string> tool_call_error_names;
    std::optional<std::string> chat_id;
    // Usage records and metric points need a non-empty model plus some input or output tokens;
    // absent chat_id and model are left off the wire.
    std::optional<std::string> model;
};

using ProxyEvent = std::variant<RequestStarted, RequestCompleted>;

}  // namespace quib
