/*
 * Tests ResponseScanner, which reads either a whole HTTP/1.1 response (interim heads, final head,
 * chunked or plain body) or a bare body, and reports token counts, cache counts, tool names, model
 * and a count of streamed text. It also tests the HTTP/2 adapter, which drives a scanner through
 * new_http2_scan, scan_http2_data and finish_http2_scan and keeps body_bytes and an optional
 * capture in Http2ScanState. Most tests feed the same input several ways: whole, one byte at a
 * time, and split at every possible cut. Each way must give the result the fixtures and tables
 * expect, so results never depend on where input pieces end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quib/response_scanner.h"
#include "support/http1_wire.h"
#include "support/compression.h"

namespace quib {
namespace {

using test::chunked;

using test::read_fixture;

constexpr std::string_view kEventStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
// The charset parameter after the media type checks that parameters do not stop the event-stream
// mode from being chosen.
constexpr std::string_view kChunkedEventStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n";
// Used only by the chunk-size test, which needs a JSON body so the whole body is parsed once at
// finish.
constexpr std::string_view kChunkedJsonHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

// Field order matches the brace lists in the tables below: in, out, cache read, cache write, text
// count, tools, model. A nullopt means the scanner must report no value.
struct Expected {
    std::optional<uint64_t> tokens_in = std::nullopt;
    std::optional<uint64_t> tokens_out = std::nullopt;
    std::optional<uint64_t> cache_read = std::nullopt;
    std::optional<uint64_t> cache_write = std::nullopt;
    std::optional<uint64_t> streamed_text_chars = std::nullopt;
    std::vector<std::string> tools = {};
    std::optional<std::string> model = std::nullopt;
};

// Also checks that tool_calls equals the number of collected names, so each listed tool counts as
// exactly one call.
void expect_result(const UsageResult& result, const Expected& expected) {
    EXPECT_EQ(result.tokens_in, expected.tokens_in);
    EXPECT_EQ(result.tokens_out, expected.tokens_out);
    EXPECT_EQ(result.cache_read_tokens, expected.cache_read);
    EXPECT_EQ(result.cache_write_tokens, expected.cache_write);
    EXPECT_EQ(result.streamed_text_chars, expected.streamed_text_chars);
    EXPECT_EQ(result.tools, expected.tools);
    EXPECT_EQ(result.tool_calls, expected.tools.size());
    EXPECT_EQ(result.model, expected.model);
}

// Turns a result back into an Expected, so a reference scan (for example an unchunked one) can
// serve as the expectation for other scans.
Expected expected_of(const UsageResult& result) {
    return {result.tokens_in,          result.tokens_out, result.cache_read_tokens, result.cache_write_tokens,
            result.streamed_text_chars, result.tools,      result.model};
}

// Body-only scanner with status 200 in event-stream mode, so no HTTP head or chunk framing is
// involved. Text counting is on unless the caller turns it off.
UsageResult scan_body(Provider provider, std::string_view body, bool count_text = true) {
    ResponseScanner scanner = ResponseScanner::new_for_body(provider, 200, ScanMode::EventStream, count_text);
    scanner.feed(body);
    return scanner.finish();
}

// One-byte feeds put a piece boundary at every position in the head, in the chunk framing and in
// the body.
UsageResult scan_response_bytewise(Provider provider, std::string_view response) {
    ResponseScanner scanner = ResponseScanner::new_for_response(provider, false);
    for (char byte : response) scanner.feed(std::string_view(&byte, 1));
    return scanner.finish();
}

struct FixtureCase {
    std::string_view file;
    Provider provider;
    bool count_text;
    Expected expected;
    // The stream's "usage" keys renamed, so that it reports no token counts.
    bool without_counts = false;
};

// Text is counted for an estimate only, which token counts make needless:
// a stream that reports them ends up with no count.
const FixtureCase kFixtureCases[] = {
    {"anthropic_tool_use.sse", Provider::Anthropic, true,
     {2520, 89, 2048, 0, std::nullopt, {"get_weather"}, "claude-sonnet-4-5-20250929"}},
    {"anthropic_tool_use.sse", Provider::Anthropic, true,
     {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 85, {"get_weather"}, "claude-sonnet-4-5-20250929"},
     true},
    {"anthropic_tool_use.sse", Provider::Anthropic, false,
     {2520, 89, 2048, 0, std::nullopt, {"get_weather"}, "claude-sonnet-4-5-20250929"}},
    // OpenAI streams name their tool calls, but names are not collected from them.
    {"openai_chat_tool_call.sse", Provider::OpenAi, true,
     {82, 18, 64, std::nullopt, std::nullopt, {}, "gpt-4.1-2025-04-14"}},
    {"gemini_stream_function_call.sse", Provider::Gemini, true,
     {31, 14, std::nullopt, std::nullopt, std::nullopt, {"get_weather"}, "gemini-2.0-flash"}},
};

// Rewrites each "usage": key (8 bytes) as "no_usage": (11 bytes). The next search starts just past
// the 11 written bytes, so the replacement is never matched again. For the Anthropic fixture this
// removes every count, which is what makes the text estimate appear.
std::string without_usage_keys(std::string body) {
    const std::string_view key = "\"usage\":";
    const std::string_view renamed = "\"no_usage\":";
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + renamed.size())) {
        body.replace(at, key.size(), renamed);
    }
    return body;
}

// Each fixture is scanned whole first. Then it is scanned once for every cut from 0 to
// body.size(), with an empty feed between the two halves to show an empty piece changes nothing.
TEST(ResponseScanner, ProviderStreamsAtEverySplit) {
    for (const auto& c : kFixtureCases) {
        SCOPED_TRACE(std::string(c.file) + (c.count_text ? " counting text" : "") +
                     (c.without_counts ? " without token counts" : ""));
        const std::string fixture = read_fixture(c.file);
        const std::string body = c.without_counts ? without_usage_keys(fixture) : fixture;
        // Guards against a missing fixture, which would make the split loop test nothing.
        ASSERT_FALSE(body.empty());
        expect_result(scan_body(c.provider, body, c.count_text), c.expected);

        for (size_t cut = 0; cut <= body.size(); ++cut) {
            ResponseScanner scanner = ResponseScanner::new_for_body(c.provider, 200, ScanMode::EventStream, c.count_text);
            scanner.feed(std::string_view(body).substr(0, cut));
            scanner.feed("");
            scanner.feed(std::string_view(body).substr(cut));
            UsageResult result = scanner.finish();
            // Only in, out, text count and tools are compared per split. The first failing cut
            // reports in full and then stops the loop, so one fault does not produce thousands of
            // failures.
            if (result.tokens_in != c.expected.tokens_in || result.tokens_out != c.expected.tokens_out ||
                result.streamed_text_chars != c.expected.streamed_text_chars || result.tools != c.expected.tools) {
                ADD_FAILURE() << "split at " << cut;
                expect_result(result, c.expected);
                break;
            }
        }
    }
}

// The 100 and 103 interim heads must be skipped, and the 200 head that follows is the one that
// decides status, chunking and mode.
TEST(ResponseScanner, HeadByteAtATimeAfterInterimHeads) {
    const std::string body = read_fixture("anthropic_tool_use.sse");
    const std::string response = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n" +
                                 std::string(kChunkedEventStreamHead) + chunked(body, 100);
    ResponseScanner scanner = ResponseScanner::new_for_response(Provider::Anthropic, false);
    for (size_t i = 0; i < response.size(); ++i) {
        scanner.feed(std::string_view(response).substr(i, 1));
        // While the final head is incomplete, chunked() must stay false. That includes the bytes
        // of the interim heads, so their fields never leak into the final state.
        if (!scanner.head_seen()) {
            EXPECT_FALSE(scanner.chunked());
        }
    }
    EXPECT_TRUE(scanner.head_seen());
    EXPECT_EQ(scanner.status(), 200);
    EXPECT_TRUE(scanner.chunked());
    EXPECT_TRUE(scanner.chunks_ended());
    EXPECT_EQ(scanner.mode(), ScanMode::EventStream);
    expect_result(scanner.finish(), {2520, 89, 2048, 0, std::nullopt, {"get_weather"}, "claude-sonnet-4-5-20250929"});
}

// A response head longer than kMaxScannedHead, one with a status line that is not HTTP, or one
// with too many fields disables the scanner. A head of exactly the limit is accepted. Whole and
// bytewise feeding must agree.
TEST(ResponseScanner, HeadMustEndWithinTheLimitWhateverTheSplit) {
    const std::string event = "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":40}}\n\n";
    auto head_of_length = [](size_t length) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Pad: ";
        // The padding is sized so that prefix + padding + the closing CR LF CR LF is exactly
        // length bytes. length must exceed the prefix plus 4.
        head += std::string(length - head.size() - 4, 'p');
        return head + "\r\n\r\n";
    };
    struct Case {
        std::string_view name;
        std::string response;
        bool disabled;
    };
    const Case cases[] = {
        {"16385 bytes without an end", [] {
             // Never sends the blank line, so the head only grows past the limit and never ends.
             std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
             return head + std::string(kMaxScannedHead + 1 - head.size(), 'p');
         }(), true},
        {"head of exactly the limit", head_of_length(kMaxScannedHead) + event, false},
        {"head one byte over the limit", head_of_length(kMaxScannedHead + 1) + event, true},
        {"status line that is not HTTP", "SPDY/3 200 OK\r\n\r\n" + event, true},
        {"66 header fields", [] {
             std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
             // These 65 fields plus Content-Type make 66 header fields, which the scanner rejects.
             for (int i = 0; i < 65; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
             return head + "\r\n";
         }() + event, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        ResponseScanner whole = ResponseScanner::new_for_response(Provider::Anthropic, false);
        whole.feed(c.response);
        EXPECT_EQ(whole.disabled(), c.disabled);
        // A disabled scanner reports nothing. An enabled one reads output_tokens 40 from the
        // single event.
        EXPECT_EQ(whole.finish().tokens_out, c.disabled ? std::nullopt : std::optional<uint64_t>(40));
        UsageResult bytewise = scan_response_bytewise(Provider::Anthropic, c.response);
        EXPECT_EQ(bytewise.tokens_out, c.disabled ? std::nullopt : std::optional<uint64_t>(40));
    }
}

TEST(ResponseScanner, ContentTypeChoosesTheMode) {
    struct Case {
        // Media type matching ignores case ("Text/Event-Stream"). An unknown type or a missing
        // field gives Ignore and disables scanning.
        std::string_view content_type;  // "" for no field
        std::optional<ScanMode> mode;
        bool disabled;
    };
    const Case cases[] = {
        {"Text/Event-Stream; charset=utf-8", ScanMode::EventStream, false},
        {"application/json; charset=utf-8", ScanMode::Json, false},
        {"text/html", ScanMode::Ignore, true},
        {"", ScanMode::Ignore, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.content_type));
        std::string head = "HTTP/1.1 200 OK\r\n";
        if (!c.content_type.empty()) head += "Content-Type: " + std::string(c.content_type) + "\r\n";
        ResponseScanner scanner = ResponseScanner::new_for_response(Provider::Anthropic, false);
        scanner.feed(head + "\r\n");
        EXPECT_EQ(scanner.mode(), c.mode);
        EXPECT_EQ(scanner.disabled(), c.disabled);
        scanner.feed("{\"usage\":{\"output_tokens\":4}}");
        // The same bare JSON body is fed in every case. Only Json mode reads it; an event stream
        // needs a data: prefix, and Ignore reads nothing.
        EXPECT_EQ(scanner.finish().tokens_out, c.mode == ScanMode::Json ? std::optional<uint64_t>(4) : std::nullopt);
    }
}

// The unchunked scan of the fixture, with text counting off, is the reference that every chunked
// form must match.
TEST(ResponseScanner, ChunkedStreamMatchesUnchunkedAtEverySplit) {
    const std::string body = read_fixture("anthropic_tool_use.sse");
    const Expected unchunked = expected_of(scan_body(Provider::Anthropic, body, false));
    // Chunk sizes that put chunk boundaries inside lines and inside CR LF pairs.
    for (size_t chunk_size : {1, 2, 7, 13, 64, 4096}) {
        SCOPED_TRACE(chunk_size);
        const std::string response = std::string(kChunkedEventStreamHead) + chunked(body, chunk_size);
        expect_result(scan_response_bytewise(Provider::Anthropic, response), unchunked);
        // The quadratic sweep over every two-piece cut runs only for chunk sizes 7 and 13. Every
        // size still gets the bytewise pass above.
        if (chunk_size != 7 && chunk_size != 13) continue;
        for (size_t cut = 0; cut <= response.size(); ++cut) {
            ResponseScanner scanner = ResponseScanner::new_for_response(Provider::Anthropic, false);
            scanner.feed(std::string_view(response).substr(0, cut));
            scanner.feed(std::string_view(response).substr(cut));
            UsageResult result = scanner.finish();
            if (result.tokens_in != unchunked.tokens_in || result.tokens_out != unchunked.tokens_out ||
                result.tools != unchunked.tools || !scanner.chunks_ended()) {
                ADD_FAILURE() << "split at " << cut;
                expect_result(result, unchunked);
                break;
            }
        }
    }
}

// Checks hex chunk sizes, a chunk extension after ';', the zero-size last chunk and trailer
// fields. The trailer holds usage-like JSON with 99, which must not be read as body.
TEST(ResponseScanner, ChunkSizeLinesAndTheLastChunk) {
    const std::string json = "{\"usage\":{\"input_tokens\":9,\"output_tokens\":3}}";
    // "1a;ext=1" announces 26 bytes; the rest follows in a second chunk.
    const std::string first = json.substr(0, 26);
    const std::string rest = json.substr(26);
    char second_size[16];
    // Writes the second size in uppercase hex: 20 bytes becomes "14".
    snprintf(second_size, sizeof second_size, "%zX", rest.size());
    const std::string response = std::string(kChunkedJsonHead) + "1a;ext=1\r\n" + first + "\r\n" + second_size +
                                 "\r\n" + rest + "\r\n0\r\nX-Trailer: {\"usage\":{\"output_tokens\":99}}\r\n\r\n";
    ResponseScanner scanner = ResponseScanner::new_for_response(Provider::Anthropic, false);
    scanner.feed(response);
    EXPECT_TRUE(scanner.chunks_ended());
    UsageResult result = scanner.finish();
    EXPECT_EQ(result.tokens_in, 9u);
    EXPECT_EQ(result.tokens_out, 3u);

    // Bytes after the last chunk are never body bytes.
    scanner.feed("{\"usage\":{\"output_tokens\":99}}");
    // finish is called again after the extra bytes, and the count is still 3 from the chunked
    // body.
    EXPECT_EQ(scanner.finish().tokens_out, 3u);
}

// Usage from message_start and message_delta combine.
TEST(ResponseScanner, AnthropicStartAndDeltaCombine) {
    const std::string body =
        "event: message_start\n"
        "data: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\",\"usage\":{\"input_tokens\":12,"
        "\"cache_read_input_tokens\":100,\"output_tokens\":1}}}\n\n"
        "event: message_delta\n"
        "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":40}}\n\n";
    UsageResult result = scan_body(Provider::Anthropic, body, false);
    // 112 is input_tokens 12 plus cache_read_input_tokens 100. The 40 output tokens of the delta
    // replace the 1 given at start.
    EXPECT_EQ(result.tokens_in, 112u);
    EXPECT_EQ(result.tokens_out, 40u);
    EXPECT_EQ(result.cache_read_tokens, 100u);
    // No cache_creation_input_tokens field appears, so the write count stays absent rather than 0.
    EXPECT_EQ(result.cache_write_tokens, std::nullopt);
    EXPECT_EQ(result.model, "claude-x");
    EXPECT_TRUE(result.measured());
}

// Each row is a body-only stream scanned with text counting off, checking how single event lines
// are picked and parsed.
TEST(ResponseScanner, EventLinesTable) {
    struct Case {
        std::string_view name;
        Provider provider;
        std::string body;
        Expected expected;
    };
    // A final line without LF is never read. Field names are case sensitive and non-data fields
    // are ignored. Gemini lines need a hint word. The first model is kept, trimmed. Each count
    // keeps its last valid value, and -1 is ignored. A null usage keeps earlier counts. A tool_use
    // without a name lists as "unknown", and OpenAI tool calls are never listed.
    const Case cases[] = {
        {"data without a space", Provider::Anthropic, "data:{\"usage\":{\"output_tokens\":40}}\n", {.tokens_out = 40}},
        {"tab and CR LF", Provider::Anthropic, "data:\t {\"usage\":{\"output_tokens\":40}}\r\n\r\n", {.tokens_out = 40}},
        {"final line without LF", Provider::Anthropic,
         "data: {\"usage\":{\"output_tokens\":1}}\ndata: {\"usage\":{\"output_tokens\":40}}", {.tokens_out = 1}},
        {"other fields and comments", Provider::Anthropic,
         ": usage\nevent: {\"usage\":{\"output_tokens\":1}}\nid: 1\nretry: 10\nData: {\"usage\":{\"output_tokens\":2}}\n",
         {}},
        {"no hint word: not parsed", Provider::Gemini, "data: {\"modelVersion\":\"gemini-x\"}\n", {}},
        {"hint word: parsed", Provider::Gemini, "data: {\"modelVersion\":\"gemini-x\",\"usageMetadata\":{}}\n",
         {.model = "gemini-x"}},
        {"first model wins", Provider::OpenAi,
         "data: {\"model\":\" gpt-a \"}\ndata: {\"model\":\"gpt-b\",\"usage\":{\"prompt_tokens\":3}}\n",
         {.tokens_in = 3, .model = "gpt-a"}},
        {"last count wins, count by count", Provider::Anthropic,
         "data: {\"message\":{\"usage\":{\"input_tokens\":10,\"cache_creation_input_tokens\":4,\"output_tokens\":1}}}\n"
         "data: {\"usage\":{\"output_tokens\":5}}\n"
         "data: {\"usage\":{\"input_tokens\":20,\"output_tokens\":-1}}\n",
         {.tokens_in = 20, .tokens_out = 5, .cache_write = 4}},
        {"null usage keeps earlier counts", Provider::OpenAi,
         "data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\ndata: {\"usage\":null}\n",
         {.tokens_in = 7, .tokens_out = 2}},
        {"invalid JSON and DONE", Provider::OpenAi, "data: {\"usage\": {\ndata: [DONE]\n", {}},
        {"anthropic tool blocks", Provider::Anthropic,
         "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\",\"id\":\"t1\"}}\n"
         "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"text\",\"text\":\"tool_use\"}}\n"
         "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\",\"name\":\"bash\"}}\n"
         "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"tool_use\",\"name\":\"bash\"}}\n",
         {.tools = {"unknown", "bash", "bash"}}},
        {"gemini calls in one chunk", Provider::Gemini,
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"a\"}},{\"text\":\"x\"},"
         "{\"functionCall\":{}}]}}]}\n",
         {.tools = {"a", "unknown"}}},
        {"openai never lists tools", Provider::OpenAi,
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"tool_use\"}}]}}]}\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        expect_result(scan_body(c.provider, c.body, false), c.expected);
    }
}

TEST(ResponseScanner, DeltaTextIsCountedInDecodedBytes) {
    auto delta = [](std::string_view delta_json) {
        return "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":" + std::string(delta_json) + "}\n\n";
    };
    struct Case {
        std::string_view name;
        Provider provider;
        std::string body;
        uint64_t chars;
    };
    // Thinking text and partial tool JSON are counted. Signatures, non-string text, and
    // Anthropic-shaped deltas under another provider count 0.
    const Case cases[] = {
        {"text", Provider::Anthropic, delta(R"({"type":"text_delta","text":"Hello"})"), 5},
        {"escapes and UTF-8", Provider::Anthropic, delta(R"({"type":"text_delta","text":"h\u00e9\n"})"), 4},
        {"thinking", Provider::Anthropic, delta(R"({"type":"thinking_delta","thinking":"hmm"})"), 3},
        {"tool input", Provider::Anthropic, delta(R"({"type":"input_json_delta","partial_json":"{\"a\":"})"), 5},
        {"signature", Provider::Anthropic, delta(R"({"type":"signature_delta","signature":"abc"})"), 0},
        {"text not a string", Provider::Anthropic, delta(R"({"type":"text_delta","text":7})"), 0},
        {"other provider", Provider::OpenAi, delta(R"({"type":"text_delta","text":"Hello"})"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(scan_body(c.provider, c.body, true).streamed_text_chars, c.chars);
    }
}

TEST(ResponseScanner, OverlongLinesAreDroppedWhole) {
    const std::string usage_line = "data: {\"usage\":{\"output_tokens\":5}}\n";
    // "data: " plus kMaxEventLine bytes is already over the limit, even before any line end
    // arrives.
    const std::string long_text = "data: " + std::string(kMaxEventLine, 'x');
    struct Case {
        std::string_view name;
        std::vector<std::string> pieces;
        std::optional<uint64_t> tokens_out;
    };
    // In the first case, the first usage_line completes the overlong line and is dropped with it,
    // so only the second gives 5. In the second case the only line is overlong, so nothing is
    // read. In the third case the line is exactly kMaxEventLine bytes before its LF and is still
    // read.
    const Case cases[] = {
        // Its tail must not be taken for a line of its own.
        {"over-long line, tail in a later piece", {long_text, usage_line, usage_line}, 5},
        {"over-long line in one piece", {long_text + usage_line}, std::nullopt},
        {"line of exactly the limit", {usage_line.substr(0, usage_line.size() - 1) + std::string(kMaxEventLine - usage_line.size() + 1, ' '), "\n"}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        ResponseScanner scanner = ResponseScanner::new_for_body(Provider::Anthropic, 200, ScanMode::EventStream, false);
        for (const std::string& piece : c.pieces) scanner.feed(piece);
        EXPECT_EQ(scanner.finish().tokens_out, c.tokens_out);
    }
}

// A JSON body is collected in full and parsed at finish, even when fed bytewise. A second finish
// must return the same result.
TEST(ResponseScanner, JsonBodyIsCappedAndFinishIsRepeatable) {
    const std::string json = R"({"model":"claude-x","content":[{"type":"tool_use","name":"bash"}],"usage":{"input_tokens":3,"output_tokens":4}})";
    ResponseScanner scanner = ResponseScanner::new_for_body(Provider::Anthropic, 200, ScanMode::Json, true);
    for (char byte : json) scanner.feed(std::string_view(&byte, 1));
    expect_result(scanner.finish(), {3, 4, std::nullopt, std::nullopt, std::nullopt, {"bash"}, "claude-x"});
    expect_result(scanner.finish(), {3, 4, std::nullopt, std::nullopt, std::nullopt, {"bash"}, "claude-x"});

    // Padded past the cap, the collected prefix no longer parses.
    ResponseScanner big = ResponseScanner::new_for_body(Provider::Anthropic, 200, ScanMode::Json, false);
    // Drops the closing brace, so the padded pair continues the same object and pushes the body
    // past kMaxJsonBody.
    big.feed(json.substr(0, json.size() - 1));
    big.feed(",\"pad\":\"" + std::string(kMaxJsonBody, 'p') + "\"}");
    EXPECT_FALSE(big.finish().measured());
}

// HTTP/2 adapter.

std::vector<std::string_view> split_every(std::string_view bytes, size_t size) {
    // Cuts bytes into consecutive views of size bytes; the last may be shorter and an empty input
    // gives none. size must be nonzero, or pos never advances.
    std::vector<std::string_view> pieces;
    for (size_t pos = 0; pos < bytes.size(); pos += size) pieces.push_back(bytes.substr(pos, size));
    return pieces;
}

// An uncompressed HTTP/2 stream is scanned as it arrives. "Hello" plus " world" gives 5 + 6 = 11.
// The capture and body_bytes cover the whole body, and an empty first payload is harmless.
TEST(Http2Scan, IdentityStreamCountsText) {
    const std::string body =
        "event: content_block_delta\n"
        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello\"}}\n\n"
        "event: content_block_delta\n"
        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\" world\"}}\n\n";
    Http2ScanState state = new_http2_scan(Provider::Anthropic, true);
    scan_http2_data(state, "");
    for (std::string_view payload : split_every(body, 40)) scan_http2_data(state, payload);
    UsageResult result = finish_http2_scan(state);
    EXPECT_EQ(result.streamed_text_chars, 11u);
    EXPECT_EQ(state.body_bytes, body.size());
    EXPECT_EQ(state.capture, body);

    // The same stream over HTTP/1.1 counts the same text.
    ResponseScanner http1 = ResponseScanner::new_for_response(Provider::Anthropic);
    http1.feed(std::string(kEventStreamHead) + body);
    EXPECT_EQ(http1.finish().streamed_text_chars, 11u);
}

// The mode comes from the first bytes that are not whitespace: '{' or '[' selects Json, and an SSE
// field or comment selects EventStream. Anything else gives Ignore. A top-level array selects Json
// but yields no counts.
TEST(Http2Scan, FirstPayloadSniffsTheMode) {
    struct Case {
        std::string_view name;
        std::string body;
        std::optional<ScanMode> mode;
        std::optional<uint64_t> tokens_out;
    };
    const Case cases[] = {
        {"json after whitespace", " \r\n{\"usage\":{\"output_tokens\":6}}", ScanMode::Json, 6},
        {"event field", "event: message_delta\ndata: {\"usage\":{\"output_tokens\":6}}\n\n", ScanMode::EventStream, 6},
        {"comment first", "\n: keep-alive\n\ndata: {\"usage\":{\"output_tokens\":6}}\n\n", ScanMode::EventStream, 6},
        {"data field", "data:{\"usage\":{\"output_tokens\":6}}\n\n", ScanMode::EventStream, 6},
        {"whitespace alone first", "            \n{\"usage\":{\"output_tokens\":6}}", ScanMode::Json, 6},
        {"json array", "[{\"usage\":{\"output_tokens\":6}}]", ScanMode::Json, std::nullopt},
        // Bytes that open neither are not kept for a parse that cannot succeed.
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\0", 10) + "{\"usage\":{\"output_tokens\":6}}", ScanMode::Ignore, std::nullopt},
        {"plain text", "usage: {\"usage\":{\"output_tokens\":6}}", ScanMode::Ignore, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        Http2ScanState state = new_http2_scan(Provider::Anthropic, false);
        for (std::string_view payload : split_every(c.body, 9)) scan_http2_data(state, payload);
        ASSERT_TRUE(state.scanner.has_value());
        EXPECT_EQ(state.scanner->mode(), c.mode);
        // The state was created with false, so no capture is kept.
        EXPECT_FALSE(state.capture.has_value());
        EXPECT_EQ(finish_http2_scan(state).tokens_out, c.tokens_out);
    }
}

// The first bytes are held until they tell the coding and the mode, so
// payloads of a byte or two (or a blank line first) are metered like a whole body.
TEST(Http2Scan, BodyStartIsHeldUntilItDecides) {
    const std::string events = "event: message_delta\ndata: {\"usage\":{\"output_tokens\":6}}\n\n";
    const std::string json = "{\"usage\":{\"output_tokens\":6}}";
    struct Case {
        std::string_view name;
        std::string body;
        size_t payload;
        std::string decoded;
        std::optional<uint64_t> tokens_out;
        size_t left;  // bytes the finish still reads
    };
    // left shows what finish still has to read. Event streams leave 0 because their lines are
    // consumed on arrival. JSON keeps the whole body for finish. Compressed bodies report
    // SIZE_MAX, and a whitespace-only start stays held undecided at 3 bytes.
    const Case cases[] = {
        {"event stream a byte at a time", events, 1, events, 6, 0},
        {"data field two bytes at a time", "data:" + json + "\n", 2, "data:" + json + "\n", 6, 0},
        {"blank lines first", "\n\r\n" + events, 1, "\n\r\n" + events, 6, 0},
        {"json a byte at a time", json, 1, json, 6, json.size()},
        {"gzip a byte at a time", test::gzip_compress(events), 1, events, 6, SIZE_MAX},
        {"zstd three bytes at a time", test::zstd_compress(json), 3, json, 6, SIZE_MAX},
        {"whitespace only", " \n ", 1, " \n ", std::nullopt, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        Http2ScanState state = new_http2_scan(Provider::Anthropic, true);
        for (std::string_view payload : split_every(c.body, c.payload)) scan_http2_data(state, payload);
        EXPECT_EQ(http2_scan_bytes_left(state), c.left);
        EXPECT_EQ(finish_http2_scan(state).tokens_out, c.tokens_out);
        EXPECT_EQ(state.body_bytes, c.decoded.size());
        EXPECT_EQ(state.capture, c.decoded);
    }
}

// A gzip or zstd body is only gathered while DATA arrives. The decoded body is scanned once by
// finish_http2_scan, after which the capture and body_bytes describe the decoded bytes.
TEST(Http2Scan, CompressedBodyIsCollectedAndScannedOnceAtTheEnd) {
    const std::string body = read_fixture("anthropic_tool_use.sse");
    const Expected expected{2520, 89, 2048, 0, std::nullopt, {"get_weather"}, "claude-sonnet-4-5-20250929"};
    const std::string gz = test::gzip_compress(body);
    struct Case {
        std::string_view name;
        std::string compressed;
        size_t first_payload;  // bytes in the first DATA payload
    };
    const Case cases[] = {
        {"gzip", gz, 100},
        {"zstd", test::zstd_compress(body), 100},
        {"gzip header alone first", gz, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        Http2ScanState state = new_http2_scan(Provider::Anthropic, true);
        scan_http2_data(state, std::string_view(c.compressed).substr(0, c.first_payload));
        for (std::string_view payload : split_every(std::string_view(c.compressed).substr(c.first_payload), 64)) {
            scan_http2_data(state, payload);
        }
        // Nothing scanned or captured before the end.
        EXPECT_EQ(state.body_bytes, 0u);
        EXPECT_EQ(state.capture, "");
        // The scanner may not exist yet. If it does, it must not have measured anything before the
        // end.
        if (state.scanner) {
            EXPECT_FALSE(state.scanner->finish().measured());
        }

        expect_result(finish_http2_scan(state), expected);
        EXPECT_EQ(state.body_bytes, body.size());
        EXPECT_EQ(state.capture, body);
    }
}

TEST(Http2Scan, DisabledScanningAndCaptureLimit) {
    // With no provider nothing is scanned or counted, but the capture still exists, empty.
    Http2ScanState off = new_http2_scan(std::nullopt, true);
    scan_http2_data(off, "data: {\"usage\":{\"output_tokens\":6}}\n\n");
    EXPECT_FALSE(finish_http2_scan(off).measured());
    EXPECT_EQ(off.body_bytes, 0u);
    EXPECT_EQ(off.capture, "");

    // The capture takes whole payloads until it holds the limit.
    const std::string payload(1 << 20, ' ');
    Http2ScanState state = new_http2_scan(Provider::OpenAi, true);
    scan_http2_data(state, "{\"usage\":{\"prompt_tokens\":1}}");
    for (int i = 0; i < 12; ++i) scan_http2_data(state, payload);
    ASSERT_TRUE(state.capture.has_value());
    // Whole payloads are appended until the capture reaches kMaxHttp2Capture, so it can overshoot
    // by less than one payload.
    EXPECT_GE(state.capture->size(), kMaxHttp2Capture);
    EXPECT_LT(state.capture->size(), kMaxHttp2Capture + payload.size());
    // body_bytes keeps counting every payload after the capture stops: 12 MiB plus the 29-byte
    // first payload.
    EXPECT_EQ(state.body_bytes, 12 * payload.size() + 29);
}

}  // namespace
}  // namespace quib
