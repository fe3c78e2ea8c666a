// The usage thread's summing of a ledger that grows, is rotated or cut
// short, and is read in pieces when an answer is due before it is read
// whole; and the answers made from it (no sockets: answer() on this thread).
#include "app/usage_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

#include "support/process.h"

namespace quib {
namespace {

using test::TempDir;
using test::write_file;

// 2026-12-01 10:00 UTC.
constexpr uint64_t kDay1 = 1796119200000;

// Builds n line-feed-ended lines whose ts values rise by 1 ms from kDay1, so all fall on one day.
// Each has the given fresh_in and tokens_out 1. lines(1, 1).size() is one line's length, used to
// size a ledger by read steps.
std::string lines(size_t n, uint64_t fresh, std::string_view model = "m") {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += "{\"ts\":" + std::to_string(kDay1 + i) + ",\"provider\":\"anthropic\",\"model\":\"" +
               std::string(model) + "\",\"fresh_in\":" + std::to_string(fresh) + ",\"tokens_out\":1}\n";
    }
    return out;
}

// Opens in binary append mode, so the ledger grows at the same path instead of being replaced.
void append(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

// A deadline that is never reached, so reading goes on to the end of the file.
constexpr uint64_t kNoLimit = UINT64_MAX;
// Already past: reading stops after its first step.
constexpr uint64_t kAtOnce = 0;

TEST(UsageService, SumsFollowTheFileAsItGrowsIsRotatedAndIsCut) {
    TempDir dir;
    std::string path = dir.file("usage.jsonl");
    // More than one read step, so a due answer stops part-way.
    const size_t many = 2 * kLedgerReadStep / lines(1, 1).size() + 10;
    // The ledger holds more than two read steps' worth of lines.
    write_file(path, lines(many, 1));
    LedgerSums sums(0, nullptr, "");

    // With a deadline already past, exactly one step is read. read_to is kLedgerReadStep, fewer
    // than all requests are summed, and caught_up stays false until a call with no limit reaches
    // the end.
    ASSERT_TRUE(sums.catch_up(path, kAtOnce));
    EXPECT_FALSE(sums.caught_up());
    EXPECT_EQ(sums.coverage(path).read_to, kLedgerReadStep);
    // The day and model reports read here are kept from the same pass over the file.
    EXPECT_LT(sums.report(UsageGroupBy::Day).total.requests, many);
    ASSERT_TRUE(sums.catch_up(path, kNoLimit));
    EXPECT_TRUE(sums.caught_up());
    EXPECT_EQ(sums.report(UsageGroupBy::Model).total.requests, many);

    struct Step {
        const char* name;
        std::function<void()> change;
        uint64_t requests, fresh_in, malformed;
    };
    // Expected figures are cumulative. The 3 appended lines add 3 requests and 3 × 100 fresh_in,
    // and "oops" is the one malformed line. The first 20 bytes of a line are not counted until the
    // rest, with its line feed, adds 1 request and 1000. Renaming and rewriting the file resets
    // the sums to 2 lines of 7. Overwriting it in place with one line of 5 also resets them.
    const Step steps[] = {
        {"lines appended, one malformed", [&] { append(path, lines(3, 100) + "oops\n"); }, many + 3, many + 300, 1},
        {"an unterminated line waits for its line feed",
         [&] { append(path, lines(1, 1000).substr(0, 20)); }, many + 3, many + 300, 1},
        {"its line feed comes", [&] { append(path, lines(1, 1000).substr(20)); }, many + 4, many + 1300, 1},
        {"rotated: a new file at the path is summed afresh",
         [&] {
             ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
             write_file(path, lines(2, 7));
         },
         2, 14, 0},
        {"cut short in place: summed afresh", [&] { write_file(path, lines(1, 5)); }, 1, 5, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        ASSERT_TRUE(sums.catch_up(path, kNoLimit));
        // Every grouping must agree on the totals after each change.
        for (UsageGroupBy by : kUsageGroupings) {
            const UsageReport& report = sums.report(by);
            EXPECT_EQ(report.total.requests, step.requests);
            EXPECT_EQ(report.total.fresh_in, step.fresh_in);
            EXPECT_EQ(report.malformed, step.malformed);
        }
    }
    ASSERT_EQ(std::remove(path.c_str()), 0);
    // Once the file is gone, catch_up fails with "cannot read", the path and the system's error
    // text.
    auto gone = sums.catch_up(path, kNoLimit);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().text, "cannot read " + path + ": No such file or directory");
}

TEST(UsageService, AnswersWhatIsSummedAndSaysWhenItIsNotAll) {
    TempDir dir;
    std::string path = dir.file("usage.jsonl");
    // The model "<i>" line comes last, after more than two read steps, so seeing it escaped on a
    // page shows the whole file was read.
    write_file(path, lines(2 * kLedgerReadStep / lines(1, 1).size() + 10, 1) + lines(1, 1, "<i>"));
    auto service = UsageService::start(UsageSource{path, nullptr, ""}, process_metrics());
    ASSERT_TRUE(service) << service.error().text;

    UsageRequest json;
    json.target = UsageTarget::Json;
    json.query = UsageJsonQuery{UsageGroupBy::Model, 0};
    UsageRequest page;
    page.target = UsageTarget::Page;

    // Due at once: the page shows the part summed and reloads soon; the
    // JSON asks to be asked again.
    json.read_until_ms = kAtOnce;
    // When the answer is due at once, the JSON answer is a 503 with Retry-After: 1. The page
    // instead shows the part summed so far and reloads after 3 seconds.
    std::string partial = (*service)->answer(json);
    EXPECT_TRUE(partial.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << partial;
    EXPECT_NE(partial.find("\r\nRetry-After: 1\r\n"), std::string::npos);
    EXPECT_NE(partial.find("still reading the ledger"), std::string::npos);
    page.read_until_ms = kAtOnce;
    std::string partial_page = (*service)->answer(page);
    EXPECT_NE(partial_page.find("Still reading the ledger"), std::string::npos);
    EXPECT_NE(partial_page.find("content=\"3\""), std::string::npos);

    // Given time, the same as the report over the file.
    json.read_until_ms = kNoLimit;
    std::string whole = (*service)->answer(json);
    ASSERT_TRUE(whole.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")) << whole;
    UsageReport report;
    report.query.by = UsageGroupBy::Model;
    // A reference report is built straight from the file with the same grouping. The JSON body
    // after the blank line must equal it byte for byte.
    for (const std::string& l : test::lines_of(test::read_file(path))) add_ledger_line(report, l);
    EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), usage_json(report));
    page.read_until_ms = kNoLimit;
    std::string full_page = (*service)->answer(page);
    EXPECT_TRUE(full_page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
    // The page's Content-Security-Policy header carries usage_page_csp() unchanged.
    EXPECT_NE(full_page.find("\r\nContent-Security-Policy: " + usage_page_csp() + "\r\n"), std::string::npos);
    EXPECT_EQ(full_page.find("Still reading"), std::string::npos);
    EXPECT_NE(full_page.find("&lt;i&gt;"), std::string::npos);
}

}  // namespace
}  // namespace quib
