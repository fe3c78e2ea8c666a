// The usage page of a running proxy, in a real browser (Debian's chromium,
// headless), and /usage.json beside `quib-proxy usage --json` over the same
// ledger: a seeded ledger (two earlier days, a model without a price, a
// malformed line) plus completions relayed now.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "app/usage_report.h"
#include "support/ledger_proxy.h"
#include "support/process.h"

namespace quib::test {
namespace {

// Milliseconds in a day, used to seed lines one and two days before now.
constexpr uint64_t kDayMs = 86400000;

uint64_t now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// One ledger line in the proxy's format, measured and whitelisted, with cache counts fixed at 2000
// read and 100 written; only the model, fresh input and output vary.
std::string seed_line(uint64_t ts, std::string_view model, uint64_t fresh, uint64_t out) {
    return nlohmann::json{{"ts", ts},          {"conn_id", 1},         {"host", "127.0.0.1"},
                          {"provider", "anthropic"}, {"model", model},   {"fresh_in", fresh},
                          {"cache_read_tokens", 2000}, {"cache_write_tokens", 100}, {"tokens_out", out},
                          {"measured", true},  {"whitelisted", true}}
               .dump() +
           "\n";
}

// -i keeps the status line and headers in out, so tests can check them; body_of then cuts at the
// first blank line.
CommandResult curl(const std::string& url) { return run_command({"curl", "-sS", "-i", "--max-time", "20", url}); }

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// The CLI report over the same ledger, run with a clean proxy environment; /usage.json must return
// its output byte for byte.
std::string report_json(const std::string& ledger, std::vector<std::string> args) {
    std::vector<std::string> argv = {QUIB_PROXY_BINARY, "usage", "--json", "--file", ledger};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult report = run_command(argv, 60s, clean_proxy_env());
    EXPECT_EQ(report.exit_code, 0) << report.err;
    return report.out;
}

class UsagePage : public testing::Test {
protected:
    // Seeded once for the whole suite: two models two days ago, a line whose ts is a string (the
    // one malformed line), a model a day ago, then two completions relayed now, giving three days
    // and three models.
    static void SetUpTestSuite() {
        uint64_t now = now_ms();
        std::string seed = seed_line(now - 2 * kDayMs, "claude-sonnet-4-5", 5000, 700) +
                           seed_line(now - 2 * kDayMs, "made-up-model", 40, 4) + "{\"ts\":\"yesterday\"}\n" +
                           seed_line(now - kDayMs, "claude-haiku-4-5-20251001", 900, 90);
        proxy_ = new LedgerProxy(seed);
        proxy_->complete({{"claude-sonnet-4-5", 1200, 30000, 400}, {"claude-haiku-4-5-20251001", 80, 0, 20}});
    }
    static void TearDownTestSuite() {
        delete proxy_;
        proxy_ = nullptr;
    }
    static LedgerProxy* proxy_;
};
LedgerProxy* UsagePage::proxy_ = nullptr;

TEST_F(UsagePage, UsageJsonIsTheReportOverTheSameLedger) {
    std::string yesterday = utc_day(now_ms() - kDayMs);
    struct Case {
        std::string query;
        std::vector<std::string> args;
    };
    // Each query string maps to the matching CLI flags; since takes yesterday's UTC day.
    const Case cases[] = {
        {"", {}},
        {"?by=model", {"--by", "model"}},
        {"?by=provider&since=" + yesterday, {"--by", "provider", "--since", yesterday}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        CommandResult answer = curl(proxy_->metrics_url("/usage.json" + c.query));
        ASSERT_TRUE(answer.out.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json")) << answer.out;
        EXPECT_EQ(body_of(answer.out), report_json(proxy_->ledger_path(), c.args));
    }
    // An unknown by value gets a 400 whose body lists the groupings accepted.
    CommandResult bad = curl(proxy_->metrics_url("/usage.json?by=week"));
    EXPECT_TRUE(bad.out.starts_with("HTTP/1.1 400")) << bad.out;
    EXPECT_EQ(body_of(bad.out), "by takes day, model, provider, host or chat, not week\n");
}

// One browser run: the page loads with no console message (a CSP violation
// or a blocked load is one), fetches nothing, draws a bar group per day and
// names each model with the cost the report gives it.
TEST_F(UsagePage, ABrowserDrawsItWithoutErrorsOrOutsideRequests) {
    // command -v succeeds only when chromium is on PATH.
    CommandResult which = run_command({"sh", "-c", "command -v chromium"});
    ASSERT_EQ(which.exit_code, 0) << "chromium is not installed: run scripts/install-deps.sh --tests";
    CommandResult page = curl(proxy_->metrics_url("/"));
    ASSERT_TRUE(page.out.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html")) << page.out;
    // The page must forbid every load by default and allow only styles given by hash.
    EXPECT_NE(page.out.find("\r\nContent-Security-Policy: default-src 'none'; style-src 'sha256-"), std::string::npos);

    TempDir profile;
    // --dump-dom prints the DOM after its scripts ran; logging to stderr makes console messages
    // show up there as ":CONSOLE" lines.
    CommandResult browser = run_command({"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                         "--no-first-run", "--user-data-dir=" + profile.path(), "--enable-logging=stderr",
                                         "--v=0", "--dump-dom", proxy_->metrics_url("/")});
    ASSERT_EQ(browser.exit_code, 0) << browser.err;
    const std::string& dom = browser.out;
    ASSERT_NE(dom.find("<h1>quib-proxy usage</h1>"), std::string::npos) << dom;
    for (const std::string& line : lines_of(browser.err)) {
        EXPECT_EQ(line.find(":CONSOLE"), std::string::npos) << line;
    }
    // Nothing in the document points outside it.
    const std::regex reference(R"((src|href|action)=\"([^\"]*)\")");
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), reference); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[2].str(), "/usage.json") << (*it)[0].str();
    }

