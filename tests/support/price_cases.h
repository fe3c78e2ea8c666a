#pragma once
// Costs hand-computed from the shipped price data set, shared by the tests
// of the pricing, the usage report and the metrics endpoint.
#include <cstdint>
#include <optional>
#include <string>

#include "quib/prices.h"

namespace quib::test {

// The price data set shipped in data/prices.
inline std::string shipped_price_file() { return std::string(QUIB_TEST_SOURCE_DIR) + "/../data/prices/data_slim.json"; }

// 2026-12-01 10:00 UTC.
inline constexpr uint64_t kDec1 = 1796119200000;
// 2026-09-01 00:00 UTC, when claude-sonnet-5's second price starts.
inline constexpr uint64_t kSep1 = 1788220800000;
inline constexpr uint64_t kHourMs = 3600000;

struct CostCase {
    const char* name;
    PricedUsage usage;
    std::optional<double> usd;
};

// Prices per million tokens from the shipped file; each sum is
// tokens x price for fresh input, cache read, cache write and output.
inline const CostCase kCostCases[] = {
    // input 1, cache read 0.1, cache write 1.25, output 5
    {"anthropic with cache reads and writes", {"anthropic", "claude-haiku-4-5-20251001", kDec1, 1000, 20000, 4000, 500},
     (1000 * 1 + 20000 * 0.1 + 4000 * 1.25 + 500 * 5) / 1e6},
    // input 2.5, cache read 1.25, no cache-write price: writes at the input price, output 10
    {"openai, cache writes at the input price", {"openai", "gpt-4o-2024-08-06", kDec1, 2000, 8000, 1000, 300},
     (2000 * 2.5 + 8000 * 1.25 + 1000 * 2.5 + 300 * 10) / 1e6},
    // the ledger's "gemini" is the data set's "google": input 0.3, cache read 0.03, output 2.5
    {"gemini", {"gemini", "gemini-2.5-flash", kDec1, 10000, 40000, 2000, 1000},
     (10000 * 0.3 + 40000 * 0.03 + 2000 * 0.3 + 1000 * 2.5) / 1e6},
    // tier from 200000 input tokens: base 3/0.3/3.75/15, above 6/0.6/7.5/22.5 for all tokens
    {"tiered, prompt at the tier start", {"anthropic", "claude-sonnet-4-5", kDec1, 100000, 90000, 10000, 1000},
     (100000 * 3 + 90000 * 0.3 + 10000 * 3.75 + 1000 * 15) / 1e6},
    {"tiered, prompt past the tier start", {"anthropic", "claude-sonnet-4-5", kDec1, 100001, 90000, 10000, 1000},
     (100001 * 6 + 90000 * 0.6 + 10000 * 7.5 + 1000 * 22.5) / 1e6},
    // 2/10 until 2026-09-01, then 3/15
    {"dated, the last moment before", {"anthropic", "claude-sonnet-5", kSep1 - 1, 1000, 0, 0, 1000},
     (1000 * 2 + 1000 * 10) / 1e6},
    {"dated, from its date", {"anthropic", "claude-sonnet-5", kSep1, 1000, 0, 0, 1000}, (1000 * 3 + 1000 * 15) / 1e6},
    // 0.27 from 00:30 to 16:30 UTC, 0.135 otherwise
    {"daily, inside the interval", {"deepseek", "deepseek-chat", kSep1 + kHourMs, 1000000, 0, 0, 0}, 0.27},
    {"daily, outside the interval", {"deepseek", "deepseek-chat", kSep1 + 20 * kHourMs, 1000000, 0, 0, 0}, 0.135},
    // google falls back to anthropic's models for a name it lacks
    {"fallback provider", {"gemini", "claude-haiku-4-5", kDec1, 1000000, 0, 0, 0}, 1.0},
    {"no tokens", {"openai", "gpt-4o", kDec1, 0, 0, 0, 0}, 0.0},
    {"unknown model", {"anthropic", "no-such-model", kDec1, 10, 0, 0, 10}, std::nullopt},
    {"unknown provider", {"nobody", "gpt-4o", kDec1, 10, 0, 0, 10}, std::nullopt},
    {"empty model", {"openai", "", kDec1, 10, 0, 0, 10}, std::nullopt},
};


}  // namespace quib::test
