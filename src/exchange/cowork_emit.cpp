/*
 * Turns one cowork Delta into a synthetic ExchangeOutcome carrying the tunnel's identity, writes a
 * debug line about it, and hands it to finish_exchange.
 */
#include "exchange/cowork_emit.h"

#include "exchange/finaliser.h"
#include "exchange/log_format.h"
#include "quib/clock.h"
#include "quib/log.h"

namespace quib {
namespace {

// Adds with clamping instead of wrapping: a = UINT64_MAX - 1 and b = 5 give UINT64_MAX, which then
// stays there whatever c is.
uint64_t saturating_sum(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t ab = a > UINT64_MAX - b ? UINT64_MAX : a + b;
    return ab > UINT64_MAX - c ? UINT64_MAX : ab + c;
}

}  // namespace

std::string delta_text(const Delta& delta) {
    return "Delta { session: " + debug_quoted(delta.session) +
           ", model: " + debug_optional(delta.model) +
           ", input: " + std::to_string(delta.input) + ", output: " + std::to_string(delta.output) +
           ", cache_read: " + std::to_string(delta.cache_read) + ", cache_write: " + std::to_string(delta.cache_write) +
           " }";
}

ExchangeOutcome cowork_outcome(const ConnectionIdentity& tunnel, const Delta& delta, std::optional<std::string_view> method,
                               std::optional<std::string_view> path, uint64_t now_ms) {
    ExchangeOutcome outcome;
    outcome.conn_id = tunnel.conn_id;
    outcome.provider = tunnel.provider;
    outcome.host = tunnel.host;
    outcome.start_ms = now_ms;
    if (method) outcome.method = std::string(*method);
    if (path) outcome.path = std::string(*path);
    // tokens_in includes both cached parts, which are also reported on their own fields.
    outcome.usage.tokens_in = saturating_sum(delta.input, delta.cache_read, delta.cache_write);
    outcome.usage.tokens_out = delta.output;
    outcome.usage.cache_read_tokens = delta.cache_read;
    outcome.usage.cache_write_tokens = delta.cache_write;
    outcome.usage.model = delta.model;
    return outcome;
}

void log_cowork_spend(const ConnectionIdentity& tunnel, const Delta& delta) {
    debug_log([&] {
        return conn_prefix(tunnel.conn_id) + "conn " + std::to_string(tunnel.conn_id) + " cowork session " +
               delta.session + " spent " + delta_text(delta);
    });
}

void emit_cowork_exchange(const ProxyState& state, const ConnectionIdentity& tunnel, const Delta& delta,
                          std::optional<std::string_view> method, std::optional<std::string_view> path) {
    log_cowork_spend(tunnel, delta);
    // The start time is the moment of emission, and the complete and capture parts are empty.
    finish_exchange(state, FinishJob{.outcome = cowork_outcome(tunnel, delta, method, path, now_ms()), .complete = {}, .capture = {}});
}

}  // namespace quib
