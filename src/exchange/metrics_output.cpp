#include "exchange/finished.h"
#include "quib/metrics.h"
#include "quib/prices.h"

namespace quib {

void count_in_metrics(const ProxyState& state, FinishedExchange& exchange) {
    Metrics& metrics = process_metrics();
    const ExchangeOutcome& outcome = exchange.outcome;
    // Relayed bytes are counted by the pumps as they read (TLS bytes, the
    // unit blind tunnels count in), not per exchange.
    count_exchange(metrics, outcome.provider, outcome.status, exchange.latency_ms, 0, 0);
    if (!exchange.metered) return;
    const MeteredTokens& tokens = exchange.metered->tokens;
    std::optional<std::string_view> model;
    if (tokens.model) model = *tokens.model;
    bool answered = outcome.status && *outcome.status >= 200 && *outcome.status < 300;
    TokenFigures figures{.fresh = tokens.fresh,
                         .cache_read = tokens.cache_read_tokens,
                         .cache_write = tokens.cache_write_tokens,
                         .output = tokens.tokens_out,
                         .measured = tokens.measured,
                         // Only a completion the provider answered with success
                         // claims a label for its model (the response's, else the
                         // request's); rejected requests with made-up names do not.
                         .claims_label = answered,
                         .cost_usd = std::nullopt};
    bool has_tokens = figures.fresh != 0 || figures.cache_read != 0 || figures.cache_write != 0 || figures.output != 0;
    // Priced like the ledger line the usage report reads: same provider,
    // model and token figures.
    if (state.prices && model && has_tokens) {
        figures.cost_usd = price_usage(*state.prices, PricedUsage{.provider = exchange.provider_key,
                                                                  .model = *model,
                                                                  .ts_ms = exchange.finished_ms,
                                                                  .fresh_in = tokens.fresh,
                                                                  .cache_read = tokens.cache_read_tokens,
                                                                  .cache_write = tokens.cache_write_tokens,
                                                                  .tokens_out = tokens.tokens_out});
    }
    count_tokens(metrics, exchange.metered->provider, model, figures);
}

}  // namespace quib
