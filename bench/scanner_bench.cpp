// Throughput of the response scanner on an Anthropic messages event stream,
// fed in 16 KiB reads as a relay would.
#include <benchmark/benchmark.h>

#include <string>

#include "quib/response_scanner.h"

namespace quib {
namespace {

constexpr size_t kReadSize = 16384;
constexpr int kTextDeltas = 4000;
constexpr int kToolDeltas = 200;

std::string event(std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// A long answer: text deltas of a few words, pings, one tool call with
// streamed input, and the closing usage.
std::string anthropic_stream() {
    std::string body = event(
        "message_start",
        R"({"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":2095,"cache_creation_input_tokens":0,"cache_read_input_tokens":14520,"output_tokens":1,"service_tier":"standard"}}})");
    body += event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    // Five fragments are cycled by i % 5, so deltas repeat every five events.
    const std::string_view words[] = {" the function", " returns a", " value when", " called with", " an argument,"};
    for (int i = 0; i < kTextDeltas; ++i) {
        body += event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                                                 std::string(words[i % 5]) + R"("}})");
        // With i % 500 == 0, a ping follows deltas 0, 500, ..., 3500, eight pings in all.
        if (i % 500 == 0) body += event("ping", R"({"type": "ping"})");
    }
    body += event("content_block_stop", R"({"type":"content_block_stop","index":0})");
    body += event("content_block_start",
                  R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01A09q90qw90lq917835lq9","name":"str_replace_based_edit_tool","input":{}}})");
    for (int i = 0; i < kToolDeltas; ++i) {
        body += event("content_block_delta",
                      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"def handler(request):\n    re"}})");
    }
    body += event("content_block_stop", R"({"type":"content_block_stop","index":1})");
    body += event("message_delta",
                  R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":6180}})");
    body += event("message_stop", R"({"type":"message_stop"})");
    return body;
}

// An OpenAI chat completion streamed without usage (no
// stream_options.include_usage): every chunk's text is counted for the estimate.
std::string openai_chat_stream() {
    // OpenAI chat chunks have no event line, only data lines, and the stream ends with the data:
    // [DONE] sentinel.
    std::string body;
    const std::string_view words[] = {" the function", " returns a", " value when", " called with", " an argument,"};
    for (int i = 0; i < kTextDeltas; ++i) {
        body += "data: " +
                std::string(R"({"id":"chatcmpl-BxZ3m9Qf7","object":"chat.completion.chunk","created":1760000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_f33640a400","choices":[{"index":0,"delta":{"content":")") +
                std::string(words[i % 5]) + R"("},"logprobs":null,"finish_reason":null}]})" + "\n\n";
    }
    return body + "data: [DONE]\n\n";
}

// Applies chunked coding only, with no head; the caller prepends one. A chunk size of 1000 gives
// size lines "3e8\r\n", and the last chunk holds whatever remains.
std::string chunked(std::string_view body, size_t chunk_size) {
    std::string out;
    char size_line[32];
    for (size_t pos = 0; pos < body.size(); pos += chunk_size) {
        std::string_view data = body.substr(pos, chunk_size);
        snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
        out.append(size_line).append(data).append("\r\n");
    }
    return out + "0\r\n\r\n";
}

// Splits the input into 16 KiB reads. substr clamps the final slice to what remains, so the last
// read can be shorter.
void feed_in_reads(ResponseScanner& scanner, std::string_view bytes) {
    for (size_t pos = 0; pos < bytes.size(); pos += kReadSize) scanner.feed(bytes.substr(pos, kReadSize));
}

// HTTP/1.1: head, chunked coding (the stream reports usage at once, so no
// text is counted).
void BM_ScanHttp1ChunkedEventStream(benchmark::State& state) {
    // With 1,000-byte chunks, each 16 KiB read crosses about sixteen chunk boundaries, so chunk
    // decoding runs many times per read.
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunked(anthropic_stream(), 1000);
    for (auto _ : state) {
        // new_for_response reads the status and coding from the response head itself. In the
        // benchmarks below, new_for_body is instead given the status and mode and receives only
        // the body.
        ResponseScanner scanner = ResponseScanner::new_for_response(Provider::Anthropic);
        feed_in_reads(scanner, response);
        UsageResult result = scanner.finish();
        benchmark::DoNotOptimize(result);
    }
    // Bytes processed include the head and chunk framing, so throughput is per byte fed, not per
    // event-stream byte.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(response.size()));
}
BENCHMARK(BM_ScanHttp1ChunkedEventStream);

// An unmeasured OpenAI chat stream: the text of every chunk is read.
void BM_ScanOpenAiChatStreamCountingText(benchmark::State& state) {
    const std::string body = openai_chat_stream();
    for (auto _ : state) {
        // Status 200 and EventStream mode are given directly, since the body has no head to read
        // them from.
        ResponseScanner scanner = ResponseScanner::new_for_body(Provider::OpenAi, 200, ScanMode::EventStream);
        feed_in_reads(scanner, body);
        UsageResult result = scanner.finish();
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ScanOpenAiChatStreamCountingText);

// HTTP/2 DATA payloads: every text delta is parsed to count its text.
void BM_ScanHttp2EventStreamCountingText(benchmark::State& state) {
    const std::string body = anthropic_stream();
    for (auto _ : state) {
        // The bare event stream is fed in 16 KiB slices, the size of a full DATA payload, with no
        // frame headers.
        Http2ScanState scan = new_http2_scan(Provider::Anthropic, false);
        for (size_t pos = 0; pos < body.size(); pos += kReadSize) {
            scan_http2_data(scan, std::string_view(body).substr(pos, kReadSize));
        }
        UsageResult result = finish_http2_scan(scan);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ScanHttp2EventStreamCountingText);

}  // namespace
}  // namespace quib
