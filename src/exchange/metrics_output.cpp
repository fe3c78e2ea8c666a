#include "exchange/finished.h"
#include "quib/metrics.h"

namespace quib {

void count_in_metrics(const ProxyState&, FinishedExchange& exchange) {
    Metrics& metrics = process_metrics();
    const ExchangeOutcome& outcome = exchange.outcome;
    // Relayed bytes are counted by the pumps as they read (TLS bytes, the
    // unit blind tunnels count in), not per exchange.
    count_exchange(metrics, outcome.provider, outcome.status, exchange.latency_ms, 0, 0);
    if (!exchange.metered) return;
    const MeteredTokens& tokens = exchange.metered->tokens;
    std::optional<std::string_view> model;
    if (tokens.model) model = *tokens.model;
    count_tokens(metrics, exchange.metered->provider, model,
                 TokenFigures{.fresh = tokens.fresh,
                              .cache_read = tokens.cache_read_tokens,
                              .cache_write = tokens.cache_write_tokens,
                              .output = tokens.tokens_out,
                              .measured = tokens.measured});
}

}  // namespace quib
