#pragma once
// One unit of cowork spend: token growth of a code session that ran on the
// provider's side, reported by the relay as a synthetic measured exchange.
#include <cstdint>
#include <optional>
#include <string>

#include "quib/token_counts.h"

namespace quib {

// The token counts of a session or a message are TokenCounts with the
// uncached input as `input`.

struct Delta {
    std::string session;
    std::optional<std::string> model;
    uint64_t input = 0;  // uncached input tokens
    uint64_t output = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
    bool operator==(const Delta&) const = default;
};

}  // namespace quib
