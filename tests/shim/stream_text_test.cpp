// The answer text of a response is one reading whatever carried it: each
// provider's stream shape, without usage, gives the same streamed_text_chars
// over HTTP/1.1 (plain and chunked, split anywhere), over HTTP/2 (DATA
// payloads split anywhere) and, where the API has one, over a WebSocket.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "quib/response_scanner.h"
#include "support/http1_wire.h"
#include "support/ws_wire.h"
#include "ws/meter.h"

namespace quib {
namespace {

// One server-sent event: a data line and the blank line that ends it.
std::string sse(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

// The same event with an event line naming it before the data.
std::string named_sse(std::string_view name, std::string_view payload) {
    return "event: " + std::string(name) + "\n" + sse(payload);
}

// Text pieces as JSON string contents, and the bytes each decodes to:
// escapes, two- and four-byte UTF-8 written raw and escaped.
struct Piece {
    std::string_view json;
    uint64_t bytes;
};
// bytes is the UTF-8 length after JSON unescaping. The quoted piece is space, quote, six letters,
// quote and newline, so 10. The escaped é is 2 bytes and the surrogate pair one 4-byte character,
// so 6. All five pieces sum to 36.
constexpr Piece kPieces[] = {
    {"Hello", 5},
    {R"( \"quoted\"\n)", 10},
    {"caf\xC3\xA9 ", 6},
    {R"(\u00e9\uD83D\uDE00)", 6},
    {" the end.", 9},
};

uint64_t pieces_bytes() {
    uint64_t total = 0;
    for (const Piece& p : kPieces) total += p.bytes;
    return total;
}

// One stream shape holds its provider, the server-sent event body, the text byte count every
// transport must report, and optional WebSocket parts. An empty body or an empty ws_target leaves
// that transport out of the test.
struct Shape {
    std::string name;
    Provider provider;
    std::string body;  // the event stream
    uint64_t text_bytes;
    // The WebSocket form, when the API has one: its target and the messages.
    std::string ws_target = {};
    std::vector<std::string> ws_client = {};
    std::vector<std::string> ws_server = {};
};

Shape openai_chat() {
    // The opening chunk's empty content adds nothing. The later refusal "no" (2) and the tool-call
    // argument pieces {"a": (5) and 1} (2) count as answer text, which gives the + 2 + 5 + 2
    // below.
    Shape s{"OpenAI chat completions", Provider::OpenAi, "", 0};
    s.body += sse(R"({"id":"c","object":"chat.completion.chunk","model":"gpt-4o","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})");
    for (const Piece& p : kPieces) {
        s.body += sse(R"({"id":"c","object":"chat.completion.chunk","model":"gpt-4o","choices":[{"index":0,"delta":{"content":")" +
                      std::string(p.json) + R"("},"finish_reason":null}],"usage":null})");
    }
    s.body += sse(R"({"id":"c","choices":[{"index":0,"delta":{"refusal":"no"}}]})");
    s.body += sse(R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get","arguments":"{\"a\":"}}]}}]})");
    s.body += sse(R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})");
    s.body += sse(R"({"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
    // The [DONE] sentinel is not part of the expected count.
    s.body += sse("[DONE]");
    s.text_bytes = pieces_bytes() + 2 + 5 + 2;
    return s;
}

// The Responses API writes the same events to an event stream and to a WebSocket.
Shape openai_responses() {
    Shape s{"OpenAI Responses", Provider::OpenAi, "", 0, "/v1/responses"};
    std::vector<std::string> events = {R"({"type":"response.created","response":{"id":"r1","model":"gpt-5"}})"};
    for (const Piece& p : kPieces) {
        events.push_back(R"({"type":"response.output_text.delta","response_id":"r1","item_id":"m","output_index":0,"delta":")" +
                         std::string(p.json) + R"("})");
    }
    // The done event repeats the whole text, and the expected count leaves it out, so only deltas
    // may be summed.
    events.push_back(R"({"type":"response.output_text.done","text":"not counted twice"})");
    events.push_back(R"({"type":"response.refusal.delta","delta":"no"})");
    events.push_back(R"({"type":"response.function_call_arguments.delta","delta":"{\"x\":1}"})");
    events.push_back(R"({"type":"response.reasoning_summary_text.delta","delta":"think"})");
    events.push_back(R"({"type":"response.reasoning_text.delta","delta":"hmm"})");
    events.push_back(R"({"type":"response.completed","response":{"id":"r1","model":"gpt-5","usage":null}})");
    for (const std::string& e : events) {
        // Skips the 9 characters of {"type":" that open each event and cuts at the next quote, so
        // the event name is the type value, e.g. response.created.
        std::string_view type = std::string_view(e).substr(9);
        s.body += named_sse(type.substr(0, type.find('"')), e);
    }
    // Besides the 36 text bytes, the count takes refusal "no" 2, function arguments {"x":1} 7,
    // reasoning summary "think" 5 and reasoning "hmm" 3.
    s.text_bytes = pieces_bytes() + 2 + 7 + 5 + 3;
    s.ws_client = {R"({"type":"response.create","model":"gpt-5","input":"hi"})"};
    // The WebSocket server sends the very events the stream carried, without the event framing.
    s.ws_server = events;
    return s;
}

