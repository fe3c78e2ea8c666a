// The usage report over small ledgers: groups, totals, the since filter,
// malformed lines, costs, the whitelisted row, and the table and JSON forms.
#include "app/usage_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/price_cases.h"
#include "support/process.h"

namespace quib {
namespace {

// 2026-12-01 and 2026-12-02, 10:00 UTC.
constexpr uint64_t kDay1 = 1796119200000;
// Exactly one day after kDay1, at the same hour.
constexpr uint64_t kDay2 = kDay1 + 86400000;

// Builds a ledger line with nlohmann::json, so numbers are real JSON numbers. Model and chat_id
// are left out when empty, which produces lines with no chat for the "(none)" group. The line
// never carries a whitelisted key.
std::string line(uint64_t ts, std::string_view model, std::string_view chat, uint64_t fresh, uint64_t read,
                 uint64_t write, uint64_t out, bool measured) {
    nlohmann::json j{{"ts", ts},           {"conn_id", 1},      {"host", "api.anthropic.com"},
                     {"provider", "anthropic"}, {"fresh_in", fresh}, {"cache_read_tokens", read},
                     {"cache_write_tokens", write}, {"tokens_out", out}, {"measured", measured}};
    if (!model.empty()) j["model"] = model;
    if (!chat.empty()) j["chat_id"] = chat;
    return j.dump();
}

// Sets the query first, then feeds every line to add_ledger_line in order.
UsageReport report_of(const std::vector<std::string>& lines, UsageQuery query) {
    UsageReport report;
    report.query = query;
    for (const std::string& l : lines) add_ledger_line(report, l);
    return report;
}

// Estimated share is the share of tokens from unmeasured lines. On day 1 gpt-y's 100 + 20 tokens
// are unmeasured out of 110 + 200 + 5 + 60 = 375, which gives 32.0%. The total is 120 of 385, or
// 31.2%. Without a price table each cost is n/a, while the empty WHITELISTED row shows 0.0000.
TEST(UsageReport, GroupsTotalsAndTheTable) {
    const std::vector<std::string> ledger = {
        line(kDay1, "claude-x", "c1", 10, 200, 5, 40, true),
        line(kDay1 + 1000, "gpt-y", "", 100, 0, 0, 20, false),
        line(kDay2, "claude-x", "c1", 1, 2, 3, 4, true),
    };
    struct Case {
        const char* name;
        UsageQuery query;
        std::string table;
    };
    // In the chat case the line without chat_id is grouped as "(none)", listed before c1 as '('
    // comes before 'c' in byte order. The since case drops both day-1 lines and leaves only the
    // kDay2 line.
    const Case cases[] = {
        {"by day", {UsageGroupBy::Day, 0},
         "DAY          REQUESTS  FRESH_IN  CACHE_READ  CACHE_WRITE  OUTPUT  ESTIMATED  COST_USD\n"
         "2026-12-01          2       110         200            5      60      32.0%       n/a\n"
         "2026-12-02          1         1           2            3       4       0.0%       n/a\n"
         "TOTAL               3       111         202            8      64      31.2%       n/a\n"
         "WHITELISTED         0         0           0            0       0       0.0%    0.0000\n"},
        {"by model", {UsageGroupBy::Model, 0},
         "MODEL        REQUESTS  FRESH_IN  CACHE_READ  CACHE_WRITE  OUTPUT  ESTIMATED  COST_USD\n"
         "claude-x            2        11         202            8      44       0.0%       n/a\n"
         "gpt-y               1       100           0            0      20     100.0%       n/a\n"
         "TOTAL               3       111         202            8      64      31.2%       n/a\n"
         "WHITELISTED         0         0           0            0       0       0.0%    0.0000\n"},
        {"by chat, a line without chat under (none)", {UsageGroupBy::Chat, 0},
         "CHAT         REQUESTS  FRESH_IN  CACHE_READ  CACHE_WRITE  OUTPUT  ESTIMATED  COST_USD\n"
         "(none)              1       100           0            0      20     100.0%       n/a\n"
         "c1                  2        11         202            8      44       0.0%       n/a\n"
         "TOTAL               3       111         202            8      64      31.2%       n/a\n"
         "WHITELISTED         0         0           0            0       0       0.0%    0.0000\n"},
        {"since the second day", {UsageGroupBy::Provider, *day_start_ms("2026-12-02")},
         "PROVIDER     REQUESTS  FRESH_IN  CACHE_READ  CACHE_WRITE  OUTPUT  ESTIMATED  COST_USD\n"
         "anthropic           1         1           2            3       4       0.0%       n/a\n"
         "TOTAL               1         1           2            3       4       0.0%       n/a\n"
         "WHITELISTED         0         0           0            0       0       0.0%    0.0000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(usage_table(report_of(ledger, c.query)), c.table);
    }
}

TEST(UsageReport, MalformedLinesAreSkippedAndCounted) {
    const std::vector<std::string> ledger = {
        "not json", "[1,2]", R"({"ts":-5})", R"({"model":"no ts"})", "", line(kDay1, "m", "", 1, 0, 0, 1, true),
        R"({"ts":1796119200000,"tokens_out":"7"})",  // a token figure of the wrong type counts as 0
    };
    UsageReport report = report_of(ledger, {});
    EXPECT_EQ(report.malformed, 4u);
    EXPECT_EQ(report.total.requests, 2u);
    EXPECT_EQ(report.total.tokens_out, 1u);
}

TEST(UsageReport, EmptyLedgerHasOnlyTheTotal) {
    // With no lines only the TOTAL and WHITELISTED rows remain, and a zero total costs 0.0000
    // rather than n/a.
    EXPECT_EQ(usage_table(report_of({}, {})),
              "DAY          REQUESTS  FRESH_IN  CACHE_READ  CACHE_WRITE  OUTPUT  ESTIMATED  COST_USD\n"
              "TOTAL               0         0           0            0       0       0.0%    0.0000\n"
              "WHITELISTED         0         0           0            0       0       0.0%    0.0000\n");
}

TEST(UsageReport, JsonCarriesTheSameFigures) {
    // "bad" is the one malformed line. The m line is not measured, so its group's estimated_share
    // is 1.0.
    UsageReport report = report_of({line(kDay1, "m", "", 3, 1, 0, 4, false), "bad"}, {UsageGroupBy::Model, 0});
    auto json = nlohmann::json::parse(usage_json(report));
    EXPECT_EQ(json["by"], "model");
    EXPECT_EQ(json["malformed_lines"], 1);
    ASSERT_EQ(json["groups"].size(), 1u);
    EXPECT_EQ(json["groups"][0]["key"], "m");
    EXPECT_EQ(json["groups"][0]["fresh_in"], 3);
    EXPECT_EQ(json["groups"][0]["cache_read_tokens"], 1);
    EXPECT_EQ(json["groups"][0]["tokens_out"], 4);
    EXPECT_EQ(json["groups"][0]["estimated_share"], 1.0);
    EXPECT_EQ(json["total"]["requests"], 1);
}

// Each hand-computed case as a ledger line, grouped by chat (its name): every
// group's cost is the case's, and the total is null because one line has no price.
TEST(UsageReport, CostsAgreeWithTheHandComputedTable) {
    auto table = parse_price_table(test::read_file(test::shipped_price_file()));
    ASSERT_TRUE(table) << table.error();
    UsageReport report;
    // Grouping by chat, with chat_id set to each case's name, gives one group per case, so each
    // group's cost is that case's own cost.
    report.query = {UsageGroupBy::Chat, 0, &*table};
    double priced_sum = 0;
    size_t priced = 0;
    for (const test::CostCase& c : test::kCostCases) {
        nlohmann::json j{{"ts", c.usage.ts_ms},
                         {"provider", c.usage.provider},
                         {"model", c.usage.model},
                         {"chat_id", c.name},
                         {"fresh_in", c.usage.fresh_in},
                         {"cache_read_tokens", c.usage.cache_read},
                         {"cache_write_tokens", c.usage.cache_write},
                         {"tokens_out", c.usage.tokens_out},
                         {"measured", true},
                         {"whitelisted", true}};
        add_ledger_line(report, j.dump());
        // A case without usd has no price; only priced cases add to the expected sum and count.
        if (c.usd) {
            priced_sum += *c.usd;
            ++priced;
        }
    }
    auto json = nlohmann::json::parse(usage_json(report));
    for (const test::CostCase& c : test::kCostCases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json* group = nullptr;
        for (const auto& g : json["groups"]) {
            // Finds the group whose key is the case name by scanning the whole array.
            if (g["key"] == c.name) group = &g;
        }
        ASSERT_NE(group, nullptr);
        if (c.usd) {
            EXPECT_NEAR((*group)["cost_usd"].get<double>(), *c.usd, 1e-12);
            EXPECT_EQ((*group)["priced_share"], 1.0);
        } else {
            EXPECT_TRUE((*group)["cost_usd"].is_null());  // never 0
            EXPECT_EQ((*group)["priced_share"], 0.0);
        }
    }
    // One unpriced line makes the total cost null. priced_cost_usd still sums the priced lines,
    // and priced_share is priced lines over all lines; for example 9 of 10 gives 0.9.
    EXPECT_TRUE(json["total"]["cost_usd"].is_null());
    EXPECT_NEAR(json["total"]["priced_cost_usd"].get<double>(), priced_sum, 1e-9);
    EXPECT_DOUBLE_EQ(json["total"]["priced_share"].get<double>(),
                     static_cast<double>(priced) / static_cast<double>(std::size(test::kCostCases)));
    std::string text = usage_table(report);
    // The text table adds an "unknown model" line, and the group row just before TOTAL ends in
    // n/a.
    EXPECT_NE(text.find("\nunknown model "), std::string::npos) << text;
    EXPECT_TRUE(text.find("n/a\nTOTAL") != std::string::npos) << text;
}

TEST(UsageReport, WhitelistedRowAndSaturatedTotals) {
    constexpr uint64_t kMax = UINT64_MAX;
    // Reparses a line and sets whitelisted, since line() never writes that key.
    auto with = [](std::string text, bool whitelisted) {
        auto j = nlohmann::json::parse(text);
        j["whitelisted"] = whitelisted;
        return j.dump();
    };
    // Model a is whitelisted on both days and b is not. a's fresh_in is kMax plus 7, and the
    // total's tokens_out is 1 + kMax + 2; both must stop at kMax.
    UsageReport report = report_of({with(line(kDay1, "a", "", kMax, 0, 0, 1, true), true),
                                    with(line(kDay1, "b", "", 5, 0, 0, kMax, true), false),
                                    with(line(kDay2, "a", "", 7, 0, 0, 2, true), true)},
                                   {UsageGroupBy::Model, 0});
    // Totals stop at the largest value instead of wrapping below a group.
    EXPECT_EQ(report.total.fresh_in, kMax);
    EXPECT_EQ(report.total.tokens_out, kMax);
    EXPECT_EQ(report.groups["a"].fresh_in, kMax);
    // Only whitelisted completions in the whitelisted row.
    EXPECT_EQ(report.whitelisted.requests, 2u);
    EXPECT_EQ(report.whitelisted.tokens_out, 3u);
    auto json = nlohmann::json::parse(usage_json(report));
    EXPECT_EQ(json["whitelisted_total"]["requests"], 2);
    EXPECT_EQ(json["total"]["requests"], 3);
    EXPECT_NE(usage_table(report).find("\nWHITELISTED         2  18446744073709551615"), std::string::npos)
        << usage_table(report);
}

TEST(UsageReport, FlagValues) {
    // Each date becomes UTC midnight in milliseconds, so the second day of 1970 is 86400000.
    // Rejected are a thirteenth month, a day past the month's end, a two-digit year, slashes, an
    // empty string and a day before 1970.
    EXPECT_EQ(day_start_ms("1970-01-02"), 86400000u);
    for (std::string_view bad : {"2026-13-01", "2026-02-30", "26-12-01", "2026/12/01", "", "1969-12-31"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(day_start_ms(bad));
    }
    EXPECT_EQ(usage_group_by("host"), UsageGroupBy::Host);
    // Grouping names are case-sensitive, so "Day" is refused.
    EXPECT_FALSE(usage_group_by("Day"));
}

}  // namespace
}  // namespace quib
