// Delta text in the compact form is counted without a JSON parse. The count
// must be what a parse of the event reads, whatever the bytes: each payload
// below is checked against a full simdjson parse of it, alone and inside a
// stream fed whole, at every split, a byte at a time, as HTTP/2 DATA
// payloads of one byte and as a chunked HTTP/1.1 response.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <string>
#include <vector>

#include "quib/json_read.h"
#include "quib/response_scanner.h"
#include "support/http1_wire.h"

namespace quib {
namespace {

using test::chunked;

// The delta text a parse of `payload` reads: the decoded length of the
// text, thinking or partial_json string of a content_block_delta event. Like
// all metering code (and the clients' own JSON readers) it takes the last
// of duplicate keys.
uint64_t parsed_delta_text_bytes(std::string_view payload) {
    // A DOM parse of the whole payload; a payload that fails to parse counts zero.
    simdjson::dom::parser parser;
    std::optional<simdjson::dom::element> event = parse_json(parser, payload);
    // A missing type, or any event type other than content_block_delta, counts zero.
    if (!event || json_string(json_field(event, "type")) != "content_block_delta") return 0;
    std::optional<simdjson::dom::element> delta = json_field(event, "delta");
    std::optional<std::string_view> delta_type = json_string(json_field(delta, "type"));
    // Each delta type has its own text key. A delta whose key belongs to another type counts zero,
    // as does any other type such as signature_delta.
    std::string_view key;
    if (delta_type == "text_delta") {
        key = "text";
    } else if (delta_type == "thinking_delta") {
        key = "thinking";
    } else if (delta_type == "input_json_delta") {
        key = "partial_json";
    } else {
        return 0;
    }
    return json_string(json_field(delta, key)).value_or("").size();
}

// Builds the compact event form with no spaces. raw_text and index are pasted in as they are, so
// callers write JSON escapes themselves and can pass a malformed index; delta("hi") gives
// {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}}.
std::string delta(std::string_view raw_text, std::string_view kind = "text_delta", std::string_view key = "text",
                  std::string_view index = "0") {
    return R"({"type":"content_block_delta","index":)" + std::string(index) + R"(,"delta":{"type":")" +
           std::string(kind) + R"(",")" + std::string(key) + R"(":")" + std::string(raw_text) + R"("}})";
}

// One payload, together with whether the compact reader should return a count and, for the payload
// carrying usage, the output token count the scanner must report.
struct Case {
    std::string name;
    std::string payload;
    bool compact;  // read without a parse
    std::optional<uint64_t> tokens_out = std::nullopt;
};

