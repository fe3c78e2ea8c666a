#pragma once
// The usage report behind `quib-proxy usage`: ledger lines summed per group
// (day, model, provider, host or chat), with a total, as an aligned table or
// as JSON, and priced in US dollars when a price table is given. Lines in,
// text out; the command itself reads the files.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quib/prices.h"

namespace quib {

// Distinct groups kept; lines of later groups are summed under "(other)".
inline constexpr size_t kMaxUsageGroups = 65536;

enum class UsageGroupBy { Day, Model, Provider, Host, Chat };

struct UsageQuery {
    UsageGroupBy by = UsageGroupBy::Day;
    // Lines before this time (ms since the epoch) are left out.
    uint64_t since_ms = 0;
    // Prices lines are costed with when the report is made; none: no costs.
    const PriceTable* prices = nullptr;
};

struct UsageRow {
    uint64_t requests = 0;
    uint64_t fresh_in = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
    uint64_t tokens_out = 0;
    // All four token figures of lines that were estimated, not measured.
    uint64_t estimated_tokens = 0;
    // Lines with a price, and their summed cost in US dollars.
    uint64_t priced_requests = 0;
    double cost_usd = 0;
};
// Token sums saturate at the largest 64-bit value instead of wrapping.

struct UsageReport {
    UsageQuery query;
    std::map<std::string, UsageRow> groups;
    // Every line: what was used, whitelisted or not.
    UsageRow total;
    // Lines of whitelisted completions only: what the backend is told.
    UsageRow whitelisted;
    // Lines that are not a ledger object (skipped).
    uint64_t malformed = 0;
    // The price file the lines were costed with (empty: none).
    std::string prices_file;
};

std::optional<UsageGroupBy> usage_group_by(std::string_view word);
// Midnight UTC of a "YYYY-MM-DD" date, in ms since the epoch.
std::optional<uint64_t> day_start_ms(std::string_view date);

// Adds one ledger line (without its line feed); blank lines are ignored.
void add_ledger_line(UsageReport& report, std::string_view line);

// The aligned table: a header, one row per group in key order, a TOTAL row
// and a WHITELISTED row. COST_USD is "n/a" when a line of the row has no price.
std::string usage_table(const UsageReport& report);
// The same as one JSON object, line feed included.
std::string usage_json(const UsageReport& report);

}  // namespace quib
