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

// One ledger line read once, so that several reports can be fed from it:
// its time, its figures (priced when a price table was given) and the keys
// of every grouping ("(none)" where the line has none).
struct LedgerEntry {
    uint64_t ts_ms = 0;
    UsageRow row;
    bool whitelisted = false;
    std::string model, provider, host, chat;
};

struct ParsedLedgerLine {
    enum class Kind { Blank, Malformed, Entry };
    Kind kind = Kind::Blank;
    LedgerEntry entry;  // Entry only
};

// Reads one ledger line (without its line feed). Blank: only spaces, tabs or
// CRs; Malformed: not a JSON object with an unsigned "ts".
ParsedLedgerLine parse_ledger_line(std::string_view line, const PriceTable* prices);
// Sums one entry into the report's group, total and whitelisted row, unless
// it is older than the report's since_ms.
void add_ledger_entry(UsageReport& report, const LedgerEntry& entry);
// Both in one: blank lines are ignored, malformed ones counted.
void add_ledger_line(UsageReport& report, std::string_view line);
// The key an entry is summed under for a grouping.
const std::string& ledger_entry_key(const LedgerEntry& entry, UsageGroupBy by, std::string& day_scratch);
// "YYYY-MM-DD" of a time in ms since the epoch (UTC), the day grouping's key.
std::string utc_day(uint64_t ts_ms);
// The grouping's word as --by takes it.
std::string_view usage_group_word(UsageGroupBy by);
// Every grouping, in the order of UsageGroupBy.
inline constexpr UsageGroupBy kUsageGroupings[] = {UsageGroupBy::Day, UsageGroupBy::Model, UsageGroupBy::Provider,
                                                   UsageGroupBy::Host, UsageGroupBy::Chat};

// Sum of the four token figures (saturating); the estimated share of them;
// whether every line of the row had a price.
uint64_t all_tokens(const UsageRow& row);
double estimated_share(const UsageRow& row);
bool fully_priced(const UsageRow& row);

// The aligned table: a header, one row per group in key order, a TOTAL row
// and a WHITELISTED row. COST_USD is "n/a" when a line of the row has no price.
std::string usage_table(const UsageReport& report);
// The same as one JSON object, line feed included.
std::string usage_json(const UsageReport& report);

}  // namespace quib
