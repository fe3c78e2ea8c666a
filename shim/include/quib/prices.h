#pragma once
// Prices of LLM completions in US dollars, from a price file in the format of
// the public genai-prices data set: per provider, models with match rules
// over the model name and prices per million tokens, possibly tiered by the
// prompt size and possibly dated. Parsing is bytes in, table out; pricing is
// a pure function of the table and one completion's figures.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "quib/result.h"

namespace quib {

// Price files larger than this are refused.
inline constexpr size_t kMaxPriceFileBytes = 64 * 1024 * 1024;
// Longer model names are never priced: real ones are far shorter, and the
// match rules' regular expressions are only run on short text.
inline constexpr size_t kMaxPricedModelBytes = 256;
// Match rules nest at most this deep ("or" inside "and" ...); deeper is a parse error.
inline constexpr size_t kMaxPriceMatchDepth = 32;

// A price per million tokens: `base` until the prompt's input tokens pass
// the start of a tier, then that tier's price for all tokens of the kind.
struct TieredPrice {
    struct Tier {
        uint64_t start = 0;
        double price = 0;
    };
    double base = 0;
    std::vector<Tier> tiers;  // ascending by start
};

struct ModelPrice {
    std::optional<TieredPrice> input;
    std::optional<TieredPrice> cache_read;
    std::optional<TieredPrice> cache_write;
    std::optional<TieredPrice> output;
};

// When a dated or daily price applies.
struct PriceConstraint {
    enum class Kind { Always, FromDate, TimeOfDay };
    Kind kind = Kind::Always;
    uint64_t from_ms = 0;          // FromDate: midnight UTC of the start date
    uint32_t day_start_s = 0;      // TimeOfDay: seconds after midnight UTC, start inclusive
    uint32_t day_end_s = 0;        // TimeOfDay: end exclusive; may wrap past midnight
};

struct ConditionalPrice {
    PriceConstraint constraint;
    ModelPrice prices;
};

struct ModelMatch {
    enum class Kind { Equals, StartsWith, EndsWith, Contains, Regex, Or, And };
    Kind kind = Kind::Equals;
    std::string text;
    std::shared_ptr<const std::regex> regex;  // Regex: compiled once when the file is read
    std::vector<ModelMatch> clauses;          // Or, And
};

struct PricedModel {
    std::string id;
    ModelMatch match;
    // Tried last to first; the first whose constraint holds applies, else the first.
    std::vector<ConditionalPrice> prices;
};

struct PriceProvider {
    std::string id;
    std::vector<PricedModel> models;
    // Providers whose models are tried when none of this one's match.
    std::vector<std::string> fallbacks;
};

struct PriceTable {
    std::vector<PriceProvider> providers;
};

// The whole file as a table; the error names what is wrong and where.
Result<PriceTable> parse_price_table(std::string_view bytes);

// One completion as the ledger records it.
struct PricedUsage {
    // The provider's key as the ledger shows it ("anthropic", "openai", "gemini").
    std::string_view provider = {};
    std::string_view model = {};
    uint64_t ts_ms = 0;
    uint64_t fresh_in = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
    uint64_t tokens_out = 0;
};

// The data set's provider id for a provider key ("gemini" is "google").
std::string_view price_provider_id(std::string_view provider_key);

// The model the completion is priced as, when the provider and a model match
// (names longer than kMaxPricedModelBytes match none).
const PricedModel* find_priced_model(const PriceTable& table, std::string_view provider_key, std::string_view model);

// The cost in US dollars: fresh input at the input price, cache reads and
// writes at their prices (the input price where the model has none), output
// at the output price, each at the price in force at `ts_ms` and in the tier
// of the prompt's input tokens. Nothing for an unknown provider or model, or
// when tokens of a kind have no price at all.
std::optional<double> price_usage(const PriceTable& table, const PricedUsage& usage);

}  // namespace quib
