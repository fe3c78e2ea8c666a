// The usage page as text: figures in, one self-contained HTML document out.
// What a reader needs is on it (a bar group per day, each model with its
// cost, the live counters, why figures may be partial), nothing on it can
// load anything, and its style is the one the CSP's hash allows. Also the
// /usage.json query and the listener's routing.
#include "app/usage_page.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <regex>

#include "app/metrics_server.h"
#include "quib/base64.h"
#include "support/price_cases.h"
#include "support/process.h"

namespace quib {
namespace {

// 2026-12-01 10:00 UTC.
constexpr uint64_t kDay1 = 1796119200000;
// One day in milliseconds. Adding whole multiples of it to kDay1 keeps the same UTC hour, so each
// line lands in the day bucket of kDay1 plus that many days.
constexpr uint64_t kDayMs = 86400000;

// Builds one ledger line as JSON text. Provider, cache_read_tokens (1000), measured and
// whitelisted are fixed; only ts, model, fresh_in and tokens_out vary. The model is pasted in
// unescaped, so the markup name used below reaches the report as exactly those characters.
std::string line(uint64_t ts, std::string_view model, uint64_t fresh, uint64_t out) {
    return "{\"ts\":" + std::to_string(ts) + ",\"provider\":\"anthropic\",\"model\":\"" + std::string(model) +
           "\",\"fresh_in\":" + std::to_string(fresh) + ",\"cache_read_tokens\":1000,\"tokens_out\":" +
           std::to_string(out) + ",\"measured\":true,\"whitelisted\":true}";
}

// Counts occurrences so the tests can demand exact numbers, such as one data-day attribute per
// drawn day, rather than mere presence.
size_t count(const std::string& text, const std::string& needle) { return test::count_of(text, needle); }

// Holds the two reports the page draws, a day grouping for the chart and a model grouping for the
// table. Both are fed the same lines, so the chart and the table describe one ledger.
struct Reports {
    UsageReport by_day, by_model;
    Reports(const std::vector<std::string>& lines, const PriceTable* prices) {
        // The query's fields are the grouping, a since bound of 0 (no day is filtered out) and the
        // price table. The tests that pass nullptr expect the page to say there is no price file.
        by_day.query = {UsageGroupBy::Day, 0, prices};
        by_model.query = {UsageGroupBy::Model, 0, prices};
        for (const std::string& l : lines) {
            add_ledger_line(by_day, l);
            add_ledger_line(by_model, l);
        }
    }
};

// The default coverage is a ledger of 100 bytes read to byte 100, with nothing left out and no
// error. That is a fully read file, so the page shows no partial-figures notice and keeps its
// 30-second reload.
std::string page(const Reports& reports, LedgerCoverage coverage = {"/var/lib/q/usage.jsonl", 100, 100, 0, ""}) {
    UsagePageData data;
    data.ledger = coverage;
    data.by_day = &reports.by_day;
    data.by_model = &reports.by_model;
    // Fixed live counters; the first test looks for tunnels_open = 3 rendered as
    // "<b>3</b><small>open tunnels".
    data.live = {.tunnels_open = 3, .tunnels_opened = 12, .exchanges = 40, .exchanges_2xx = 38};
    // A fixed now makes the page the same on every run.
    data.now_ms = kDay1;
    return usage_page_html(data);
}

TEST(UsagePage, DrawsEveryDayAndNamesEveryModelWithItsCost) {
    auto table = parse_price_table(test::read_file(test::shipped_price_file()));
    ASSERT_TRUE(table) << table.error();
    // Days 1, 2 and 4 (a gap on day 3), a priced and an unpriced model, a
    // malformed line, and a model name that is markup.
    Reports reports({line(kDay1, "claude-sonnet-4-5", 1000, 500), line(kDay1 + kDayMs, "claude-sonnet-4-5", 2000, 10),
                     line(kDay1 + kDayMs, "made-up-model", 10, 10), "not json",
                     line(kDay1 + 3 * kDayMs, "<b>&x</b>", 1, 1)},
                    &*table);
    std::string html = page(reports);

    // Five lines make three day groups. Day 2's two lines share one group, day 3 has no line, and
    // "not json" is skipped as malformed rather than given a group.
    EXPECT_EQ(count(html, "<g class=\"day\""), 3u);
    for (const char* day : {"2026-12-01", "2026-12-02", "2026-12-04"}) {
        SCOPED_TRACE(day);
        EXPECT_EQ(count(html, std::string("data-day=\"") + day + "\""), 1u);
    }
    // Each model's row carries its cost as the report prices it.
    for (const auto& [model, row] : reports.by_model.groups) {
        SCOPED_TRACE(model);
        // The markup model name must appear only as entities; every other name is plain text and
        // is expected verbatim.
        std::string escaped = model == "<b>&x</b>" ? "&lt;b&gt;&amp;x&lt;/b&gt;" : model;
        std::string cost = "n/a";
        // A cost is printed only when every request in the group was priced. made-up-model has
        // fewer priced requests than requests, so its cell must read n/a. Otherwise the cost uses
        // four decimals, so 0.12345 would be expected as "$0.1235".
        if (row.priced_requests == row.requests) {
            char text[32];
            std::snprintf(text, sizeof text, "$%.4f", row.cost_usd);
            cost = text;
        }
        // The name is regex-escaped so characters like '.' in claude-sonnet-4-5 match literally.
        // An optional opening span is allowed before the cost text. The cost's '$', '.' and the
        // slash of n/a are escaped too.
        std::regex row_pattern("<tr><td>" + std::regex_replace(escaped, std::regex(R"([.$^*+?()\[\]{}|\\])"), R"(\$&)") +
                               "</td><td class=\"cost\">(<span[^>]*>)?" +
                               std::regex_replace(cost, std::regex(R"([.$/])"), R"(\$&)"));
        EXPECT_TRUE(std::regex_search(html, row_pattern)) << html;
    }
    // The raw markup must appear nowhere, which shows the name was escaped and not also printed
    // raw.
    EXPECT_EQ(html.find("<b>&x</b>"), std::string::npos);
    // The "not json" line is the one malformed line.
    EXPECT_NE(html.find("1 malformed line(s) skipped"), std::string::npos);
    EXPECT_NE(html.find("<b>3</b><small>open tunnels"), std::string::npos);
    // A fully read ledger reloads every 30 seconds; the still-reading case below expects 3
    // instead.
    EXPECT_NE(html.find("content=\"30\""), std::string::npos);  // the reload
    EXPECT_NE(html.find("name=\"viewport\""), std::string::npos);
    // The cost line is drawn because a price table was given; the no-prices case requires that no
    // polyline appears.
    EXPECT_NE(html.find("<polyline class=\"costline\""), std::string::npos);
}

TEST(UsagePage, LoadsNothingAndItsStyleIsTheOneTheCspAllows) {
    Reports reports({line(kDay1, "m", 1, 1)}, nullptr);
    UsagePageData no_ledger;
    // Checks both a page built from a ledger and the page for a default UsagePageData that has no
    // ledger at all.
    for (const std::string& html : {page(reports), usage_page_html(no_ledger)}) {
        // No element can fetch: no src, no style or script but the one style element.
        EXPECT_EQ(html.find(" src="), std::string::npos);
        EXPECT_EQ(html.find("<script"), std::string::npos);
        EXPECT_EQ(html.find(" style="), std::string::npos);
        EXPECT_EQ(html.find("url("), std::string::npos);
        // Every href on the page must point to /usage.json; any other link target fails the test.
        const std::regex link("href=\"([^\"]*)\"");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), link);
             it != std::sregex_iterator(); ++it) {
            EXPECT_EQ((*it)[1].str(), "/usage.json");
        }
        // Exactly one style element is allowed. The start index skips the seven characters of
        // "<style>", so the hashed text is exactly the bytes between the tags. Any change to those
        // bytes that the CSP does not follow fails here.
        ASSERT_EQ(count(html, "<style>"), 1u);
        size_t start = html.find("<style>") + 7;
        std::string style = html.substr(start, html.find("</style>") - start);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        ASSERT_EQ(EVP_Digest(style.data(), style.size(), digest, &size, EVP_sha256(), nullptr), 1);
        // A CSP hash source is the base64 of the raw SHA-256 digest, not hex, wrapped as
        // 'sha256-…'.
        std::string hash = base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
        EXPECT_NE(usage_page_csp().find("style-src 'sha256-" + hash + "'"), std::string::npos) << usage_page_csp();
    }
    // With default-src 'none' first, anything the policy does not name is blocked.
    EXPECT_TRUE(usage_page_csp().starts_with("default-src 'none';"));
}

