// Reading many ledgers as one: files, directories with rotated and
// gzip-compressed ledgers, standard input, and what fails or is skipped. The
// line splitter is also fed every split of its input.
#include "app/ledger_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/compression.h"
#include "support/process.h"

namespace quib {
namespace {

using test::TempDir;
using test::write_file;

// 2026-12-01 10:00 UTC.
constexpr uint64_t kDay1 = 1796119200000;

// Builds one ledger line. The cases always pass tokens_out as ten times fresh_in, which the sum
// check relies on.
std::string line(uint64_t fresh, uint64_t out, std::string_view model = "m") {
    return "{\"ts\":" + std::to_string(kDay1) + ",\"provider\":\"anthropic\",\"model\":\"" + std::string(model) +
           "\",\"fresh_in\":" + std::to_string(fresh) + ",\"tokens_out\":" + std::to_string(out) + "}\n";
}

TEST(LedgerFiles, ManyLedgersSumAsOne) {
    TempDir dir;
    // A directory as logrotate leaves it, plus files that are no ledger.
    ASSERT_EQ(::mkdir(dir.file("rotated").c_str(), 0700), 0);
    write_file(dir.file("rotated/usage.jsonl"), line(1, 10));
    write_file(dir.file("rotated/usage.jsonl.1"), line(2, 20));
    // A rotated, compressed ledger holding two lines.
    write_file(dir.file("rotated/usage.jsonl.2.gz"), test::gzip_compress(line(4, 40) + line(8, 80)));
    // Two gzip members in one file, as `cat a.gz b.gz` makes.
    write_file(dir.file("rotated/usage.jsonl.3.gz"),
               test::gzip_compress(line(16, 160)) + test::gzip_compress(line(32, 320)));
    // Neither this file nor the directory below adds to the directory's sum, even though the
    // directory's name contains ".jsonl".
    write_file(dir.file("rotated/notes.txt"), "not a ledger\n");
    ASSERT_EQ(::mkdir(dir.file("rotated/old.jsonl.d").c_str(), 0700), 0);
    // The malformed middle line is counted and skipped; the two good lines still sum to 100 + 200.
    write_file(dir.file("a.jsonl"), line(100, 1000) + "not json\n" + line(200, 2000, "n"));
    write_file(dir.file("b.jsonl"), line(300, 3000));
    // No line feed at the end: the rest is a line.
    write_file(dir.file("unterminated.jsonl"), line(5, 50) + line(6, 60).substr(0, line(6, 60).size() - 1));
    // The first line is one byte longer than kMaxLedgerLine. It is skipped as malformed, and the
    // line after it still counts.
    write_file(dir.file("overlong.jsonl"), std::string(kMaxLedgerLine + 1, ' ') + "\n" + line(7, 70));
    write_file(dir.file("empty"), "");
    ASSERT_EQ(::mkdir(dir.file("nothing").c_str(), 0700), 0);
    // A gzip stream cut off after 20 bytes. It must fail rather than yield a partial sum.
    write_file(dir.file("bad.gz"), test::gzip_compress(line(1, 1)).substr(0, 20));

    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string stdin_bytes;
        uint64_t requests, fresh_in, malformed;
        std::vector<std::pair<std::string, uint64_t>> skipped;
        std::string error;  // a regular expression; empty: the sum succeeds
    };
    // Worked sums: the rotated directory gives 1 + 2 + 4 + 8 + 16 + 32 = 63 over 6 lines. Standard
    // input adds 9 to b.jsonl's 300, and its "[]" line counts as malformed.
    const Case cases[] = {
        {"two files, a malformed line counted against its file",
         {dir.file("a.jsonl"), dir.file("b.jsonl")}, "", 3, 600, 1, {{dir.file("a.jsonl"), 1}}, ""},
        {"a directory: rotated and compressed ledgers, nothing else",
         {dir.file("rotated")}, "", 6, 63, 0, {}, ""},
        {"standard input among files, gzip-compressed",
         {dir.file("b.jsonl"), "-"}, test::gzip_compress(line(9, 90) + "[]\n"), 2, 309, 1,
         {{"standard input", 1}}, ""},
        {"an unterminated last line", {dir.file("unterminated.jsonl")}, "", 2, 11, 0, {}, ""},
        {"a line longer than any ledger line", {dir.file("overlong.jsonl")}, "", 1, 7, 1,
         {{dir.file("overlong.jsonl"), 1}}, ""},
        {"an empty file", {dir.file("empty")}, "", 0, 0, 0, {}, ""},
        {"a missing file fails before anything is read", {dir.file("a.jsonl"), dir.file("absent.jsonl")}, "", 0, 0,
         0, {}, "^cannot read .*/absent.jsonl: No such file or directory$"},
        {"a directory without ledgers", {dir.file("nothing")}, "", 0, 0, 0, {}, "^cannot read .*/nothing: no \\*.jsonl"},
        {"damaged gzip data", {dir.file("bad.gz")}, "", 0, 0, 0, {}, "^cannot read .*/bad.gz: the gzip data ends early$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Standard input reaches sum_ledgers as the read end of this pipe.
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        // The writer runs on its own thread so sum_ledgers can read while it writes, and closing
        // the write end gives the reader end of file. Cases that name no "-" still get the empty
        // write and the close.
        std::thread feeder([&] {
            (void)!::write(pipe_fds[1], c.stdin_bytes.data(), c.stdin_bytes.size());
            ::close(pipe_fds[1]);
        });
        UsageReport report;
        auto skipped = sum_ledgers(c.files, report, pipe_fds[0]);
        // The writer is joined before the read end is closed, so it never writes into a closed
        // pipe.
        feeder.join();
        ::close(pipe_fds[0]);
        if (!c.error.empty()) {
            ASSERT_FALSE(skipped.has_value());
            EXPECT_TRUE(std::regex_search(skipped.error().text, std::regex(c.error))) << skipped.error().text;
            // A failure leaves the report empty even when a good file came first in the list, as
            // in the missing-file case.
            EXPECT_EQ(report.total.requests, 0u);
            continue;
        }
        ASSERT_TRUE(skipped.has_value()) << skipped.error().text;
        EXPECT_EQ(report.total.requests, c.requests);
        EXPECT_EQ(report.total.fresh_in, c.fresh_in);
        // This holds because every line's tokens_out is ten times its fresh_in.
        EXPECT_EQ(report.total.tokens_out, c.fresh_in * 10);
        EXPECT_EQ(report.malformed, c.malformed);
        std::vector<std::pair<std::string, uint64_t>> got;
        // Skipped lines are reported per ledger, with standard input listed under the name
        // "standard input".
        for (const SkippedLines& s : *skipped) got.emplace_back(s.ledger, s.lines);
        EXPECT_EQ(got, c.skipped);
    }
}

// The same lines whatever the read boundaries: whole, byte by byte, and split
// at every point.
TEST(LedgerFiles, TheSplitterGivesTheSameLinesAtEverySplit) {
    // The long line runs 3 bytes past kMaxLedgerLine, and the last line has no line feed.
    const std::string input = "a\n\nbc\r\n" + std::string(kMaxLedgerLine + 3, 'x') + "\nlast";
    // Empty lines are kept, and a carriage return stays part of its line. An overlong line arrives
    // as nullopt.
    const std::vector<std::string> expected = {"a", "", "bc\r", "(overlong)", "last"};
    auto split = [](const std::vector<std::string_view>& pieces) {
        std::vector<std::string> lines;
        LedgerLineSplitter splitter;
        auto on_line = [&](std::optional<std::string_view> l) { lines.push_back(l ? std::string(*l) : "(overlong)"); };
        for (std::string_view piece : pieces) splitter.feed(piece, on_line);
        // finish delivers the unterminated "last".
        splitter.finish(on_line);
        return lines;
    };
    EXPECT_EQ(split({input}), expected);
    // The cuts fall inside the first lines, at the start of the long line (7) and one byte into it
    // (8), inside the long line, just before the final line feed, and inside "last".
    for (size_t at : {size_t{1}, size_t{2}, size_t{7}, size_t{8}, kMaxLedgerLine, input.size() - 5, input.size() - 1}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(split({std::string_view(input).substr(0, at), std::string_view(input).substr(at)}), expected);
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < input.size(); ++i) bytes.push_back(std::string_view(input).substr(i, 1));
    EXPECT_EQ(split(bytes), expected);
}

}  // namespace
}  // namespace quib
