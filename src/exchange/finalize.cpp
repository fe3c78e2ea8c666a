#include "exchange/finalize.h"

#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "claude/chat_cache.h"
#include "exchange/log_format.h"
#include "exchange/meter.h"
#include "quib/clock.h"
#include "quib/log.h"
#include "quib/tool_errors.h"
#include "quib/whitelist.h"

namespace quib {
namespace {

void append_traffic_log(TrafficLog& log, const std::string& line) {
    std::lock_guard lock(log.mutex);
    // One write per line so that concurrent appenders never interleave;
    // a failed write is dropped and the next exchange tries again.
    (void)::write(log.fd, line.data(), line.size());
}

}  // namespace

std::string traffic_log_line(const ExchangeOutcome& outcome, uint64_t ts_ms, uint64_t latency_ms) {
    nlohmann::ordered_json line;
    line["ts"] = ts_ms;
    line["host"] = outcome.host;
    line["method"] = outcome.method ? nlohmann::ordered_json(*outcome.method) : nlohmann::ordered_json(nullptr);
    line["path"] = outcome.path ? nlohmann::ordered_json(redact_path(*outcome.path)) : nlohmann::ordered_json(nullptr);
    line["status"] = outcome.status ? nlohmann::ordered_json(*outcome.status) : nlohmann::ordered_json(nullptr);
    line["tx"] = outcome.bytes_tx;
    line["rx"] = outcome.bytes_rx;
    line["ms"] = latency_ms;
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string done_line(const ExchangeOutcome& outcome, const MeteredTokens& tokens, bool whitelisted,
                      uint64_t latency_ms) {
    std::optional<uint64_t> status;
    if (outcome.status) status = *outcome.status;
    std::string line = "conn " + std::to_string(outcome.conn_id) + " DONE";
    line += " method=" + debug_optional(outcome.method);
    line += " path=" + debug_optional(redact_optional_path(outcome.path));
    line += " status=" + debug_optional(status);
    line += " model=" + debug_optional(tokens.model);
    line += " tokens_in=" + std::to_string(tokens.tokens_in);
    line += " (fresh=" + std::to_string(tokens.fresh);
    line += " cache_read=" + std::to_string(tokens.cache_read_tokens);
    line += " cache_write=" + std::to_string(tokens.cache_write_tokens) + ")";
    line += " tokens_out=" + std::to_string(tokens.tokens_out);
    line += std::string(" measured=") + (tokens.measured ? "true" : "false");
    line += std::string(" whitelisted=") + (whitelisted ? "true" : "false");
    line += " tool_calls=" + std::to_string(outcome.usage.tool_calls);
    line += " tools=" + debug_list(outcome.usage.tools);
    line += " bytes_tx=" + std::to_string(outcome.bytes_tx);
    line += " bytes_rx=" + std::to_string(outcome.bytes_rx);
    line += " latency_ms=" + std::to_string(latency_ms);
    return line;
}

void finalize_exchange(const ProxyState& state, ExchangeOutcome outcome) {
    uint64_t finished_ms = now_ms();
    uint64_t latency_ms = finished_ms >= outcome.start_ms ? finished_ms - outcome.start_ms : 0;

    if (state.traffic_log && state.traffic_log->fd >= 0) {
        append_traffic_log(*state.traffic_log, traffic_log_line(outcome, now_ms(), latency_ms));
    }

    if (!outcome.provider) return;

    WhitelistDecision decision =
        decide_metering(state.whitelist, outcome.host, outcome.path ? std::string_view(*outcome.path) : "/");
    std::optional<std::string_view> request_model, method, path;
    if (outcome.request_model) request_model = *outcome.request_model;
    if (outcome.method) method = *outcome.method;
    if (outcome.path) path = *outcome.path;
    MeteredTokens tokens = meter_exchange(outcome.usage, decision, request_model, method, path, outcome.request_body,
                                          outcome.response_chars, outcome.conn_id, outcome.host, now_ms(),
                                          process_chat_cache());
    std::vector<std::string> error_names = tool_call_errors(*outcome.provider, outcome.request_body);

    if (debug_enabled()) debug_log(done_line(outcome, tokens, decision.whitelisted, latency_ms));

    if (!state.event_sender) return;
    state.event_sender->try_send(RequestStarted{
        .conn_id = outcome.conn_id,
        .ts_ms = outcome.start_ms,
        .host = outcome.host,
        .path = "",
        .method = "",
        .whitelisted = decision.whitelisted,
        .inject_headers = false,
    });
    uint64_t tool_call_error_count = error_names.size();
    state.event_sender->try_send(RequestCompleted{
        .conn_id = outcome.conn_id,
        .ts_ms = now_ms(),
        .status = outcome.status,
        .latency_ms = latency_ms,
        .bytes_tx = outcome.bytes_tx,
        .bytes_rx = outcome.bytes_rx,
        .tokens_in = tokens.tokens_in,
        .tokens_out = tokens.tokens_out,
        .tokens_measured = tokens.measured,
        .cache_read_tokens = tokens.cache_read_tokens,
        .cache_write_tokens = tokens.cache_write_tokens,
        .tool_calls = outcome.usage.tool_calls,
        .tool_call_errors = tool_call_error_count,
        .tool_call_names = std::move(outcome.usage.tools),
        .tool_call_error_names = std::move(error_names),
        .chat_id = std::nullopt,
        .model = std::move(tokens.model),
    });
}

}  // namespace quib