TEST(UsagePage, SaysWhatItDoesNotShow) {
    std::vector<std::string> lines;
    // One line per day for kMaxChartDays + 34 consecutive days, so exactly 34 of the oldest days
    // must fall outside the chart.
    for (uint64_t day = 0; day < kMaxChartDays + 34; ++day) lines.push_back(line(kDay1 + day * kDayMs, "m", 1, 1));
    Reports year(lines, nullptr);
    Reports one({line(kDay1, "m", 1, 1)}, nullptr);
    UsagePageData no_ledger;
    struct Case {
        const char* name;
        std::string html;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The chart keeps the newest days, so day index 34 is drawn and index 33 is not. In the
    // coverage values, 10 << 20 is 10 MiB. A ledger read to 4 of 10 MiB shows a notice and a
    // 3-second reload. Reading 300 MiB with the first 44 left out points to the command-line
    // report for that file. A read error is shown verbatim. Without prices there is no cost span
    // or line. Without a ledger the page names the environment variable, still shows the live
    // counters, and drops the chart and table headings.
    const Case cases[] = {
        {"more days than the chart draws", page(year),
         {"34 earlier day(s) are not drawn", "data-day=\"" + utc_day(kDay1 + 34 * kDayMs) + "\""},
         {"data-day=\"" + utc_day(kDay1 + 33 * kDayMs) + "\""}},
        {"still reading", page(one, {"/l.jsonl", 10 << 20, 4 << 20, 0, ""}),
         {"Still reading the ledger: 4.0 MiB of 10.0 MiB", "content=\"3\""},
         {"content=\"30\""}},
        {"a ledger larger than the page reads", page(one, {"/l.jsonl", 300 << 20, 300 << 20, 44 << 20, ""}),
         {"its first 44.0 MiB are left out", "quib-proxy usage --file /l.jsonl"},
         {"Still reading"}},
        {"a ledger that cannot be read", page(one, {"/l.jsonl", 0, 0, 0, "cannot read /l.jsonl: Permission denied"}),
         {"Cannot read the ledger", "cannot read /l.jsonl: Permission denied"},
         {}},
        {"no prices", page(one), {"No price file", "no price file"}, {"<span class=\"k-cost\">", "<polyline"}},
        {"no ledger", usage_page_html(no_ledger),
         {"No usage ledger", "TOVARIN_QUIB_USAGE_LOG=", "open tunnels"},
         {"Tokens per day", "By model"}},
    };
    // Each case checks both halves, the text that must appear and the text that must not, under
    // its own name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& text : c.present) EXPECT_NE(c.html.find(text), std::string::npos) << text;
        for (const std::string& text : c.absent) EXPECT_EQ(c.html.find(text), std::string::npos) << text;
    }
}