// The hand-written cases, then generated ones when `generated`.
std::vector<Case> cases(bool generated = true) {
    // The rejected forms are escapes or UTF-8 that are not valid, an index that is not a plain
    // decimal of at most nine digits, whitespace or trailing bytes, and extra, repeated or
    // unexpected keys. The scanner must still count all of these as a parse counts them.
    std::vector<Case> out = {
        {"plain", delta("Hello world"), true},
        {"empty", delta(""), true},
        {"thinking", delta("hmm, let me see", "thinking_delta", "thinking"), true},
        {"tool input", delta(R"({\"path\": \"/tmp/a\"})", "input_json_delta", "partial_json"), true},
        {"short escapes", delta(R"(\"\\\/\b\f\n\r\t)"), true},
        {"unicode escapes", delta(R"(\u0041\u00e9\u20AC\uD83D\uDE00\ud83d\ude00\u0000)"), true},
        {"raw UTF-8", delta("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"), true},
        {"DEL is plain", delta("a\x7F" "b"), true},
        {"index of several digits", delta("x", "text_delta", "text", "123456789"), true},
        {"hint words in the text", delta(R"(usage tool_use functionCall \"model\" content_block_start)"), true},
        {"lone high surrogate", delta(R"(\uD83Dx)"), false},
        {"high surrogate before another escape", delta(R"(\uD83D\u0041)"), false},
        {"high surrogate at the end", delta(R"(\uD83D)"), false},
        {"lone low surrogate", delta(R"(\uDE00)"), false},
        {"bad hex digit", delta(R"(\u12G4)"), false},
        {"short unicode escape", delta(R"(\u12)"), false},
        {"unknown escapes", delta(R"(\x\')"), false},
        {"raw control character", delta("a\x01" "b"), false},
        {"raw tab", delta("a\tb"), false},
        {"lone UTF-8 lead byte", delta("a\xC3"), false},
        {"overlong UTF-8", delta("\xC0\xAF"), false},
        {"UTF-8 surrogate", delta("\xED\xA0\x80"), false},
        {"UTF-8 beyond U+10FFFF", delta("\xF5\x80\x80\x80"), false},
        {"cut UTF-8 sequence", delta("\xE2\x82"), false},
        {"index with leading zeros", delta("x", "text_delta", "text", "007"), false},
        {"negative index", delta("x", "text_delta", "text", "-1"), false},
        {"fractional index", delta("x", "text_delta", "text", "1.5"), false},
        {"exponent index", delta("x", "text_delta", "text", "1e2"), false},
        {"index of ten digits", delta("x", "text_delta", "text", "1234567890"), false},
        {"index beyond 64 bits", delta("x", "text_delta", "text", "18446744073709551616"), false},
        {"spaced out", R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "spaced"}})",
         false},
        {"trailing space", delta("abc") + " ", false},
        {"trailing garbage", delta("abc") + "x", false},
        {"extra brace", delta("abc") + "}", false},
        {"unterminated text", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"abc}})",
         false},
        {"text not a string", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":7}})",
         false},
        {"extra key in the delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ab","x":1}})",
         false},
        {"text key twice",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ab","text":"abc"}})", false},
        {"usage beside the delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"abc"},"usage":{"output_tokens":7}})",
         false, 7},
        {"signature delta", delta("c2lnbmF0dXJl", "signature_delta", "signature"), false},
        {"delta type of another kind's key", delta("abc", "text_delta", "thinking"), false},
    };
    if (!generated) return out;
    // Strings around the 16-byte blocks the text is searched in, with an
    // escape, a multi-byte character or an invalid byte at each place.
    const std::string_view inserts[] = {R"(\n)", R"(\u00e9)", "\xC3\xA9", "\xC3", "\x01", R"(\")"};
    // Lengths sit at, one short of and one past each 16-byte block edge, and each insert goes at
    // the start, middle and end, giving 12 x 6 x 3 = 216 payloads.
    for (size_t length : {0, 1, 14, 15, 16, 17, 31, 32, 33, 47, 48, 49}) {
        for (std::string_view insert : inserts) {
            for (size_t at : {size_t{0}, length / 2, length}) {
                std::string text(length, 'a');
                text.insert(at, insert);
                // Only the lone lead byte and the raw control byte make the text invalid. Escapes,
                // a quoted quote and a two-byte character must be read compactly at every block
                // offset.
                bool valid = insert != "\xC3" && insert != "\x01";
                out.push_back({"length " + std::to_string(length) + " insert at " + std::to_string(at), delta(text), valid});
            }
        }
    }
    return out;
}

TEST(CompactDeltaText, CountsWhatAParseReads) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name + ": " + c.payload);
        std::optional<uint64_t> compact = compact_delta_text_bytes(c.payload);
        EXPECT_EQ(compact.has_value(), c.compact);
        if (compact) {
            EXPECT_EQ(*compact, parsed_delta_text_bytes(c.payload));
        }

        const std::string line = "data: " + c.payload + "\n\n";
        // The same payload as one SSE data line must give the parsed count through the Anthropic
        // scanner, whether or not the compact reader accepted it.
        ResponseScanner scanner = ResponseScanner::new_for_body(Provider::Anthropic, 200, ScanMode::EventStream, true);
        scanner.feed(line);
        UsageResult result = scanner.finish();
        // Token counts make an estimate needless: the text is then not counted.
        std::optional<uint64_t> counted;
        // Cases with no token count expect the parsed length even where the compact reader
        // declined, so a declined payload must still be counted as a parse counts it.
        if (!c.tokens_out) counted = parsed_delta_text_bytes(c.payload);
        EXPECT_EQ(result.streamed_text_chars, counted);
        EXPECT_EQ(result.tokens_out, c.tokens_out);

        // An OpenAI scanner counts no Anthropic delta text: it reports zero, or nothing once it
        // has measured token counts.
        ResponseScanner other = ResponseScanner::new_for_body(Provider::OpenAi, 200, ScanMode::EventStream, true);
        other.feed(line);
        UsageResult other_result = other.finish();
        EXPECT_EQ(other_result.streamed_text_chars, other_result.measured() ? std::nullopt : std::optional<uint64_t>(0));
    }
}

