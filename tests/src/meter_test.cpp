/*
 * Tests meter_exchange, which turns a finished exchange into token counts. Usage the response
 * reported is taken as measured. An exchange without usage is estimated from its request body and
 * response length, but only under a rule that allows it. Chat completion paths split the prompt
 * into cache reads, cache writes and fresh tokens through a ChatCache kept across calls. The
 * fixture's rule estimates at 4 characters per token, so every expected count follows from body
 * and output lengths, and the debug log is captured to see when an unestimated exchange is
 * reported.
 */
#include "exchange/meter.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <optional>
#include <string>
#include <string_view>

#include "quib/decompress.h"
#include "quib/log.h"

namespace quib {
namespace {

// The default time of an exchange. The chat test sends its second turn ten seconds after it.
constexpr uint64_t kT0 = 1'700'000'000'000;
constexpr std::string_view kHost = "api.example.test";

std::string gzip(std::string_view data) {
    z_stream zs{};
    // A window of 15 + 16 asks zlib for a gzip wrapper instead of a zlib one.
    EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Sized so that one Z_FINISH call holds the whole stream, which the Z_STREAM_END check below
    // requires.
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Trimmed to what deflate actually wrote.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string zstd(std::string_view data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// Runs `call` with the debug log on and returns what it wrote to stderr.
template <typename Call>
std::string debug_output(Call call) {
    // The debug log is switched off again after the call, so later output is not captured with it.
    set_debug_enabled(true);
    testing::internal::CaptureStderr();
    call();
    std::string out = testing::internal::GetCapturedStderr();
    set_debug_enabled(false);
    return out;
}

class MeterExchange : public testing::Test {
protected:
    MeterExchange() {
        estimating_.host = std::string(kHost);
        estimating_.tokenizer = "cl100k";  // 4 characters per token
        estimating_.estimate_unmeasured = true;
        // Two path patterns. The estimation test's "/v1/messages?beta=1" is still estimated, so a
        // query string does not stop the match, and the chat path matches the second pattern.
        estimating_.completion_path = "/v1/messages, */completion";
    }

    // Connection 42 and the host are fixed. The cache is the fixture's, so calls within one test
    // see each other's conversations.
    MeteredTokens meter(const UsageResult& usage, const WhitelistDecision& decision, std::string_view method,
                        std::string_view path, std::string_view body, uint64_t response_chars = 400,
                        std::optional<std::string_view> request_model = "claude-req", uint64_t now = kT0) {
        return meter_exchange(usage, decision, request_model, method, path, body, response_chars, 42, kHost, now,
                              cache_);
    }

    WhitelistRule estimating_;
    // Whitelisted by the estimating rule.
    WhitelistDecision estimate_{true, &estimating_};
    // gtest builds a fresh fixture for each test, so each test starts with an empty cache.
    ChatCache cache_;
};

TEST_F(MeterExchange, MeasuredUsageIsKeptEvenWhenTheRuleEstimates) {
    UsageResult usage;
    usage.tokens_in = 215;
    usage.tokens_out = 7;
    usage.cache_read_tokens = 200;
    usage.cache_write_tokens = 5;
    usage.model = "claude-resp";
    MeteredTokens tokens = meter(usage, estimate_, "POST", "/v1/messages", std::string(4000, 'x'));
    EXPECT_TRUE(tokens.measured);
    EXPECT_EQ(tokens.tokens_in, 215u);
    EXPECT_EQ(tokens.tokens_out, 7u);
    EXPECT_EQ(tokens.cache_read_tokens, 200u);
    EXPECT_EQ(tokens.cache_write_tokens, 5u);
    // Fresh input is what remains of tokens_in after the cache: 215 - 200 - 5 = 10.
    EXPECT_EQ(tokens.fresh, 10u);
    EXPECT_EQ(tokens.model, "claude-resp");

    UsageResult output_only;
    output_only.tokens_out = 3;
    // Output alone is enough to count as measured, and the 4000-character body is not estimated.
    tokens = meter(output_only, estimate_, "POST", "/v1/messages", std::string(4000, 'x'));
    EXPECT_TRUE(tokens.measured);
    EXPECT_EQ(tokens.tokens_in, 0u);
    EXPECT_EQ(tokens.tokens_out, 3u);
    // Without a response model, the request's model is recorded.
    EXPECT_EQ(tokens.model, "claude-req");
}

TEST_F(MeterExchange, UnestimatedExchangesCountNothing) {
    WhitelistRule no_estimate = estimating_;
    no_estimate.estimate_unmeasured = false;
    // The line an unestimated but whitelisted exchange logs, naming the connection, model, host,
    // method and path.
    const std::string kLine =
        "[quib-proxy] [C42] conn 42 unmeasured model=claude-req host=api.example.test method=GET path=/v1/messages "
        "left at 0 tokens (no estimate_unmeasured/completion_path rule match)\n";
    struct Case {
        std::string name;
        WhitelistDecision decision;
        std::string method;
        std::optional<std::string_view> request_model;
        std::string expected_log;
    };
    // The log line appears only for a whitelisted exchange with a known model. A GET is not
    // estimated even under an estimating rule.
    const Case kCases[] = {
        {"GET under an estimating rule", estimate_, "GET", "claude-req", kLine},
        {"rule without estimation", {true, &no_estimate}, "GET", "claude-req", kLine},
        {"whitelisted by the default action", {true, nullptr}, "GET", "claude-req", kLine},
        {"not whitelisted", {false, nullptr}, "GET", "claude-req", ""},
        {"no model known", estimate_, "GET", std::nullopt, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        UsageResult usage;
        usage.cache_read_tokens = 30;  // kept, although nothing is measured
        usage.streamed_text_chars = 800;
        MeteredTokens tokens;
        std::string log = debug_output([&] {
            tokens = meter(usage, c.decision, c.method, "/v1/messages", std::string(4000, 'x'), 400, c.request_model);
        });
        EXPECT_FALSE(tokens.measured);
        EXPECT_EQ(tokens.tokens_in, 0u);
        EXPECT_EQ(tokens.tokens_out, 0u);
        EXPECT_EQ(tokens.cache_read_tokens, 30u);
        EXPECT_EQ(tokens.cache_write_tokens, 0u);
        EXPECT_EQ(tokens.fresh, 0u);
        EXPECT_EQ(log, c.expected_log);
    }
}

// The record holds the request body decoded (decoded_request_body); the
// estimate reads it as it is.
TEST_F(MeterExchange, EstimatesFromTheDecodedBodyAndTheOutput) {
    const std::string kPlain(4000, 'x');  // not JSON: counted whole
    struct Case {
        std::string name;
        std::string body;
        std::optional<uint64_t> streamed_chars;
        uint64_t tokens_in;
        uint64_t tokens_out;
    };
    // The plain body gives 4000 / 4 = 1000 tokens in and 400 / 4 = 100 out; 800 streamed
    // characters give 200 out instead. The fake gzip is read as 400 raw bytes, giving 100 tokens.
    // A streamed count of 0 gives no output even though the response length is 400.
    const Case kCases[] = {
        {"plain body, output from the response length", kPlain, std::nullopt, 1000, 100},
        {"streamed text wins over the response length", kPlain, 800, 1000, 200},
        {"gzip body is measured decoded", gzip(kPlain), std::nullopt, 1000, 100},
        {"zstd body is measured decoded", zstd(kPlain), std::nullopt, 1000, 100},
        {"gzip magic without gzip is measured raw", "\x1f\x8b" + std::string(398, 'x'), std::nullopt, 100, 100},
        {"empty body and no output", "", 0, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        UsageResult usage;
        usage.streamed_text_chars = c.streamed_chars;
        MeteredTokens tokens;
        // The body goes through decoded_request_body first, as the record holds it. An estimate
        // logs nothing.
        std::string log = debug_output([&] { tokens = meter(usage, estimate_, "POST", "/v1/messages?beta=1", decoded_request_body(c.body)); });
        EXPECT_FALSE(tokens.measured);
        EXPECT_EQ(tokens.tokens_in, c.tokens_in);
        EXPECT_EQ(tokens.tokens_out, c.tokens_out);
        EXPECT_EQ(tokens.cache_read_tokens, 0u);
        EXPECT_EQ(tokens.cache_write_tokens, 0u);
        // With no cache split, every estimated input token is fresh.
        EXPECT_EQ(tokens.fresh, c.tokens_in);
        EXPECT_EQ(log, "");
    }
}

TEST_F(MeterExchange, ClaudeTokenizerUsesTheResponseModelElseTheRequestModel) {
    WhitelistRule claude = estimating_;
    claude.tokenizer = "claude";
    WhitelistDecision decision{true, &claude};
    const std::string kBody(3000, 'x');
    // Request model only: opus 4.7 counts 3.0 characters per token.
    MeteredTokens tokens = meter({}, decision, "POST", "/v1/messages", kBody, 300, "claude-opus-4-7");
    // 3000 / 3.0 = 1000 in, and 300 / 3.0 = 100 out.
    EXPECT_EQ(tokens.tokens_in, 1000u);
    EXPECT_EQ(tokens.tokens_out, 100u);
    EXPECT_EQ(tokens.model, "claude-opus-4-7");
    // A response model overrides it: sonnet 4.5 counts 3.5.
    UsageResult usage;
    usage.model = "claude-sonnet-4-5";
    tokens = meter(usage, decision, "POST", "/v1/messages", kBody, 350, "claude-opus-4-7");
    // 3000 / 3.5 = 857.1, counted as 857; 350 / 3.5 = 100.
    EXPECT_EQ(tokens.tokens_in, 857u);
    EXPECT_EQ(tokens.tokens_out, 100u);
    EXPECT_EQ(tokens.model, "claude-sonnet-4-5");
}

TEST_F(MeterExchange, ChatCompletionsSplitThePromptThroughTheCache) {
    const std::string kPath = "/api/organizations/o/chat_conversations/c1/completion";
    // Neither usage nor a request model is given; the body carries the system text and the prompt.
    const std::string kBody = R"({"model":"claude-x","system":")" + std::string(4000, 's') + R"(","prompt":"hello"})";
    // First turn: the 4002-character prefix is written, "hello" (7) is fresh.
    MeteredTokens first = meter({}, estimate_, "POST", kPath, kBody, 400, std::nullopt, kT0);
    EXPECT_EQ(first.cache_read_tokens, 0u);
    EXPECT_EQ(first.cache_write_tokens, 1001u);  // 4002 / 4 = 1000.5
    EXPECT_EQ(first.fresh, 2u);                  // 7 / 4 = 1.75
    // Input is the written prefix plus the fresh prompt: 1001 + 2.
    EXPECT_EQ(first.tokens_in, 1003u);
    EXPECT_EQ(first.tokens_out, 100u);
    // Ten seconds later the prefix and the conversation so far (7 + 400) are read.
    MeteredTokens second = meter({}, estimate_, "POST", kPath, kBody, 400, std::nullopt, kT0 + 10'000);
    EXPECT_EQ(second.cache_read_tokens, 1102u);  // 4409 / 4 = 1102.25
    EXPECT_EQ(second.cache_write_tokens, 0u);
    // 1102 read plus 2 fresh; the prompt counts as fresh again on each turn.
    EXPECT_EQ(second.tokens_in, 1104u);
    EXPECT_EQ(second.fresh, 2u);
}

}  // namespace
}  // namespace quib
