#pragma once
// Final token numbers of one finished exchange on a metered tunnel: the
// provider's own counts when the response reported usage, otherwise an
// estimate from character counts when the matched whitelist rule asks for
// one, otherwise nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/chat_cache.h"
#include "quib/usage.h"
#include "quib/whitelist.h"

namespace quib {

struct MeteredTokens {
    uint64_t tokens_in = 0;
    uint64_t tokens_out = 0;
    uint64_t cache_read_tokens = 0;
    uint64_t cache_write_tokens = 0;
    // tokens_in minus both cache counts, never below 0.
    uint64_t fresh = 0;
    // The response reported usage; an estimate never sets this.
    bool measured = false;
    // The response's model, else the request's.
    std::optional<std::string> model;
};

// `request_body` is the request body as the record holds it, decoded
// (decoded_request_body); `response_chars` the response body bytes the relay passed to the
// scanner. Estimation splits the prompt with `cache` at `now_ms`. Logs the
// debug line "conn {id} unmeasured ..." for a whitelisted exchange with a
// known model that is left at 0 tokens.
MeteredTokens meter_exchange(const UsageResult& usage, const WhitelistDecision& decision,
                             std::optional<std::string_view> request_model, std::optional<std::string_view> method,
                             std::optional<std::string_view> path, std::string_view request_body,
                             uint64_t response_chars, uint64_t conn_id, std::string_view host, uint64_t now_ms,
                             ChatCache& cache);

}  // namespace quib
