#pragma once
// The finished-exchange record every finaliser output is fed, and the
// outputs themselves. A new output is one function in a file of its own and
// one entry in the list in finalize.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/proxy_state.h"
#include "exchange/finalize.h"
#include "exchange/meter.h"
#include "quib/whitelist.h"

namespace quib {

// What metering made of an exchange on a tunnel with a provider.
struct MeteredExchange {
    Provider provider;
    WhitelistDecision decision;
    MeteredTokens tokens;
    std::vector<std::string> tool_call_error_names;
};

struct FinishedExchange {
    ExchangeOutcome& outcome;
    // Wall-clock ms since the epoch at which the exchange was finalised, read
    // once: every output stamps the exchange with this same time.
    uint64_t finished_ms = 0;
    uint64_t latency_ms = 0;
    // The provider as outputs show it: the provider's key ("anthropic",
    // "openai", "gemini"), or "none" for a tunnel without one.
    std::string_view provider_key;
    // Present exactly when the tunnel has a provider.
    std::optional<MeteredExchange> metered;
};

using ExchangeOutput = void (*)(const ProxyState& state, FinishedExchange& exchange);

// The outputs, in the order the finaliser calls them. The reporter output
// comes last: it moves the tool-call names into its event.
void write_traffic_log(const ProxyState& state, FinishedExchange& exchange);
void write_done_line(const ProxyState& state, FinishedExchange& exchange);
void count_in_metrics(const ProxyState& state, FinishedExchange& exchange);
void write_usage_ledger(const ProxyState& state, FinishedExchange& exchange);
void send_reporter_events(const ProxyState& state, FinishedExchange& exchange);

}  // namespace quib