TEST(UsagePage, QueriesAndRoutes) {
    struct QueryCase {
        std::string_view query;
        std::optional<UsageJsonQuery> parsed;
        std::string_view error;
    };
    // An empty query gives the defaults. A bare "by" has an empty value, so its error ends at "not
    // ". An unknown parameter is rejected rather than ignored.
    const QueryCase queries[] = {
        {"", UsageJsonQuery{}, ""},
        {"by=model", UsageJsonQuery{UsageGroupBy::Model, 0}, ""},
        {"since=2026-12-01&by=chat", UsageJsonQuery{UsageGroupBy::Chat, *day_start_ms("2026-12-01")}, ""},
        {"by=week", std::nullopt, "by takes day, model, provider, host or chat, not week"},
        {"since=yesterday", std::nullopt, "since takes a date as YYYY-MM-DD, not yesterday"},
        {"by", std::nullopt, "by takes day, model, provider, host or chat, not "},
        {"format=csv", std::nullopt, "unknown parameter format; /usage.json takes by and since"},
    };
    for (const QueryCase& c : queries) {
        SCOPED_TRACE(c.query);
        auto parsed = parse_usage_query(c.query);
        // Success or failure must match first; only then are the fields or the error text
        // compared.
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->by, c.parsed->by);
            EXPECT_EQ(parsed->since_ms, c.parsed->since_ms);
        } else {
            EXPECT_EQ(parsed.error().text, c.error);
        }
    }
    struct RouteCase {
        std::string_view head;
        std::optional<MetricsTarget> target;
        std::string_view answer;  // the start of the answer when not routed
    };
    // Routing ignores the query string, so "/?x" is still the page. Only GET is routed. Unknown
    // paths get 404, and a request line without an HTTP version gets 400.
    const RouteCase routes[] = {
        {"GET /metrics HTTP/1.1\r\n\r\n", MetricsTarget::Metrics, ""},
        {"GET / HTTP/1.1\r\n\r\n", MetricsTarget::Page, ""},
        {"GET /?x HTTP/1.1\r\n\r\n", MetricsTarget::Page, ""},
        {"GET /usage.json?by=day HTTP/1.1\r\n\r\n", MetricsTarget::UsageJson, ""},
        {"POST / HTTP/1.1\r\n\r\n", std::nullopt, "HTTP/1.1 405"},
        {"GET /index.html HTTP/1.1\r\n\r\n", std::nullopt, "HTTP/1.1 404"},
        {"GET /\r\n\r\n", std::nullopt, "HTTP/1.1 400"},
    };
    for (const RouteCase& c : routes) {
        SCOPED_TRACE(c.head);
        // The result is either a MetricsRequest naming the target or, when not routed, the full
        // response text to send back, checked here by its status line.
        auto routed = route_metrics_request(c.head);
        if (c.target) {
            ASSERT_TRUE(std::holds_alternative<MetricsRequest>(routed));
            EXPECT_EQ(std::get<MetricsRequest>(routed).target, *c.target);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(routed));
            EXPECT_TRUE(std::get<std::string>(routed).starts_with(c.answer)) << std::get<std::string>(routed);
        }
    }
}

}  // namespace
}  // namespace quib
