#pragma once
// The usage page of the metrics listener: one self-contained HTML document
// (inline CSS and SVG, no script, nothing fetched) drawn from the usage
// report's figures and a snapshot of the live counters, and the query of
// /usage.json. Figures in, text out; the metrics server reads the ledger and
// the counters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/usage_report.h"
#include "quib/metrics.h"
#include "quib/result.h"

namespace quib {

// Days drawn in the chart, the last of them the ledger's latest day; earlier
// days are still in the totals and the model table, and the page says so.
inline constexpr size_t kMaxChartDays = 366;
// The page reloads itself after this many seconds, and sooner while the
// ledger is still being read.
inline constexpr unsigned kUsagePageRefresh = 30;
inline constexpr unsigned kUsagePageRefreshWhileReading = 3;

// The live counters the page shows, read once.
struct LiveCounters {
    int64_t tunnels_open = 0;
    uint64_t tunnels_opened = 0;
    uint64_t exchanges = 0;
    uint64_t exchanges_2xx = 0;
    uint64_t reporter_posts_ok = 0;
    uint64_t reporter_posts_failed = 0;
    uint64_t reporter_queue_drops = 0;
};
LiveCounters read_live_counters(const Metrics& metrics);

// How much of the ledger the figures cover.
struct LedgerCoverage {
    std::string path;
    uint64_t file_bytes = 0;
    // Bytes of the file summed so far, and where summing began (above 0: the
    // file is larger than the page reads, and its start is left out).
    uint64_t read_to = 0;
    uint64_t read_from = 0;
    // Why the file could not be read this time (empty: it was).
    std::string error;
};

struct UsagePageData {
    // None: no ledger is configured, and the page says how to turn one on.
    std::optional<LedgerCoverage> ledger;
    const UsageReport* by_day = nullptr;    // with a ledger: grouped by day
    const UsageReport* by_model = nullptr;  // with a ledger: grouped by model
    LiveCounters live;
    // When the page was made, ms since the epoch (UTC).
    uint64_t now_ms = 0;
};

// The whole HTML document.
std::string usage_page_html(const UsagePageData& data);

// The Content-Security-Policy the page is served with: nothing may be
// loaded, only the page's own style element applies (by its hash).
const std::string& usage_page_csp();

// The query of /usage.json: "by=day|model|provider|host|chat" and
// "since=YYYY-MM-DD", both optional, as `quib-proxy usage` takes them. The
// error text says what is wrong, for a 400.
struct UsageJsonQuery {
    UsageGroupBy by = UsageGroupBy::Day;
    uint64_t since_ms = 0;
};
Result<UsageJsonQuery> parse_usage_query(std::string_view query);

}  // namespace quib
