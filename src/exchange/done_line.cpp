/*
 * Builds and writes the DONE debug line of a finished metered exchange. The line is a series of
 * key=value fields taken from the outcome, the metered token counts and the whitelist decision,
 * with the path redacted and byte counts taken from reported_tx and reported_rx.
 */
#include "exchange/finished.h"
#include "exchange/log_format.h"
#include "quib/log.h"

namespace quib {

std::string done_line(const ExchangeOutcome& outcome, const MeteredTokens& tokens, bool whitelisted,
                      uint64_t latency_ms) {
    std::optional<uint64_t> status;
    // The status is copied into an optional<uint64_t> before it is formatted.
    if (outcome.status) status = *outcome.status;
    std::string line = "conn " + std::to_string(outcome.conn_id) + " DONE";
    line += " method=" + debug_optional(outcome.method);
    line += " path=" + debug_optional(redact_optional_path(outcome.path));
    line += " status=" + debug_optional(status);
    line += " model=" + debug_optional(tokens.model);
    line += " tokens_in=" + std::to_string(tokens.tokens_in);
    // fresh, cache_read and cache_write follow tokens_in in parentheses as its breakdown.
    line += " (fresh=" + std::to_string(tokens.fresh);
    line += " cache_read=" + std::to_string(tokens.cache_read_tokens);
    line += " cache_write=" + std::to_string(tokens.cache_write_tokens) + ")";
    line += " tokens_out=" + std::to_string(tokens.tokens_out);
    line += std::string(" measured=") + (tokens.measured ? "true" : "false");
    line += std::string(" whitelisted=") + (whitelisted ? "true" : "false");
    line += " tool_calls=" + std::to_string(outcome.usage.tool_calls);
    line += " tools=" + debug_list(outcome.usage.tools);
    line += " bytes_tx=" + std::to_string(reported_tx(outcome));
    line += " bytes_rx=" + std::to_string(reported_rx(outcome));
    line += " latency_ms=" + std::to_string(latency_ms);
    return line;
}

void write_done_line(const ProxyState&, FinishedExchange& exchange) {
    // Unmetered exchanges get no line, because the token counts and the decision live in
    // `metered`.
    if (!exchange.metered) return;
    debug_log([&] {
        return conn_prefix(exchange.outcome.conn_id) + done_line(exchange.outcome, exchange.metered->tokens,
                                                                  exchange.metered->decision.whitelisted,
                                                                  exchange.latency_ms);
    });
}

}  // namespace quib
