// Pricing completions: costs hand-computed from the shipped price data set
// (cache prices, fallbacks to the input price, tiers, dated and daily
// prices, unknown models), the match rules, and price files that are refused.
#include "quib/prices.h"

#include <gtest/gtest.h>

#include "support/price_cases.h"
#include "support/process.h"

namespace quib {
namespace {

const PriceTable& shipped() {
    static const PriceTable table = [] {
        auto parsed = parse_price_table(test::read_file(test::shipped_price_file()));
        EXPECT_TRUE(parsed) << parsed.error();
        return parsed ? std::move(*parsed) : PriceTable{};
    }();
    return table;
}

TEST(Prices, HandComputedCostsFromTheShippedFile) {
    for (const test::CostCase& c : test::kCostCases) {
        SCOPED_TRACE(c.name);
        std::optional<double> usd = price_usage(shipped(), c.usage);
        ASSERT_EQ(usd.has_value(), c.usd.has_value());
        if (usd) {
            EXPECT_NEAR(*usd, *c.usd, 1e-12);
        }
    }
}

TEST(Prices, MatchRulesAndMissingPrices) {
    auto table = parse_price_table(R"([{"id":"openai","models":[
        {"id":"eq","match":{"equals":"m-eq"},"prices":{"input_mtok":1}},
        {"id":"sw","match":{"starts_with":"sw-"},"prices":{"input_mtok":2}},
        {"id":"ew","match":{"ends_with":"-ew"},"prices":{"input_mtok":3}},
        {"id":"re","match":{"regex":"^r[0-9]+$"},"prices":{"input_mtok":4}},
        {"id":"and","match":{"and":[{"contains":"both"},{"or":[{"contains":"x"},{"contains":"y"}]}]},
         "prices":{"input_mtok":5}},
        {"id":"in-only","match":{"equals":"in-only"},"prices":{"input_mtok":6,"requests_kcount":1}}]}])");
    ASSERT_TRUE(table) << table.error();
    struct Case {
        std::string model;
        uint64_t out;
        std::optional<double> usd;  // for 1M fresh input tokens
    };
    const Case cases[] = {
        {"m-eq", 0, 1}, {"m-eq-2", 0, std::nullopt}, {"sw-1", 0, 2},  {"a-ew", 0, 3},
        {"r12", 0, 4},  {"r12a", 0, std::nullopt},   {"both-y", 0, 5}, {"both", 0, std::nullopt},
        // output tokens of a model without an output price leave the line unpriced, never at 0
        {"in-only", 0, 6}, {"in-only", 1, std::nullopt},
        // a name past the bound is never matched, not even by a rule it would pass
        {"sw-" + std::string(kMaxPricedModelBytes, 'x'), 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        auto usd = price_usage(*table, {"openai", c.model, test::kDec1, 1000000, 0, 0, c.out});
        ASSERT_EQ(usd.has_value(), c.usd.has_value());
        if (usd) {
            EXPECT_DOUBLE_EQ(*usd, *c.usd);
        }
    }
}

// Daily prices in other spellings of the time: an offset moves the interval
// to UTC, fractions of a second are read past.
TEST(Prices, DailyIntervalsInUtc) {
    auto table = parse_price_table(R"([{"id":"openai","models":[{"id":"m","match":{"equals":"m"},"prices":[
        {"prices":{"input_mtok":1}},
        {"constraint":{"start_time":"09:00:00.250+08:00","end_time":"03:00-02:00"},"prices":{"input_mtok":2}}]}]}])");
    ASSERT_TRUE(table) << table.error();
    struct Case {
        uint64_t hour_utc;
        double usd;
    };
    // 01:00 to 05:00 UTC is the second price.
    for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{4, 2}, Case{5, 1}, Case{23, 1}}) {
        SCOPED_TRACE(c.hour_utc);
        EXPECT_EQ(price_usage(*table, {"openai", "m", test::kSep1 + c.hour_utc * test::kHourMs, 1000000, 0, 0, 0}), c.usd);
    }
}

TEST(Prices, RefusedFilesSayWhy) {
    struct Case {
        const char* name;
        std::string file;
        std::string error;
    };
    auto provider = [](std::string model) { return R"([{"id":"p","models":[)" + model + "]}]"; };
    auto nested = [](size_t depth) {
        std::string rule = R"({"equals":"x"})";
        for (size_t i = 0; i < depth; ++i) rule = R"({"or":[)" + rule + "]}";
        return rule;
    };
    const Case cases[] = {
        {"not JSON", "[{", "not JSON"},
        {"not a list", R"({"id":"p"})", "not a list of providers"},
        {"provider without models", R"([{"id":"p"}])", "provider p: no model list"},
        {"bad regex", provider(R"({"id":"m","match":{"regex":"(["},"prices":{"input_mtok":1}})"), "model m: bad regex"},
        {"unknown rule", provider(R"({"id":"m","match":{"like":"x"},"prices":{"input_mtok":1}})"),
         "unknown match rule \"like\""},
        {"negative price", provider(R"({"id":"m","match":{"equals":"x"},"prices":{"input_mtok":-1}})"), "input_mtok"},
        {"tiers out of order",
         provider(R"({"id":"m","match":{"equals":"x"},"prices":{"input_mtok":{"base":1,"tiers":[)"
                  R"({"start":9,"price":2},{"start":5,"price":3}]}}})"),
         "tiers must ascend"},
        {"bad date", provider(R"({"id":"m","match":{"equals":"x"},"prices":[{"constraint":{"start_date":"2026-02-30"},)"
                              R"("prices":{"input_mtok":1}}]})"),
         "start_date"},
        {"nested too deep", provider(R"({"id":"m","match":)" + nested(kMaxPriceMatchDepth + 1) +
                                     R"(,"prices":{"input_mtok":1}})"),
         "nested too deep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = parse_price_table(c.file);
        ASSERT_FALSE(table);
        EXPECT_NE(table.error().text.find(c.error), std::string::npos) << table.error();
    }
}

}  // namespace
}  // namespace quib
