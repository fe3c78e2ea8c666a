/*
 * Renders the usage page as one self-contained HTML document. Its single inline style element is
 * allowed only through its SHA-256 hash in the policy that usage_page_csp builds from the same
 * bytes, so any change to kStyle changes that header with it. usage_page_html composes cards, an
 * SVG chart of recent days, per-day and per-model tables, live counters and ledger notes from
 * reports computed elsewhere; when the ledger or a report is missing it shows only a notice and
 * the live counters. The helpers format numbers as grouped, compact, dollar and UTC text.
 * read_live_counters sums atomic counters, and parse_usage_query checks the /usage.json query
 * string.
 */
#include "app/usage_page.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

#include "quib/base64.h"

namespace quib {
namespace {

// Milliseconds per day: divides epoch milliseconds into day indices, and its remainder gives the
// time of day.
constexpr uint64_t kDayMs = 86400000;

// The page's one style element; the CSP names it by its hash, so the text
// here is exactly what the page carries.
constexpr std::string_view kStyle = R"css(
:root{--fresh:#4e79a7;--read:#9ecae9;--write:#f28e2b;--out:#59a14f;--cost:#d62728;--ink:#1d2430;--muted:#5f6b7a;--line:#e3e7ee;--card:#fff;--bg:#f4f6f9}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--ink);background:var(--bg)}
main{max-width:1200px;margin:0 auto;padding:20px 16px 40px}
header{display:flex;flex-wrap:wrap;align-items:baseline;justify-content:space-between;gap:4px 16px;margin-bottom:16px}
h1{font-size:22px;margin:0}
h2{font-size:16px;margin:0 0 12px}
.sub{color:var(--muted);font-size:13px;overflow-wrap:anywhere}
.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(170px,1fr));gap:12px;margin-bottom:16px}
.card,section{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:14px 16px}
section{margin-bottom:16px}
.card .label{color:var(--muted);font-size:13px}
.card .value{font-size:26px;font-weight:600;margin-top:2px;font-variant-numeric:tabular-nums}
.card .detail{color:var(--muted);font-size:12px}
.legend{display:flex;flex-wrap:wrap;gap:6px 16px;font-size:13px;color:var(--muted);margin-bottom:10px}
.legend span::before{content:"";display:inline-block;width:11px;height:11px;border-radius:2px;margin-right:6px;vertical-align:-1px}
.legend .k-fresh::before{background:var(--fresh)}
.legend .k-read::before{background:var(--read)}
.legend .k-write::before{background:var(--write)}
.legend .k-out::before{background:var(--out)}
.legend .k-cost::before{background:var(--cost);height:3px;vertical-align:3px}
.chart{display:grid;grid-template-columns:auto 1fr auto;gap:0 8px}
.axis{display:flex;flex-direction:column;justify-content:space-between;height:260px;font-size:11px;color:var(--muted);font-variant-numeric:tabular-nums}
.axis span{line-height:0}
.axis.cost{color:var(--cost)}
.bars{display:block;width:100%;height:260px;background:linear-gradient(var(--line),var(--line)) bottom/100% 1px no-repeat}
.bars .grid{stroke:var(--line);stroke-width:1}
.bars .f{fill:var(--fresh)}.bars .r{fill:var(--read)}.bars .w{fill:var(--write)}.bars .o{fill:var(--out)}
.bars .day:hover rect{opacity:.75}
.bars .costline{fill:none;stroke:var(--cost);stroke-width:2;stroke-linejoin:round}
.days{grid-column:2;display:flex;justify-content:space-between;font-size:11px;color:var(--muted);margin-top:4px}
.scroll{overflow-x:auto}
table{border-collapse:collapse;width:100%;font-size:14px;font-variant-numeric:tabular-nums}
th,td{padding:6px 10px;border-bottom:1px solid var(--line);text-align:right;white-space:nowrap}
th{font-weight:600;color:var(--muted);font-size:12px;text-transform:uppercase;letter-spacing:.03em}
th:first-child,td:first-child{text-align:left}
td:first-child{white-space:normal;overflow-wrap:anywhere;min-width:10em}
tr.total td{font-weight:600;border-bottom:none}
.na{color:var(--muted)}
.live{display:grid;grid-template-columns:repeat(auto-fit,minmax(150px,1fr));gap:10px}
.live div{display:flex;flex-direction:column}
.live b{font-size:20px;font-variant-numeric:tabular-nums}
.live small{color:var(--muted)}
.ok{color:#2e7d32}.warn{color:#b26a00}.idle{color:var(--muted)}
.notes{margin:0;padding-left:18px;color:var(--muted);font-size:13px}
.notice{background:#fff8e1;border-color:#f3d98b}
code{font:13px ui-monospace,SFMono-Regular,Menlo,monospace;background:#eef1f5;padding:1px 4px;border-radius:4px;overflow-wrap:anywhere}
details summary{cursor:pointer;color:var(--muted);font-size:14px}
details .scroll{margin-top:10px}
@media (max-width:600px){main{padding:12px 10px 30px}.card .value{font-size:22px}.bars,.axis{height:200px}th,td{padding:5px 6px}}
)css";

// Replaces the five characters that matter in HTML text and in double-quoted attributes, so ledger
// errors, model names and paths can be placed in either; every other byte passes through
// unchanged.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// 1234567 -> "1,234,567".
std::string grouped(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit whose remaining digit count is a multiple of three: for
        // "1234567" (7 digits) that is before i=1 (6 remaining) and i=4 (3 remaining).
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// 1234567 -> "1.23M": for axis labels and cards.
std::string compact(double value) {
    // Units are tried from the largest down, so the first one the value reaches wins: 1234567 is
    // 1.234567 M.
    constexpr std::array<std::pair<double, const char*>, 4> kUnits = {
        {{1e12, "T"}, {1e9, "G"}, {1e6, "M"}, {1e3, "k"}}};
    char text[32];
    for (const auto& [scale, unit] : kUnits) {
        if (value >= scale) {
            double scaled = value / scale;
            // About three significant digits: 12345 gives "12.3" k, 123456 gives "123" k, and
            // 1234567 gives "1.23" M.
            std::snprintf(text, sizeof text, scaled >= 100 ? "%.0f" : scaled >= 10 ? "%.1f" : "%.2f", scaled);
            std::string number = text;
            // "9.00" reads as "9", "2.50" as "2.5".
            if (number.find('.') != std::string::npos) {
                // Trailing zeros are trimmed only when there is a decimal point, so "100" keeps
                // its zeros.
                number.erase(number.find_last_not_of('0') + 1);
                if (number.back() == '.') number.pop_back();
            }
            return number + unit;
        }
    }
    // Values under 1000, including zero and negatives, print as whole numbers with no unit.
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// Always exactly `decimals` places after the point, rounded by printf.
std::string dollars(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "$%.*f", decimals, value);
    return text;
}

// The report's cost cell: four decimals, or "n/a" when a line has no price.
std::string cost_cell(const UsageRow& row) {
    // A row without full prices shows n/a; its tooltip holds only counts and the partial sum of
    // the priced requests.
    if (fully_priced(row)) return dollars(row.cost_usd, 4);
    return "<span class=\"na\" title=\"" + grouped(row.requests - row.priced_requests) + " of " +
           grouped(row.requests) + " requests have no price; priced ones: " + dollars(row.cost_usd, 4) +
           "\">n/a</span>";
}

std::string percent(double share) {
    char text[16];
    // A share of 0.1234 prints as "12.3%"; the doubled percent sign prints one literal percent.
    std::snprintf(text, sizeof text, "%.1f%%", share * 100.0);
    return text;
}

// The date comes from utc_day, the clock from the remainder of the day: 90061000 ms leaves
// 3661000, that is 3661 s, printed as 01:01:01.
std::string utc_time(uint64_t ms) {
    std::string day = utc_day(ms);
    uint64_t s = (ms % kDayMs) / 1000;
    char text[40];
    std::snprintf(text, sizeof text, "%s %02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 " UTC", day.c_str(), s / 3600,
                  s / 60 % 60, s % 60);
    return text;
}

// Under 1 MiB the figure is shown in KiB: 524288 bytes gives "512.0 KiB"; 1 MiB and above gives
// MiB with one decimal.
std::string mib(uint64_t bytes) {
    char text[32];
    if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
        return text;
    }
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// The smallest round number at or above `value` (a step of a power of ten)
// whose quarters read well as axis labels.
double nice_ceiling(double value) {
    // Zero or less gives 1, so dividing by the axis top never divides by zero. For 3700 the power
    // is 1000 and the first step reaching it is 4.0, so the top is 4000 with quarters at 1000,
    // 2000 and 3000.
    if (value <= 0) return 1;
    double power = std::pow(10.0, std::floor(std::log10(value)));
    for (double step : {1.0, 1.2, 1.6, 2.0, 2.4, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0}) {
        if (step * power >= value) return step * power;
    }
    return 10 * power;
}

// An axis label in dollars with no more decimals than it needs (at most two).
std::string dollar_tick(double value) {
    // Uses the fewest decimals under which the value is whole: 3 gives "$3", 0.5 gives "$0.5",
    // 0.25 gives "$0.25"; anything finer is rounded to two decimals.
    for (int decimals = 0; decimals < 2; ++decimals) {
        double scaled = value * std::pow(10.0, decimals);
        if (std::fabs(scaled - std::round(scaled)) < 1e-9) return dollars(value, decimals);
    }
    return dollars(value, 2);
}

// Whole dollars grouped by thousands, and cents: "$3,528.17".
std::string dollars_grouped(double value) {
    // Rounds to whole cents first, so the dollar and cent parts agree: 3528.17 becomes 352817
    // cents, 3528 dollars grouped as "3,528", and 17 cents formatted as "$0.17", from which
    // substr(2) keeps ".17".
    double cents = std::round(value * 100);
    return "$" + grouped(static_cast<uint64_t>(cents / 100)) + dollars(std::fmod(cents, 100) / 100, 2).substr(2);
}

// Two decimals, for SVG coordinates and sizes.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// One calendar day that has ledger lines; row points into by_day.groups, so the report must
// outlive the vector.
struct ChartDay {
    std::string key;
    uint64_t index = 0;  // days since the epoch
    const UsageRow* row = nullptr;
};

// The stacked bars (one group per day that has lines, in a slot per
// calendar day) and the cost line, in a viewBox the CSS stretches to the
// page's width.
void append_chart(std::string& out, const std::vector<ChartDay>& days, uint64_t first, uint64_t last) {
    // Each calendar day gets a 10-unit slot holding a 7-unit bar centred in it, in a viewBox 100
    // units high; preserveAspectRatio none stretches this to the element's size.
    constexpr double kSlot = 10, kBar = 7, kHeight = 100;
    // Every calendar day from first to last gets a slot, including days with no lines, so gaps
    // stay visible: first 19000 and last 19004 make 5 slots and a viewBox 50 units wide.
    uint64_t slots = last - first + 1;
    double max_tokens = 0, max_cost = 0;
    bool any_cost = false;
    for (const ChartDay& d : days) {
        max_tokens = std::max(max_tokens, static_cast<double>(all_tokens(*d.row)));
        // The cost scale comes only from days with at least one priced request; other days get no
        // point on the cost line.
        if (d.row->priced_requests > 0) {
            any_cost = true;
            max_cost = std::max(max_cost, d.row->cost_usd);
        }
    }
    double token_top = nice_ceiling(max_tokens);
    double cost_top = nice_ceiling(max_cost);

    out += "<div class=\"chart\"><div class=\"axis\" aria-hidden=\"true\">";
    // Five labels from top to bottom, top, three quarters, half, a quarter and zero, which the
    // axis column spreads evenly to match the gridlines.
    for (int i = 4; i >= 0; --i) out += "<span>" + compact(token_top * i / 4) + "</span>";
    out += "</div><svg class=\"bars\" viewBox=\"0 0 " + number(static_cast<double>(slots) * kSlot) + " " +
           number(kHeight) + "\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"tokens per day\">";
    // Gridlines at the three inner quarters; non-scaling-stroke keeps them one pixel thick however
    // the viewBox is stretched.
    for (int i = 1; i < 4; ++i) {
        double y = kHeight * i / 4;
        out += "<line class=\"grid\" x1=\"0\" x2=\"" + number(static_cast<double>(slots) * kSlot) + "\" y1=\"" +
               number(y) + "\" y2=\"" + number(y) + "\" vector-effect=\"non-scaling-stroke\"/>";
    }
    std::string cost_points;
    for (const ChartDay& d : days) {
        const UsageRow& row = *d.row;
        // Day 19002 with first 19000 puts the bar at 2 × 10 + 1.5 = 21.5.
        double x = static_cast<double>(d.index - first) * kSlot + (kSlot - kBar) / 2;
        out += "<g class=\"day\" data-day=\"" + d.key + "\"><title>" + d.key + "\n" + grouped(row.fresh_in) +
               " fresh input\n" + grouped(row.cache_read) + " cache reads\n" + grouped(row.cache_write) +
               " cache writes\n" + grouped(row.tokens_out) + " output\n" +
               (fully_priced(row) ? dollars(row.cost_usd, 4) : "cost n/a (" + dollars(row.cost_usd, 4) + " priced)") +
               "\n" + grouped(row.requests) + " requests</title>";
        // Segments stack upwards from the baseline, fresh input at the bottom and output on top;
        // with a top of 4000, 1000 fresh tokens make a segment 25 high from y 75 to 100. Empty
        // parts draw nothing.
        double y = kHeight;
        const std::array<std::pair<uint64_t, const char*>, 4> stack = {
            {{row.fresh_in, "f"}, {row.cache_read, "r"}, {row.cache_write, "w"}, {row.tokens_out, "o"}}};
        for (const auto& [tokens, kind] : stack) {
            if (tokens == 0) continue;
            double h = static_cast<double>(tokens) / token_top * kHeight;
            y -= h;
            out += "<rect class=\"" + std::string(kind) + "\" x=\"" + number(x) + "\" y=\"" + number(y) +
                   "\" width=\"" + number(kBar) + "\" height=\"" + number(h) + "\"/>";
        }
        out += "</g>";
        // The cost point sits at the bar's centre, at a height scaled to the cost axis; the points
        // join in the order of days.
        if (row.priced_requests > 0) {
            double cx = x + kBar / 2;
            double cy = kHeight - row.cost_usd / cost_top * kHeight;
            cost_points += number(cx) + "," + number(cy) + " ";
        }
    }
    // The polyline is left out when no day is priced.
    if (any_cost) {
        out += "<polyline class=\"costline\" points=\"" + cost_points +
               "\" vector-effect=\"non-scaling-stroke\"/>";
    }
    out += "</svg><div class=\"axis cost\" aria-hidden=\"true\">";
    // With nothing priced the five spans stay empty, so the right-hand column carries no labels.
    for (int i = 4; i >= 0; --i) out += "<span>" + (any_cost ? dollar_tick(cost_top * i / 4) : "") + "</span>";
    // Labels the first day, the middle slot and the last: 1 slot shows only the first, 2 show
    // first and last, and 5 slots show first, first+2 and last.
    out += "</div><div class=\"days\"><span>" + utc_day(first * kDayMs) + "</span>";
    if (slots > 2) out += "<span>" + utc_day((first + slots / 2) * kDayMs) + "</span>";
    if (slots > 1) out += "<span>" + utc_day(last * kDayMs) + "</span>";
    out += "</div></div>";
}

// One table row whose cells follow kTableHead after the first column; first_cell is inserted as
// given, so callers pass escaped text or fixed words. with_share adds the Estimated cell that only
// the by-model table heads.
void append_row(std::string& out, std::string_view first_cell, const UsageRow& row, bool with_share,
                const char* tr_class = nullptr) {
    out += tr_class ? "<tr class=\"" + std::string(tr_class) + "\">" : std::string("<tr>");
    out += "<td>" + std::string(first_cell) + "</td><td class=\"cost\">" + cost_cell(row) + "</td><td>" +
           grouped(row.requests) + "</td><td>" +
           grouped(row.fresh_in) + "</td><td>" + grouped(row.cache_read) + "</td><td>" + grouped(row.cache_write) +
           "</td><td>" + grouped(row.tokens_out) + "</td>";
    if (with_share) out += "<td>" + percent(estimated_share(row)) + "</td>";
    out += "</tr>";
}

// The header cells after the first column; their order has to match the cells append_row writes.
constexpr std::string_view kTableHead =
    "<th>Cost USD</th><th>Requests</th><th>Fresh in</th><th>Cache read</th><th>Cache write</th><th>Output</th>";

// Reporter health: idle when nothing has been posted, failed or dropped; healthy when there are
// posts and no failures or drops; trouble, with all three counts, otherwise.
void append_live(std::string& out, const LiveCounters& live) {
    out += "<section><h2>Live</h2><div class=\"live\">";
    out += "<div><b>" + std::to_string(live.tunnels_open) + "</b><small>open tunnels</small></div>";
    out += "<div><b>" + grouped(live.tunnels_opened) + "</b><small>tunnels since start</small></div>";
    out += "<div><b>" + grouped(live.exchanges) + "</b><small>exchanges since start (" + grouped(live.exchanges_2xx) +
           " 2xx)</small></div>";
    std::string health;
    if (live.reporter_posts_failed == 0 && live.reporter_queue_drops == 0) {
        health = live.reporter_posts_ok == 0 ? "<b class=\"idle\">idle</b><small>reporter: no posts yet</small>"
                                             : "<b class=\"ok\">healthy</b><small>reporter: " +
                                                   grouped(live.reporter_posts_ok) + " posts, none failed</small>";
    } else {
        health = "<b class=\"warn\">trouble</b><small>reporter: " + grouped(live.reporter_posts_ok) + " posts ok, " +
                 grouped(live.reporter_posts_failed) + " failed, " + grouped(live.reporter_queue_drops) +
                 " events dropped</small>";
    }
    out += "<div class=\"reporter\">" + health + "</div></div></section>";
}

// The refresh meta tag reloads the page every `refresh` seconds. kStyle goes in byte for byte,
// because the CSP allows the style only by its hash.
void append_head(std::string& out, unsigned refresh) {
    out +=
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
        "<meta http-equiv=\"refresh\" content=\"" +
        std::to_string(refresh) + "\"><title>quib-proxy usage</title><style>";
    out += kStyle;
    out += "</style></head><body><main>";
}

}  // namespace

// Relaxed loads, so the totals may combine counter values from slightly different moments. Per
// provider, class index 1 is counted as 2xx; each reporter endpoint holds successes at index 0 and
// failures at index 1.
LiveCounters read_live_counters(const Metrics& metrics) {
    constexpr auto kRelaxed = std::memory_order_relaxed;
    LiveCounters live;
    live.tunnels_open = metrics.tunnels_open.load(kRelaxed);
    for (const Count& opened : metrics.tunnels_opened) live.tunnels_opened += opened.load(kRelaxed);
    for (const auto& provider : metrics.exchanges) {
        for (size_t cls = 0; cls < provider.size(); ++cls) {
            uint64_t n = provider[cls].load(kRelaxed);
            live.exchanges += n;
            if (cls == 1) live.exchanges_2xx += n;
        }
    }
    for (const auto& endpoint : metrics.reporter_posts) {
        live.reporter_posts_ok += endpoint[0].load(kRelaxed);
        live.reporter_posts_failed += endpoint[1].load(kRelaxed);
    }
    live.reporter_queue_drops = metrics.reporter_queue_drops.load(kRelaxed);
    return live;
}

// Built once, on the first call, from a hash of exactly kStyle. default-src none allows nothing
// else, so only that style and data: images can load.
const std::string& usage_page_csp() {
    static const std::string csp = [] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_Digest(kStyle.data(), kStyle.size(), digest, &size, EVP_sha256(), nullptr);
        return "default-src 'none'; style-src 'sha256-" +
               base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size)) +
               "'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    }();
    return csp;
}

std::string usage_page_html(const UsagePageData& data) {
    std::string out;
    // Summing is still under way while read_to falls short of the file's size; the page then uses
    // the refresh interval for reading, both in its header and in its meta tag.
    bool reading = data.ledger && data.ledger->read_to < data.ledger->file_bytes;
    append_head(out, reading ? kUsagePageRefreshWhileReading : kUsagePageRefresh);
    out += "<header><h1>quib-proxy usage</h1><span class=\"sub\">updated " + utc_time(data.now_ms) +
           " &middot; refreshes every " + std::to_string(reading ? kUsagePageRefreshWhileReading : kUsagePageRefresh) +
           " s &middot; <a href=\"/usage.json\">usage.json</a></span></header>";

    // Any of the three missing means there is nothing to report: only the notice and the live
    // counters are shown.
    if (!data.ledger || !data.by_day || !data.by_model) {
        out +=
            "<section class=\"notice no-ledger\"><h2>No usage ledger</h2><p>This proxy keeps no ledger, so there is "
            "no usage to show. Start it with <code>TOVARIN_QUIB_USAGE_LOG=/path/to/usage.jsonl</code> (one JSON line "
            "per metered completion, mode 0600); this page then shows tokens and cost per day and per model. "
            "<code>./scripts/run-proxy.sh</code> sets it beside the CA by default.</p></section>";
        append_live(out, data.live);
        out += "</main></body></html>\n";
        return out;
    }
    const LedgerCoverage& ledger = *data.ledger;
    const UsageReport& by_day = *data.by_day;
    const UsageReport& by_model = *data.by_model;
    const UsageRow& total = by_day.total;

    // A read error is shown as a notice, and the page still goes on to show whatever was summed.
    if (!ledger.error.empty()) {
        out += "<section class=\"notice ledger-error\"><h2>Cannot read the ledger</h2><p>" + escape(ledger.error) +
               "</p></section>";
    }
    out += "<div class=\"cards\">";
    out += "<div class=\"card\"><div class=\"label\">Tokens</div><div class=\"value\">" +
           compact(static_cast<double>(all_tokens(total))) + "</div><div class=\"detail\">" +
           grouped(all_tokens(total)) + " in " + grouped(total.requests) + " requests</div></div>";
    out += "<div class=\"card\"><div class=\"label\">Cost</div><div class=\"value\">";
    // n/a appears only when there is no price table at all; with one, the card shows the priced
    // sum and how many requests have no price.
    if (by_day.query.prices == nullptr) {
        out += "<span class=\"na\">n/a</span></div><div class=\"detail\">no price file</div></div>";
    } else {
        out += dollars_grouped(total.cost_usd) + "</div><div class=\"detail\">" +
               (fully_priced(total) ? std::string("every request priced")
                                    : grouped(total.requests - total.priced_requests) + " of " +
                                          grouped(total.requests) + " requests without a price") +
               "</div></div>";
    }
    out += "<div class=\"card\"><div class=\"label\">Output tokens</div><div class=\"value\">" +
           compact(static_cast<double>(total.tokens_out)) + "</div><div class=\"detail\">" + grouped(total.tokens_out) +
           "</div></div>";
    out += "<div class=\"card\"><div class=\"label\">Estimated</div><div class=\"value\">" +
           percent(estimated_share(total)) +
           "</div><div class=\"detail\">of tokens estimated, not reported by the provider</div></div>";
    out += "</div>";

    // Tokens per day.
    std::vector<ChartDay> days;
    // Keys day_start_ms cannot parse get no bar, but they still appear in the table below and in
    // the totals. The first and last entries are taken as the earliest and latest days, in the
    // order the groups hold.
    for (const auto& [key, row] : by_day.groups) {
        auto start = day_start_ms(key);
        if (start) days.push_back({key, *start / kDayMs, &row});
    }
    out += "<section><h2>Tokens per day</h2>";
    if (days.empty()) {
        out += "<p class=\"sub\">No completions in the ledger yet.</p>";
    } else {
        uint64_t last = days.back().index;
        // The window is the kMaxChartDays days ending at the last day, and the check avoids
        // unsigned underflow: with last 100 and a limit of 90, first is at least 11; when last + 1
        // is under the limit, the earliest day is used.
        uint64_t first = std::max(days.front().index, last + 1 >= kMaxChartDays ? last + 1 - kMaxChartDays : 0);
        size_t left_out = 0;
        // After ++ the count is never zero, so the test is true exactly for days before first, and
        // each one dropped is counted.
        std::erase_if(days, [&](const ChartDay& d) { return d.index < first && ++left_out; });
        out += "<div class=\"legend\"><span class=\"k-fresh\">fresh input</span><span class=\"k-read\">cache "
               "reads</span><span class=\"k-write\">cache writes</span><span class=\"k-out\">output</span>";
        if (by_day.query.prices) out += "<span class=\"k-cost\">cost (right axis)</span>";
        out += "</div>";
        append_chart(out, days, first, last);
        if (left_out > 0) {
            out += "<p class=\"sub\">" + std::to_string(left_out) + " earlier day(s) are not drawn (the chart shows " +
                   std::to_string(kMaxChartDays) + " days); they are in the totals.</p>";
        }
        out += "<details><summary>Every day</summary><div class=\"scroll\"><table class=\"by-day\"><thead><tr><th>Day</th>";
        out += kTableHead;
        out += "</tr></thead><tbody>";
        // Walks the groups backwards, so the table lists them in the opposite order from the
        // chart.
        for (auto it = by_day.groups.rbegin(); it != by_day.groups.rend(); ++it) {
            append_row(out, escape(it->first), it->second, false);
        }
        out += "</tbody></table></div></details>";
    }
    out += "</section>";

    // By model.
    std::vector<std::pair<const std::string*, const UsageRow*>> models;
    for (const auto& [key, row] : by_model.groups) models.push_back({&key, &row});
    // Largest total token count first; stable_sort keeps the report's order among ties.
    std::stable_sort(models.begin(), models.end(), [](const auto& a, const auto& b) {
        return all_tokens(*a.second) > all_tokens(*b.second);
    });
    out += "<section><h2>By model</h2><div class=\"scroll\"><table class=\"by-model\"><thead><tr><th>Model</th>";
    out += kTableHead;
    out += "<th>Estimated</th></tr></thead><tbody>";
    for (const auto& [key, row] : models) append_row(out, escape(*key), *row, true);
    append_row(out, "Total", by_model.total, true, "total");
    append_row(out, "Whitelisted", by_model.whitelisted, true, "total");
    out += "</tbody></table></div></section>";

    append_live(out, data.live);

    out += "<section><h2>Ledger</h2><ul class=\"notes\"><li><code>" + escape(ledger.path) + "</code>, " +
           mib(ledger.file_bytes) + "</li>";
    if (reading) {
        // Progress counts only from read_from: bytes summed so far out of the bytes this page
        // reads.
        out += "<li class=\"warn reading\">Still reading the ledger: " + mib(ledger.read_to - ledger.read_from) +
               " of " + mib(ledger.file_bytes - ledger.read_from) +
               " summed so far; this page shows what is summed and reloads in " +
               std::to_string(kUsagePageRefreshWhileReading) + " s.</li>";
    }
    // A nonzero read_from means the page skipped the start of the ledger.
    if (ledger.read_from > 0) {
        out += "<li class=\"warn cut\">The ledger is larger than this page reads: its first " + mib(ledger.read_from) +
               " are left out. <code>quib-proxy usage --file " + escape(ledger.path) +
               "</code> sums all of it.</li>";
    }
    if (by_day.malformed > 0) {
        out += "<li class=\"malformed\">" + grouped(by_day.malformed) +
               " malformed line(s) skipped, as <code>quib-proxy usage</code> skips them.</li>";
    }
    out += by_day.prices_file.empty()
               ? std::string("<li>No price file: costs are not shown.</li>")
               : "<li>Costs priced now with <code>" + escape(by_day.prices_file) +
                     "</code>; n/a where a request's model has no price.</li>";
    // The ampersand is written as &amp; because this is HTML text.
    out += "<li>Days are UTC. Per-group figures as JSON: <code>/usage.json?by=model&amp;since=YYYY-MM-DD</code>.</li>";
    out += "</ul></section></main></body></html>\n";
    return out;
}

// Splits on '&' and then on the first '='. Empty pairs, from "&&" or a trailing '&', are skipped;
// a key with no '=' gets an empty value. A repeated key overwrites the earlier value, and any key
// other than by and since fails the whole query. Nothing is percent-decoded.
Result<UsageJsonQuery> parse_usage_query(std::string_view query) {
    UsageJsonQuery parsed;
    while (!query.empty()) {
        size_t end = query.find('&');
        std::string_view pair = query.substr(0, end);
        // When no '&' is left, this pair was the last one and the query becomes empty, ending the
        // loop.
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (key == "by") {
            auto by = usage_group_by(value);
            if (!by) return fail(Error("by takes day, model, provider, host or chat, not " + std::string(value)));
            parsed.by = *by;
        } else if (key == "since") {
            auto since = day_start_ms(value);
            if (!since) return fail(Error("since takes a date as YYYY-MM-DD, not " + std::string(value)));
            parsed.since_ms = *since;
        } else {
            return fail(Error("unknown parameter " + std::string(key) + "; /usage.json takes by and since"));
        }
    }
    return parsed;
}

}  // namespace quib