// A delta line longer than kMaxEventLine is dropped whole, like any line,
// whether it comes in one piece or two.
TEST(CompactDeltaText, OverlongDeltaLinesAreDroppedWhole) {
    // The shortest full line; the x padding brings each case's line to the exact length wanted.
    const std::string empty_line = "data: " + delta("");
    struct LineCase {
        const char* name;
        size_t line_length;  // without the LF
        std::string_view end;
        bool counted;
    };
    const LineCase kCases[] = {
        {"at the limit", kMaxEventLine, "\n", true},
        {"at the limit with CR", kMaxEventLine, "\r\n", true},
        {"one byte over", kMaxEventLine + 1, "\n", false},
        {"one byte over with CR", kMaxEventLine + 1, "\r\n", false},
    };
    for (const LineCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // Subtracting end.size() - 1 counts the CR toward the line length. A line ending in CR LF
        // therefore holds one fewer x, so "at the limit with CR" is kMaxEventLine bytes counting
        // the CR but not the LF.
        size_t text = c.line_length - empty_line.size() - (c.end.size() - 1);
        const std::string line = "data: " + delta(std::string(text, 'x')) + std::string(c.end);
        const std::string after = "data: " + delta("abc") + "\n";
        // Fed whole, then split in the middle of the long line, so dropping must also work across
        // feeds.
        for (size_t cut : {line.size(), line.size() / 2}) {
            ResponseScanner scanner = ResponseScanner::new_for_body(Provider::Anthropic, 200, ScanMode::EventStream, true);
            scanner.feed(std::string_view(line).substr(0, cut));
            scanner.feed(line.substr(cut) + after);
            // The 3 bytes of the following line always count, so dropping a long line must not
            // swallow the next one.
            EXPECT_EQ(scanner.finish().streamed_text_chars, (c.counted ? text : 0) + 3);
        }
    }
}

// Every case as an event after a start that carries the model; with
// `usage`, the start and a closing event report token counts too, else the
// cases that report some are left out. Line ends and field spellings vary.
std::string stream_of_cases(bool generated, bool usage) {
    // The start event carries the model either way; with usage it also carries 12 input tokens and
    // 1 output token.
    std::string body = usage ? "event: message_start\n"
                               "data: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\",\"usage\":{"
                               "\"input_tokens\":12,\"output_tokens\":1}}}\n\n"
                             : "event: message_start\n"
                               "data: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\"}}\n\n";
    // The prefix cycles with i % 3 and the line end with i % 2, so cases meet different spellings.
    // A ping event after every seventh case must be skipped without counting.
    const std::string_view prefixes[] = {"data: ", "data:", "data:\t "};
    const std::string_view ends[] = {"\n", "\r\n"};
    size_t i = 0;
    for (const Case& c : cases(generated)) {
        // Without usage, a case that carries its own output token count is left out, since this
        // stream is meant to report no token counts.
        if (c.tokens_out && !usage) continue;
        std::string_view end = ends[i % 2];
        body += "event: content_block_delta";
        body += end;
        body += prefixes[i % 3];
        body += c.payload;
        body += end;
        body += end;
        if (i % 7 == 0) body += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
        ++i;
    }
    if (usage) {
        // Its 40 output tokens come last and are the count expected, over the 1 at the start and
        // the 7 beside a delta.
        body += "event: message_delta\n"
                "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":40}}\n\n";
    }
    body += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    return body;
}

void expect_same(const UsageResult& got, const UsageResult& want) {
    EXPECT_EQ(got.tokens_in, want.tokens_in);
    EXPECT_EQ(got.tokens_out, want.tokens_out);
    EXPECT_EQ(got.cache_read_tokens, want.cache_read_tokens);
    EXPECT_EQ(got.cache_write_tokens, want.cache_write_tokens);
    EXPECT_EQ(got.streamed_text_chars, want.streamed_text_chars);
    EXPECT_EQ(got.tools, want.tools);
    EXPECT_EQ(got.tool_calls, want.tool_calls);
    EXPECT_EQ(got.model, want.model);
}

