/*
 * Opens the usage ledger file and renders one JSON line per metered exchange. write_usage_ledger
 * appends the line only for exchanges that carry metering and a measured or non-zero token count.
 */
#include "exchange/usage_ledger.h"

#include <nlohmann/json.hpp>

#include "exchange/conversation.h"
#include "exchange/append_file.h"
#include "exchange/finished.h"
#include "exchange/log_format.h"
#include "quib/log.h"

namespace quib {

std::unique_ptr<AppendFile> open_usage_ledger(const std::string& path) {
    auto ledger = AppendFile::open(path, "usage ledger", 0600);
    if (!ledger) {
        // A failure is logged once, and the null return means write_usage_ledger skips every
        // exchange.
        log_line("WARN: cannot open usage ledger " + path + ": " + ledger.error().text + "; no ledger is written");
        return nullptr;
    }
    log_line("usage ledger at " + path);
    return std::move(*ledger);
}

std::string usage_ledger_line(const FinishedExchange& exchange) {
    using Json = nlohmann::ordered_json;
    const ExchangeOutcome& outcome = exchange.outcome;
    // Dereferenced without a check, so callers must pass an exchange with metering;
    // write_usage_ledger checks this before calling.
    const MeteredExchange& metered = *exchange.metered;
    const MeteredTokens& tokens = metered.tokens;
    auto optional_text = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };

    // ordered_json keeps keys in insertion order, so each line's keys appear in the order written
    // below.
    Json line;
    line["ts"] = exchange.finished_ms;
    line["conn_id"] = outcome.conn_id;
    line["host"] = outcome.host;
    line["provider"] = exchange.provider_key;
    // "model" and "chat_id" are left out when unknown, while the other optional fields below are
    // written as null.
    if (tokens.model) line["model"] = *tokens.model;
    if (outcome.path) {
        if (auto chat_id = chat_id_from_path(*outcome.path)) line["chat_id"] = *chat_id;
    }
    line["method"] = optional_text(outcome.method);
    line["path"] = optional_text(redact_optional_path(outcome.path));
    line["status"] = outcome.status ? Json(*outcome.status) : Json(nullptr);
    line["latency_ms"] = exchange.latency_ms;
    line["tokens_in"] = tokens.tokens_in;
    line["fresh_in"] = tokens.fresh;
    line["cache_read_tokens"] = tokens.cache_read_tokens;
    line["cache_write_tokens"] = tokens.cache_write_tokens;
    line["tokens_out"] = tokens.tokens_out;
    line["measured"] = tokens.measured;
    line["whitelisted"] = metered.decision.whitelisted;
    line["tool_calls"] = outcome.usage.tool_calls;
    // Records only the count of failing tool calls, not their names.
    line["tool_call_errors"] = metered.tool_call_error_names.size();
    line["tool_call_names"] = outcome.usage.tools;
    // The dump is compact, and the replace handler substitutes invalid UTF-8 instead of throwing.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void write_usage_ledger(const ProxyState& state, FinishedExchange& exchange) {
    if (!state.usage_ledger || !exchange.metered) return;
    const MeteredTokens& tokens = exchange.metered->tokens;
    // A completion is metered when the provider reported usage or an
    // estimate gave it tokens; other requests on the tunnel leave no line.
    if (!tokens.measured && tokens.tokens_in == 0 && tokens.tokens_out == 0) return;
    state.usage_ledger->append(usage_ledger_line(exchange));
}

}  // namespace quib