    auto by_day = nlohmann::json::parse(report_json(proxy_->ledger_path(), {"--by", "day"}));
    // Three days in the report, so the page must draw three day groups, each day's key appearing
    // exactly once.
    ASSERT_EQ(by_day["groups"].size(), 3u);
    EXPECT_EQ(count_of(dom, "<g class=\"day\""), 3u);
    for (const auto& group : by_day["groups"]) {
        EXPECT_EQ(count_of(dom, "data-day=\"" + group["key"].get<std::string>() + "\""), 1u) << group["key"];
    }
    auto by_model = nlohmann::json::parse(report_json(proxy_->ledger_path(), {"--by", "model"}));
    ASSERT_EQ(by_model["groups"].size(), 3u);
    for (const auto& group : by_model["groups"]) {
        std::string model = group["key"];
        SCOPED_TRACE(model);
        // A model without a price, such as made-up-model, has a null cost and shows "n/a";
        // otherwise the cost has four decimals, for example 0.01234 becomes "$0.0123".
        std::string cost = "n/a";
        if (!group["cost_usd"].is_null()) {
            char text[32];
            std::snprintf(text, sizeof text, "$%.4f", group["cost_usd"].get<double>());
            cost = text;
        }
        size_t row = dom.find("<tr><td>" + model + "</td><td class=\"cost\">");
        ASSERT_NE(row, std::string::npos) << dom;
        // The cell runs from the row's start to the end of its cost cell; the cost may be wrapped
        // in a span.
        std::string cell = dom.substr(row, dom.find("</td>", dom.find("class=\"cost\"", row)) - row);
        EXPECT_TRUE(cell.ends_with(cost) || cell.ends_with(cost + "</span>")) << cell;
    }
    // The ts given as a string is the one malformed line, and the page reports the same count.
    EXPECT_EQ(by_model["malformed_lines"], 1);
    EXPECT_NE(dom.find("1 malformed line(s) skipped"), std::string::npos);
    // The live counters: the tunnel that carried the completions.
    EXPECT_NE(dom.find("<b>1</b><small>tunnels since start"), std::string::npos);
}

}  // namespace
}  // namespace quib::test
