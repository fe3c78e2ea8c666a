#include "exchange/finalize.h"

#include <array>

#include "exchange/chat_cache.h"
#include "exchange/finished.h"
#include "exchange/meter.h"
#include "quib/clock.h"
#include "quib/tool_errors.h"
#include "quib/whitelist.h"

namespace quib {
namespace {

// The traffic log sees every exchange, before anything is metered; the
// others are fed the record with metering (present on provider tunnels).
constexpr std::array<ExchangeOutput, 1> kBeforeMetering = {write_traffic_log};
constexpr std::array<ExchangeOutput, 4> kAfterMetering = {
    write_done_line, count_in_metrics, write_usage_ledger, send_reporter_events,
};

MeteredExchange meter(const ProxyState& state, Provider provider, const ExchangeOutcome& outcome,
                      uint64_t finished_ms) {
    WhitelistDecision decision =
        decide_metering(state.whitelist, outcome.host, outcome.path ? std::string_view(*outcome.path) : "/");
    std::optional<std::string_view> request_model, method, path;
    if (outcome.request_model) request_model = *outcome.request_model;
    if (outcome.method) method = *outcome.method;
    if (outcome.path) path = *outcome.path;
    // A response on a metered WebSocket is a completion the client asked for
    // over the socket (whose upgrade was a GET): the estimation rule's
    // completion paths read it as the completion it is.
    if (outcome.transport == Transport::WebSocket) method = "POST";
    MeteredTokens tokens = meter_exchange(outcome.usage, decision, request_model, method, path, outcome.request_body,
                                          outcome.response_chars, outcome.conn_id, outcome.host, finished_ms,
                                          process_chat_cache());
    return MeteredExchange{
        .provider = provider,
        .decision = decision,
        .tokens = std::move(tokens),
        .tool_call_error_names = tool_call_errors(provider, outcome.request_body),
    };
}

}  // namespace

void finalize_exchange(const ProxyState& state, ExchangeOutcome outcome) {
    uint64_t finished_ms = outcome.end_ms != 0 ? outcome.end_ms : now_ms();
    FinishedExchange exchange{
        .outcome = outcome,
        .finished_ms = finished_ms,
        .latency_ms = finished_ms >= outcome.start_ms ? finished_ms - outcome.start_ms : 0,
        .provider_key = outcome.provider ? provider_info(*outcome.provider).key : "none",
        .metered = std::nullopt,
    };
    for (ExchangeOutput output : kBeforeMetering) output(state, exchange);
    if (outcome.provider) exchange.metered = meter(state, *outcome.provider, outcome, finished_ms);
    for (ExchangeOutput output : kAfterMetering) output(state, exchange);
}

}  // namespace quib
