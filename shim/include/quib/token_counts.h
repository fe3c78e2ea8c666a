#pragma once
// The four token counts the metering deals in, as one plain record.
#include <cstdint>

namespace quib {

// Input, output, cache-read and cache-write tokens of a message, a session or
// an exchange. Whether `input` includes the cache tokens is the holder's to
// say.
struct TokenCounts {
    uint64_t input = 0;
    uint64_t output = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
    bool operator==(const TokenCounts&) const = default;
};

}  // namespace quib
