// Without delta-text counting the scanner skips runs of event-stream lines by
// searching for its hint words; with counting on it walks every line. Both
// must pick the same lines: generated streams full of near-misses of the
// hint words, fed in random pieces, give the same usage, tools and model
// either way.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quib/response_scanner.h"

namespace quib {
namespace {

constexpr int kStreams = 300;
constexpr int kMaxLines = 60;
constexpr int kMaxFillerTokens = 30;
// Pieces long enough to hold many whole lines, and short ones.
constexpr size_t kMaxPiece = 2000;

// Text inside a JSON string: letters of the anchors, escaped quotes before
// "m", and cut-off hint words.
std::string filler(std::mt19937& rng) {
    static const std::vector<std::string> kTokens = {"u", "s", "n", "C", "m", "a", "e", "l", "o", " ", "_",
                                                     "\\\"", "\\\"m", "us", "nC", "usag", "tool_us", "functionCal",
                                                     "sage", "ool_use", "unctionCall", "mode"};
    std::string out;
    int count = std::uniform_int_distribution<int>(0, kMaxFillerTokens)(rng);
    for (int i = 0; i < count; ++i) out += kTokens[std::uniform_int_distribution<size_t>(0, kTokens.size() - 1)(rng)];
    return out;
}

std::string line(std::mt19937& rng) {
    int n = std::uniform_int_distribution<int>(0, 999)(rng);
    std::string pad = filler(rng);
    std::string text;
    switch (std::uniform_int_distribution<int>(0, 8)(rng)) {
        case 0:
            text = R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":")" + pad + R"("}})";
            break;
        case 1:
            text = R"(data: {"type":"message_delta","pad":")" + pad + R"(","usage":{"output_tokens":)" +
                   std::to_string(n) + "}}";
            break;
        case 2:
            text = R"(data:{"type":"content_block_start","content_block":{"type":"tool_use","name":"tool)" +
                   std::to_string(n) + R"("},"pad":")" + pad + R"("})";
            break;
        case 3:
            text = R"(data: {"pad":")" + pad + R"(","model":"model)" + std::to_string(n) + R"("})";
            break;
        case 4:
            text = "event: " + pad;
            break;
        case 5:
            text = ": " + pad;
            break;
        case 6:
            break;
        case 7:
            text = R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"fn)" + std::to_string(n) +
                   R"("}}]}}],"pad":")" + pad + R"("})";
            break;
        case 8:
            text = "data:" + pad + "usage";
            break;
    }
    return text + (std::uniform_int_distribution<int>(0, 1)(rng) ? "\n" : "\r\n");
}

auto outcome(const UsageResult& r) {
    return std::tuple(r.tokens_in, r.tokens_out, r.cache_read_tokens, r.cache_write_tokens, r.tools, r.model);
}

TEST(ScannerHintSearch, SkippingLinesPicksTheSameLinesAsWalkingThem) {
    std::mt19937 rng(20240611);
    int with_usage = 0;
    for (int s = 0; s < kStreams; ++s) {
        std::string stream;
        int lines = std::uniform_int_distribution<int>(1, kMaxLines)(rng);
        for (int i = 0; i < lines; ++i) stream += line(rng);
        // Sometimes an unfinished last line, which neither way handles.
        if (rng() % 4 == 0) stream += R"(data: {"usage":{"output_tokens":5}})";

        for (Provider provider : {Provider::Anthropic, Provider::Gemini}) {
            SCOPED_TRACE(testing::Message() << "stream " << s << " provider " << static_cast<int>(provider) << ":\n"
                                            << stream);
            ResponseScanner walked = ResponseScanner::new_for_body(provider, 200, ScanMode::EventStream, true);
            walked.feed(stream);
            UsageResult expected = walked.finish();
            ResponseScanner whole = ResponseScanner::new_for_body(provider, 200, ScanMode::EventStream, false);
            whole.feed(stream);
            ASSERT_EQ(outcome(whole.finish()), outcome(expected));
            ResponseScanner pieces = ResponseScanner::new_for_body(provider, 200, ScanMode::EventStream, false);
            for (size_t at = 0; at < stream.size();) {
                size_t piece = std::uniform_int_distribution<size_t>(1, kMaxPiece)(rng);
                pieces.feed(std::string_view(stream).substr(at, piece));
                at += piece;
            }
            ASSERT_EQ(outcome(pieces.finish()), outcome(expected));
            if (expected.tokens_out) ++with_usage;
        }
    }
    // The streams exercise the words, not just their near-misses.
    EXPECT_GT(with_usage, kStreams / 2);
}

}  // namespace
}  // namespace quib
