/*
 * Turns ledger lines, which are JSON objects with an unsigned "ts", into LedgerEntry values, sums
 * them into a UsageReport, and renders that report as an aligned text table or as one JSON object.
 * parse_ledger_line reads and prices a line once. ledger_entry_key picks the group key for the
 * report's grouping. add_ledger_entry adds the entry to the group row, the total and, for
 * whitelisted lines, the whitelisted row, capping how many distinct groups are kept. The group
 * words follow UsageGroupBy's order, so an enum value indexes them and a word's index casts back
 * to the enum.
 */
#include "app/usage_report.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

namespace quib {
namespace {

using Json = nlohmann::json;

// The order must match UsageGroupBy. usage_group_by casts an index to the enum, and
// usage_group_word, usage_table and usage_json index this array by the enum.
constexpr std::array<std::string_view, 5> kGroupWords = {"day", "model", "provider", "host", "chat"};

// Only non-negative integers count. A negative, fractional or quoted value reads as absent, so a
// field like "fresh_in": -5 or 1.5 becomes 0 through the caller's value_or.
std::optional<uint64_t> unsigned_field(const Json& line, const char* key) {
    auto it = line.find(key);
    if (it == line.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

// Absent, non-string and empty values all map to "(none)", so such lines are summed under one
// shared key.
std::string text_field(const Json& line, const char* key) {
    auto it = line.find(key);
    if (it == line.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return "(none)";
    return it->get<std::string>();
}

// Clamps instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX. Cost is a double and is
// simply added.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

void add_to(UsageRow& row, const UsageRow& line) {
    row.requests = saturating_add(row.requests, line.requests);
    row.fresh_in = saturating_add(row.fresh_in, line.fresh_in);
    row.cache_read = saturating_add(row.cache_read, line.cache_read);
    row.cache_write = saturating_add(row.cache_write, line.cache_write);
    row.tokens_out = saturating_add(row.tokens_out, line.tokens_out);
    row.estimated_tokens = saturating_add(row.estimated_tokens, line.estimated_tokens);
    row.priced_requests = saturating_add(row.priced_requests, line.priced_requests);
    row.cost_usd += line.cost_usd;
}

// The fraction of requests that carried a price. A row with no requests counts as 1.0, which
// agrees with fully_priced, where 0 == 0.
double priced_share(const UsageRow& row) {
    return row.requests == 0 ? 1.0 : static_cast<double>(row.priced_requests) / static_cast<double>(row.requests);
}

// Any unpriced line makes the whole cell "n/a" rather than a partial sum, so part of the cost is
// never shown as all of it.
std::string cost_text(const UsageRow& row) {
    if (!fully_priced(row)) return "n/a";
    char text[48];
    std::snprintf(text, sizeof text, "%.4f", row.cost_usd);
    return text;
}

// One decimal place: 250 estimated tokens of 1000 gives "25.0%".
std::string percent(const UsageRow& row) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", estimated_share(row) * 100.0);
    return text;
}

// The cell order must match the header row that usage_table pushes first.
std::vector<std::string> cells(std::string key, const UsageRow& row) {
    return {std::move(key),
            std::to_string(row.requests),
            std::to_string(row.fresh_in),
            std::to_string(row.cache_read),
            std::to_string(row.cache_write),
            std::to_string(row.tokens_out),
            percent(row),
            cost_text(row)};
}

// Token keys carry the ledger's own names (cache_read_tokens), not the struct's field names.
Json row_json(const UsageRow& row) {
    return Json{{"requests", row.requests},
                {"fresh_in", row.fresh_in},
                {"cache_read_tokens", row.cache_read},
                {"cache_write_tokens", row.cache_write},
                {"tokens_out", row.tokens_out},
                {"estimated_share", estimated_share(row)},
                // null when a line has no price; the priced lines' cost beside it.
                {"cost_usd", fully_priced(row) ? Json(row.cost_usd) : Json(nullptr)},
                {"priced_cost_usd", row.cost_usd},
                {"priced_share", priced_share(row)}};
}

}  // namespace

// Exact, case-sensitive match, so "Day" or " day" gives nullopt.
std::optional<UsageGroupBy> usage_group_by(std::string_view word) {
    for (size_t i = 0; i < kGroupWords.size(); ++i) {
        if (kGroupWords[i] == word) return static_cast<UsageGroupBy>(i);
    }
    return std::nullopt;
}

// Accepts exactly ten characters with dashes at positions 4 and 7 and digits elsewhere. ymd.ok()
// rejects month 13 or day 31 of a 30-day month. Years before 1970 are rejected because the result
// is unsigned milliseconds since the epoch.
std::optional<uint64_t> day_start_ms(std::string_view date) {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
    // Only ASCII digits are accepted, with no sign or space. Four digits at most, so the value
    // fits in unsigned.
    auto number = [&](size_t at, size_t len) -> std::optional<unsigned> {
        unsigned value = 0;
        for (char c : date.substr(at, len)) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        return value;
    };
    auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
    if (!y || !m || !d) return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{year(static_cast<int>(*y)), month(*m), day(*d)};
    if (!ymd.ok() || *y < 1970) return std::nullopt;
    // sys_days counts whole days since the epoch, so the result is a multiple of 86,400,000 ms.
    return static_cast<uint64_t>(duration_cast<milliseconds>(sys_days(ymd).time_since_epoch()).count());
}

ParsedLedgerLine parse_ledger_line(std::string_view text, const PriceTable* prices) {
    ParsedLedgerLine parsed;
    // A whitespace-only line returns the default kind, Blank.
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) return parsed;
    // Parsing with exceptions off yields a discarded value on bad JSON. That value is not an
    // object, so the line is classed as Malformed below instead of throwing.
    Json line = Json::parse(text, nullptr, false);
    std::optional<uint64_t> ts = line.is_object() ? unsigned_field(line, "ts") : std::nullopt;
    if (!ts) {
        parsed.kind = ParsedLedgerLine::Kind::Malformed;
        return parsed;
    }
    parsed.kind = ParsedLedgerLine::Kind::Entry;
    LedgerEntry& entry = parsed.entry;
    entry.ts_ms = *ts;
    UsageRow& row = entry.row;
    // Each line is one request. Missing or non-unsigned token fields count as 0.
    row = UsageRow{
        .requests = 1,
        .fresh_in = unsigned_field(line, "fresh_in").value_or(0),
        .cache_read = unsigned_field(line, "cache_read_tokens").value_or(0),
        .cache_write = unsigned_field(line, "cache_write_tokens").value_or(0),
        .tokens_out = unsigned_field(line, "tokens_out").value_or(0),
    };
    auto measured = line.find("measured");
    // Only an explicit false marks a line as estimated. A missing or non-boolean "measured" counts
    // as measured. An estimated line puts all four token figures into estimated_tokens.
    if (measured != line.end() && measured->is_boolean() && !measured->get<bool>()) {
        row.estimated_tokens = all_tokens(row);
    }
    auto provider = line.find("provider");
    auto model = line.find("model");
    // Pricing needs a table plus string provider and model. Otherwise priced_requests stays 0, and
    // every row this line reaches shows its cost as n/a.
    if (prices && provider != line.end() && provider->is_string() && model != line.end() && model->is_string()) {
        auto cost = price_usage(*prices, PricedUsage{.provider = provider->get_ref<const std::string&>(),
                                                     .model = model->get_ref<const std::string&>(),
                                                     .ts_ms = *ts,
                                                     .fresh_in = row.fresh_in,
                                                     .cache_read = row.cache_read,
                                                     .cache_write = row.cache_write,
                                                     .tokens_out = row.tokens_out});
        // When price_usage yields nothing, the line stays unpriced exactly as if there were no
        // table.
        if (cost) {
            row.priced_requests = 1;
            row.cost_usd = *cost;
        }
    }
    auto whitelisted = line.find("whitelisted");
    // Only a literal true marks the line as whitelisted.
    entry.whitelisted = whitelisted != line.end() && whitelisted->is_boolean() && whitelisted->get<bool>();
    // Keys go through text_field, so an empty model is grouped as "(none)", even though pricing
    // above used the raw string.
    entry.model = text_field(line, "model");
    entry.provider = text_field(line, "provider");
    entry.host = text_field(line, "host");
    entry.chat = text_field(line, "chat_id");
    return parsed;
}

// The day key is written into the caller's scratch string, because the returned reference needs
// storage that outlives this call. Other keys refer to the entry's own fields, so the result stays
// valid only while both entry and scratch live.
const std::string& ledger_entry_key(const LedgerEntry& entry, UsageGroupBy by, std::string& day_scratch) {
    switch (by) {
        case UsageGroupBy::Day: return day_scratch = utc_day(entry.ts_ms);
        case UsageGroupBy::Model: return entry.model;
        case UsageGroupBy::Provider: return entry.provider;
        case UsageGroupBy::Host: return entry.host;
        case UsageGroupBy::Chat: return entry.chat;
    }
    // Reached only for a value outside the enum; such a value is grouped by model.
    return entry.model;
}

void add_ledger_entry(UsageReport& report, const LedgerEntry& entry) {
    // Entries before since_ms are dropped before any row is touched, the total and whitelisted
    // rows included.
    if (entry.ts_ms < report.query.since_ms) return;
    static const std::string kOther = "(other)";
    std::string day;
    const std::string& key = ledger_entry_key(entry, report.query.by, day);
    auto group = report.groups.find(key);
    if (group == report.groups.end()) {
        // A new key past kMaxUsageGroups goes under "(other)". try_emplace returns the existing
        // "(other)" once it is there. Keys already present keep their own rows after the cap is
        // hit, and "(other)" is one group beyond the cap.
        group = report.groups.try_emplace(report.groups.size() >= kMaxUsageGroups ? kOther : key).first;
    }
    add_to(group->second, entry.row);
    add_to(report.total, entry.row);
    // The whitelisted row is a subset of total, since both are fed the same entry.
    if (entry.whitelisted) add_to(report.whitelisted, entry.row);
}

void add_ledger_line(UsageReport& report, std::string_view text) {
    // Prices come from the report's own query, so a report without a table yields no costs.
    ParsedLedgerLine parsed = parse_ledger_line(text, report.query.prices);
    switch (parsed.kind) {
        case ParsedLedgerLine::Kind::Blank: return;
        case ParsedLedgerLine::Kind::Malformed: ++report.malformed; return;
        case ParsedLedgerLine::Kind::Entry: add_ledger_entry(report, parsed.entry); return;
    }
}

std::string utc_day(uint64_t ts_ms) {
    using namespace std::chrono;
    // Flooring to whole days makes every time within one UTC day give the same key.
    sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(ts_ms)));
    year_month_day date(day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

uint64_t all_tokens(const UsageRow& row) {
    return saturating_add(saturating_add(row.fresh_in, row.cache_read), saturating_add(row.cache_write, row.tokens_out));
}

bool fully_priced(const UsageRow& row) { return row.priced_requests == row.requests; }

// The estimated share as a fraction of 1 (0 for a row without tokens).
double estimated_share(const UsageRow& row) {
    uint64_t total = all_tokens(row);
    return total == 0 ? 0.0 : static_cast<double>(row.estimated_tokens) / static_cast<double>(total);
}

std::string_view usage_group_word(UsageGroupBy by) { return kGroupWords[static_cast<size_t>(by)]; }

std::string usage_table(const UsageReport& report) {
    std::string group_title(kGroupWords[static_cast<size_t>(report.query.by)]);
    // The header is the group word in upper case, "model" becoming "MODEL".
    for (char& c : group_title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<std::vector<std::string>> rows;
    rows.push_back(
        {group_title, "REQUESTS", "FRESH_IN", "CACHE_READ", "CACHE_WRITE", "OUTPUT", "ESTIMATED", "COST_USD"});
    for (const auto& [key, row] : report.groups) rows.push_back(cells(key, row));
    rows.push_back(cells("TOTAL", report.total));
    rows.push_back(cells("WHITELISTED", report.whitelisted));

    // Each column's width is its longest cell, header included. A REQUESTS column holding "12345"
    // stays 8 wide for the header.
    std::vector<size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            std::string pad(widths[i] - row[i].size(), ' ');
            // The group column is left-aligned, the numbers right-aligned.
            line += i == 0 ? row[i] + pad : "  " + pad + row[i];
        }
        // Numeric columns are each preceded by two spaces, so no line has a trailing separator.
        out += line + "\n";
    }
    return out;
}

std::string usage_json(const UsageReport& report) {
    Json groups = Json::array();
    for (const auto& [key, row] : report.groups) {
        Json entry = row_json(row);
        entry["key"] = key;
        groups.push_back(std::move(entry));
    }
    Json out{{"by", kGroupWords[static_cast<size_t>(report.query.by)]},
             {"groups", std::move(groups)},
             {"total", row_json(report.total)},
             {"whitelisted_total", row_json(report.whitelisted)},
             {"malformed_lines", report.malformed},
             {"prices_file", report.prices_file.empty() ? Json(nullptr) : Json(report.prices_file)}};
    // -1 gives compact output. The replace handler turns invalid UTF-8 in keys read from the
    // ledger into U+FFFD instead of throwing.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace quib
