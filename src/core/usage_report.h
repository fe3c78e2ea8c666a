#pragma once
// The usage report behind `quib-proxy usage`: ledger lines summed per group
// (day, model, provider, host or chat), with a total, as an aligned table or
// as JSON. Lines in, text out; the command itself reads the file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quib {

// Distinct groups kept; lines of later groups are summed under "(other)".
inline constexpr size_t kMaxUsageGroups = 65536;

enum class UsageGroupBy { Day, Model, Provider, Host, Chat };

struct UsageQuery {
    UsageGroupBy by = UsageGroupBy::Day;
    // Lines before this time (ms since the epoch) are left out.
    uint64_t since_ms = 0;
};

struct UsageRow {
    uint64_t requests = 0;
    uint64_t fresh_in = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
    uint64_t tokens_out = 0;
    // All four token figures of lines that were estimated, not measured.
    uint64_t estimated_tokens = 0;
};

struct UsageReport {
    UsageQuery query;
    std::map<std::string, UsageRow> groups;
    UsageRow total;
    // Lines that are not a ledger object (skipped).
    uint64_t malformed = 0;
};

std::optional<UsageGroupBy> usage_group_by(std::string_view word);
// Midnight UTC of a "YYYY-MM-DD" date, in ms since the epoch.
std::optional<uint64_t> day_start_ms(std::string_view date);

// Adds one ledger line (without its line feed); blank lines are ignored.
void add_ledger_line(UsageReport& report, std::string_view line);

// The aligned table: a header, one row per group in key order, a total row.
std::string usage_table(const UsageReport& report);
// The same as one JSON object, line feed included.
std::string usage_json(const UsageReport& report);

}  // namespace quib
