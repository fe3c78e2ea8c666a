#pragma once
// Cowork spend reported like any other metered call: each Delta becomes a
// synthetic measured exchange on the tunnel that carried it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/cowork_delta.h"
#include "exchange/proxy_state.h"
#include "exchange/finalize.h"
#include "exchange/connection.h"
#include "quib/provider.h"

namespace quib {

// Cowork spend a reader found in a response while it streams, with the
// request that response answers.
struct CoworkSpend {
    Delta delta;
    std::optional<std::string> method;
    std::optional<std::string> path;
};

// Delta { session: "…", model: Some("…") or None, input: N, output: N, cache_read: N, cache_write: N }
std::string delta_text(const Delta& delta);

// The exchange of one delta: started at `now_ms` (latency 0), no status, no
// bytes, no request body; measured usage with tokens_in = input + cache_read
// + cache_write and tokens_out = output.
ExchangeOutcome cowork_outcome(const ConnectionIdentity& tunnel, const Delta& delta, std::optional<std::string_view> method,
                               std::optional<std::string_view> path, uint64_t now_ms);

// The debug line of one spend.
void log_cowork_spend(const ConnectionIdentity& tunnel, const Delta& delta);

// Writes the debug line and hands the exchange to the finaliser queue.
void emit_cowork_exchange(const ProxyState& state, const ConnectionIdentity& tunnel, const Delta& delta,
                          std::optional<std::string_view> method, std::optional<std::string_view> path);

}  // namespace quib