Shape anthropic_messages() {
    Shape s{"Anthropic messages", Provider::Anthropic, "", 0};
    s.body += named_sse("message_start", R"({"type":"message_start","message":{"id":"m","model":"claude-x"}})");
    for (const Piece& p : kPieces) {
        s.body += named_sse("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                                                       std::string(p.json) + R"("}})");
    }
    // Not the compact form: parsed, counted alike.
    s.body += named_sse("content_block_delta", R"({"type": "content_block_delta", "index": 1, "delta": {"type": "thinking_delta", "thinking": "hmm"}})");
    // partial_json unescapes to {"a":1}, 7 bytes, and with the thinking "hmm", 3 bytes, these give
    // the + 3 + 7 below.
    s.body += named_sse("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})");
    s.body += named_sse("message_stop", R"({"type":"message_stop"})");
    s.text_bytes = pieces_bytes() + 3 + 7;
    return s;
}

// Gemini's event stream and Gemini Live carry the same parts.
Shape gemini() {
    Shape s{"Gemini streamGenerateContent", Provider::Gemini, "", 0,
            "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent"};
    std::vector<std::string> parts;
    for (const Piece& p : kPieces) parts.push_back(R"([{"text":")" + std::string(p.json) + R"("}])");
    // The args are written here with spaces but count as their compact JSON text
    // {"a":1,"b":[true]}, 18 bytes, not as the source spelling.
    parts.push_back(R"([{"functionCall":{"name":"f","args":{"a": 1, "b": [true]}}}])");
    for (const std::string& p : parts) {
        s.body += sse(R"({"candidates":[{"content":{"parts":)" + p + R"(,"role":"model"},"index":0}],"modelVersion":"gemini-2.5-pro"})");
    }
    s.text_bytes = pieces_bytes() + std::string_view(R"({"a":1,"b":[true]})").size();
    // The client sends setup and a turn request, the server answers with the same parts as model
    // turns, and a turnComplete ends the exchange.
    s.ws_client = {R"({"setup":{"model":"models/gemini-2.5-pro"}})", R"({"clientContent":{"turns":[],"turnComplete":true}})"};
    for (const std::string& p : parts) s.ws_server.push_back(R"({"serverContent":{"modelTurn":{"parts":)" + p + "}}}");
    s.ws_server.push_back(R"({"serverContent":{"turnComplete":true}})");
    return s;
}

// Realtime has a WebSocket only.
Shape openai_realtime() {
    Shape s{"OpenAI Realtime", Provider::OpenAi, "", 0, "/v1/realtime?model=gpt-realtime"};
    s.ws_client = {R"({"type":"response.create"})"};
    s.ws_server = {R"({"type":"response.created","response":{"id":"r"}})",
                   R"({"type":"response.text.delta","response_id":"r","delta":"Hello"})",
                   R"({"type":"response.audio_transcript.delta","response_id":"r","delta":"spoken"})",
                   R"({"type":"response.function_call_arguments.delta","response_id":"r","delta":"{}"})",
                   R"({"type":"response.done","response":{"id":"r","usage":null}})"};
    // Text delta Hello 5, audio transcript "spoken" 6 and function arguments {} 2. Realtime has no
    // body, so the HTTP checks skip it.
    s.text_bytes = 5 + 6 + 2;
    return s;
}

std::vector<Shape> shapes() { return {openai_chat(), openai_responses(), anthropic_messages(), gemini(), openai_realtime()}; }

// Scans a whole HTTP/1.1 response fed in two pieces cut at split, using a fresh scanner on each
// call. No shape reports usage, so the result must not count as measured and instead carries the
// text count.
std::optional<uint64_t> over_http1(const Shape& s, const std::string& response, size_t split) {
    ResponseScanner scanner = ResponseScanner::new_for_response(s.provider);
    scanner.feed(std::string_view(response).substr(0, split));
    scanner.feed(std::string_view(response).substr(split));
    UsageResult result = scanner.finish();
    EXPECT_FALSE(result.measured());
    return result.streamed_text_chars;
}

// HTTP/2 sees only the event body as DATA payloads, so the split is taken within the body alone.
std::optional<uint64_t> over_http2(const Shape& s, size_t split) {
    Http2ScanState state = new_http2_scan(s.provider, false);
    scan_http2_data(state, std::string_view(s.body).substr(0, split));
    scan_http2_data(state, std::string_view(s.body).substr(split));
    return finish_http2_scan(state).streamed_text_chars;
}

// A byte view over text's own storage, so text must outlive the span.
std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The socket's frames fed whole, then a byte at a time.
std::optional<uint64_t> over_websocket(const Shape& s, bool byte_by_byte) {
    auto meter = ws::open_ws_meter(s.provider, s.ws_target, "");
    EXPECT_NE(meter, nullptr);
    if (!meter) return std::nullopt;
    std::vector<ws::WsCompletion> out;
    // Frames one message with test::ws_message and passes it to the client or server side, either
    // whole or one byte at a time. The min keeps the last piece in range.
    auto feed = [&](bool client, const std::string& message) {
        std::string frames = test::ws_message(message, client);
        std::span<const uint8_t> all = bytes_of(frames);
        size_t step = byte_by_byte ? 1 : all.size();
        for (size_t at = 0; at < all.size(); at += step) {
            auto piece = all.subspan(at, std::min(step, all.size() - at));
            client ? ws::ws_client_bytes(*meter, piece, 1, out) : ws::ws_server_bytes(*meter, piece, 2, out);
        }
    };
    // All client messages go first, then all server messages, and ws_end closes the exchange,
    // which must yield exactly one completion.
    for (const std::string& m : s.ws_client) feed(true, m);
    for (const std::string& m : s.ws_server) feed(false, m);
    ws::ws_end(*meter, 3, out);
    EXPECT_EQ(out.size(), 1u);
    if (out.size() != 1) return std::nullopt;
    EXPECT_FALSE(out[0].usage.measured());
    return out[0].usage.streamed_text_chars;
}

TEST(StreamText, EveryTransportCountsTheSameAnswerText) {
    for (const Shape& s : shapes()) {
        SCOPED_TRACE(s.name);
        if (!s.body.empty()) {
            // head lacks the blank line that ends the headers. plain adds that line, while chunked
            // first adds Transfer-Encoding and splits the body into chunks with test::chunked.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
            const std::string plain = head + "\r\n" + s.body;
            const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n" + test::chunked(s.body, 7);
            // Tries every split from 0 to body.size() inclusive. For HTTP/1.1 the offset counts
            // from the end of head, so the earliest cuts fall in the header terminator and, in the
            // chunked form, in the chunk framing.
            for (size_t split = 0; split <= s.body.size(); ++split) {
                SCOPED_TRACE("split at " + std::to_string(split));
                // ASSERT stops at the first failing split instead of reporting one failure per
                // cut.
                ASSERT_EQ(over_http2(s, split), s.text_bytes);
                ASSERT_EQ(over_http1(s, plain, split + head.size()), s.text_bytes);
                ASSERT_EQ(over_http1(s, chunked, split + head.size()), s.text_bytes);
            }
        }
        if (!s.ws_target.empty()) {
            EXPECT_EQ(over_websocket(s, false), s.text_bytes);
            EXPECT_EQ(over_websocket(s, true), s.text_bytes);
        }
    }
}

// Once the stream reports token counts no estimate is made: the text is no
// longer counted, on every transport alike.
TEST(StreamText, ReportedUsageEndsTheCount) {
    Shape s = openai_chat();
    // Here usage arrives after [DONE] and is still read. Once it is read, tokens are reported and
    // the text count is dropped.
    s.body += sse(R"({"id":"c","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13}})");
    ResponseScanner h1 = ResponseScanner::new_for_response(s.provider);
    h1.feed("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + s.body);
    Http2ScanState h2 = new_http2_scan(s.provider, false);
    scan_http2_data(h2, s.body);
    // The HTTP/1.1 and HTTP/2 results must agree, with the model taken from the gpt-4o chunks.
    for (const UsageResult& result : {h1.finish(), finish_http2_scan(h2)}) {
        EXPECT_EQ(result.tokens_in, 9u);
        EXPECT_EQ(result.tokens_out, 4u);
        EXPECT_FALSE(result.streamed_text_chars.has_value());
        EXPECT_EQ(result.model, "gpt-4o");
    }
}

}  // namespace
}  // namespace quib