// A quick check for the per-cut loop; on a mismatch, expect_same then shows which fields differ.
bool same(const UsageResult& a, const UsageResult& b) {
    return a.tokens_in == b.tokens_in && a.tokens_out == b.tokens_out && a.cache_read_tokens == b.cache_read_tokens &&
           a.cache_write_tokens == b.cache_write_tokens && a.streamed_text_chars == b.streamed_text_chars &&
           a.tools == b.tools && a.model == b.model;
}

UsageResult scan_whole(std::string_view body) {
    ResponseScanner scanner = ResponseScanner::new_for_body(Provider::Anthropic, 200, ScanMode::EventStream, true);
    scanner.feed(body);
    return scanner.finish();
}

// Without token counts the text is counted, with them it is not; either way
// the result does not depend on how the stream is cut.
TEST(CompactDeltaText, StreamGivesTheSameResultHoweverItIsCut) {
    for (bool usage : {false, true}) {
        SCOPED_TRACE(usage ? "stream with token counts" : "stream without token counts");
        // Cut in two at every byte: the hand-written cases (the generated ones
        // would make this slow in sanitizer builds).
        const std::string table = stream_of_cases(false, usage);
        const UsageResult table_whole = scan_whole(table);
        // Cuts run from 0 to the full size, so an empty first or last feed is covered too.
        for (size_t cut = 0; cut <= table.size(); ++cut) {
            ResponseScanner split = ResponseScanner::new_for_body(Provider::Anthropic, 200, ScanMode::EventStream, true);
            split.feed(std::string_view(table).substr(0, cut));
            split.feed(std::string_view(table).substr(cut));
            UsageResult result = split.finish();
            if (!same(result, table_whole)) {
                ADD_FAILURE() << "split at " << cut;
                expect_same(result, table_whole);
                // Stops at the first mismatching cut so it is reported once rather than at every
                // later cut.
                break;
            }
        }

        const std::string body = stream_of_cases(true, usage);
        const UsageResult whole = scan_whole(body);
        if (usage) {
            // With token counts the text is not counted; tokens_in 12 comes from the start and
            // tokens_out 40 from message_delta.
            EXPECT_EQ(whole.streamed_text_chars, std::nullopt);
            EXPECT_EQ(whole.tokens_in, 12u);
            EXPECT_EQ(whole.tokens_out, 40u);
        } else {
            // Without token counts, the expected text is the sum of parsed lengths over every case
            // fed, hand-written and generated.
            uint64_t parsed_text = 0;
            for (const Case& c : cases()) {
                if (!c.tokens_out) parsed_text += parsed_delta_text_bytes(c.payload);
            }
            EXPECT_EQ(whole.streamed_text_chars, parsed_text);
            // No token count appeared, so the result must not be marked as measured.
            EXPECT_FALSE(whole.measured());
        }
        EXPECT_EQ(whole.model, "claude-x");
        // Every path below must match the whole-stream result field by field.
        auto scanner = [] { return ResponseScanner::new_for_body(Provider::Anthropic, 200, ScanMode::EventStream, true); };
        {
            SCOPED_TRACE("a byte at a time");
            ResponseScanner bytewise = scanner();
            for (char byte : body) bytewise.feed(std::string_view(&byte, 1));
            expect_same(bytewise.finish(), whole);
        }
        {
            SCOPED_TRACE("HTTP/2 DATA payloads of one byte");
            // The HTTP/2 path takes DATA payloads directly, here one byte each.
            Http2ScanState state = new_http2_scan(Provider::Anthropic, false);
            for (char byte : body) scan_http2_data(state, std::string_view(&byte, 1));
            expect_same(finish_http2_scan(state), whole);
        }
        {
            SCOPED_TRACE("HTTP/1.1 chunked response");
            const UsageResult& expected = whole;
            // Chunk sizes run from one byte to a single chunk of the whole body. The response is
            // fed in 13-byte pieces, so pieces cross the status line, headers, size lines and
            // data.
            for (size_t chunk : {size_t{1}, size_t{7}, size_t{100}, body.size()}) {
                const std::string response =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    chunked(body, chunk);
                // Starts from the status line, so the response head and the chunked framing are
                // part of what the scanner is fed.
                ResponseScanner http1 = ResponseScanner::new_for_response(Provider::Anthropic);
                for (size_t pos = 0; pos < response.size(); pos += 13) http1.feed(std::string_view(response).substr(pos, 13));
                expect_same(http1.finish(), expected);
            }
        }
    }
}

}  // namespace
}  // namespace quib
