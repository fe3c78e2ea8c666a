// Cost of metering one Anthropic Messages event stream of about 200 KiB (the
// shape of a long answer: message_start with usage, ~1,500 short text deltas
// with a ping now and then, a tool_use block streamed as input_json_delta,
// message_delta with the final usage, message_stop), per response:
//   - the scanner alone, as the HTTP/1.1 observer drives it (no text
//     counting) and as HTTP/2 does (delta text counted);
//   - the HTTP/1.1 response observer on the chunked response, in 16 KiB reads;
//   - the HTTP/2 response observer on HEADERS and 16 KiB DATA frames, read
//     16 KiB at a time as TLS records come, finished as the finaliser does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "http1/response_observer.h"
#include "http2/request_map.h"
#include "http2/stream_observer.h"
#include "quib/response_scanner.h"

namespace quib {
namespace {

// Each HTTP/2 frame adds a 9-byte header, and the HTTP/1.1 response adds a head and chunk-size
// lines, so 16 KiB reads do not line up with frame or chunk boundaries.
constexpr size_t kReadSize = 16384;
constexpr size_t kFramePayload = 16384;
// Chunks are half a read, so each 16 KiB read of the HTTP/1.1 response spans about two chunks and
// their size lines.
constexpr size_t kChunkData = 8192;
constexpr int kTextDeltas = 1486;
// With i % 200 == 0, a ping follows deltas 0, 200, ..., 1400. That gives eight pings in the loop,
// plus the one sent before it.
constexpr int kPingEvery = 200;
constexpr int kToolDeltas = 50;

// One server-sent event: an event line, a data line, and the blank line that ends it.
std::string event(std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

std::string api_stream() {
    std::string body = event(
        "message_start",
        R"({"type":"message_start","message":{"id":"msg_01BenchStreamAAAAAAAAAAAA","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":2543,"cache_creation_input_tokens":0,"cache_read_input_tokens":11875,"output_tokens":1}}})");
    body += event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    body += event("ping", R"({"type": "ping"})");
    // Eight fragments, each with a leading space, are cycled by i % 8, so consecutive deltas
    // differ in length and text.
    const std::string_view words[] = {" final keeps while function", " working", " handling buffer", " file reads tests",
                                      " the usage",                  " latency", " tests",           " throughput while"};
    for (int i = 0; i < kTextDeltas; ++i) {
        body += event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                                                 std::string(words[i % 8]) + R"("}})");
        if (i % kPingEvery == 0) body += event("ping", R"({"type": "ping"})");
    }
    body += event("content_block_stop", R"({"type":"content_block_stop","index":0})");
    body += event("content_block_start",
                  R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01BenchToolAAAAAAAAAAAA","name":"str_replace_based_edit_tool","input":{}}})");
    for (int i = 0; i < kToolDeltas; ++i) {
        body += event("content_block_delta",
                      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"streaming delta memory \"request\" it h"}})");
    }
    body += event("content_block_stop", R"({"type":"content_block_stop","index":1})");
    body += event("message_delta",
                  R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":3784}})");
    body += event("message_stop", R"({"type":"message_stop"})");
    return body;
}

// Puts the body into HTTP/1.1 chunked coding behind a 200 head. Each chunk is a hex size line, at
// most 8192 data bytes and CRLF, and a zero-size chunk with an empty trailer ends the body.
std::string chunked_response(std::string_view body) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size_line[32];
    for (size_t pos = 0; pos < body.size(); pos += kChunkData) {
        std::string_view data = body.substr(pos, kChunkData);
        // %zx writes the size in hex: a full chunk of 8192 bytes gets "2000\r\n", and a last
        // partial chunk of 2048 bytes would get "800\r\n".
        snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
        out.append(size_line).append(data).append("\r\n");
    }
    return out + "0\r\n\r\n";
}

// Builds one HTTP/2 frame. The 9-byte header holds a 24-bit big-endian payload length, then type,
// then flags, then a 32-bit big-endian stream id, and the payload follows. A 16,384-byte payload
// gives length bytes 0x00 0x40 0x00, and the length must fit in 24 bits.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream_id, std::string_view payload) {
    std::string out;
    size_t n = payload.size();
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream_id >> shift) & 0xff);
    out += payload;
    return out;
}

// ":status: 200" (HPACK static index 8), then the body in DATA frames.
std::string http2_response(std::string_view body) {
    std::string out = frame(kFrameHeaders, kFlagEndHeaders, 1, "\x88");
    for (size_t pos = 0; pos < body.size(); pos += kFramePayload) {
        // END_STREAM goes on the frame whose end reaches or passes the body end. For a 32,768-byte
        // body, the frame at 16,384 gives 32,768 >= 32,768, so the second frame ends the stream
        // and no empty DATA frame follows.
        bool last = pos + kFramePayload >= body.size();
        out += frame(kFrameData, last ? kFlagEndStream : 0, 1, body.substr(pos, kFramePayload));
    }
    return out;
}

// One item per iteration, so the reported rate is responses per second.
void per_response(benchmark::State& state) { state.SetItemsProcessed(static_cast<int64_t>(state.iterations())); }

void BM_ApiStreamScannerHttp1(benchmark::State& state) {
    // The stream is built once, outside the timed loop, so only the scanning is timed.
    const std::string body = api_stream();
    for (auto _ : state) {
        // A fresh scanner per iteration, so each run starts from empty state. new_for_body is
        // given the status and mode and receives only the body, with no head or chunk coding.
        ResponseScanner scanner = ResponseScanner::new_for_body(Provider::Anthropic, 200, ScanMode::EventStream);
        for (size_t pos = 0; pos < body.size(); pos += kReadSize) scanner.feed(std::string_view(body).substr(pos, kReadSize));
        UsageResult result = scanner.finish();
        benchmark::DoNotOptimize(result);
    }
    per_response(state);
}
BENCHMARK(BM_ApiStreamScannerHttp1);

void BM_ApiStreamScannerHttp2(benchmark::State& state) {
    const std::string body = api_stream();
    for (auto _ : state) {
        // The body is fed in DATA-payload-sized slices, the same split http2_response puts into
        // frames.
        Http2ScanState scan = new_http2_scan(Provider::Anthropic, false);
        for (size_t pos = 0; pos < body.size(); pos += kFramePayload) {
            scan_http2_data(scan, std::string_view(body).substr(pos, kFramePayload));
        }
        UsageResult result = finish_http2_scan(scan);
        benchmark::DoNotOptimize(result);
    }
    per_response(state);
}
BENCHMARK(BM_ApiStreamScannerHttp2);

void BM_ApiStreamObserverHttp1(benchmark::State& state) {
    const std::string response = chunked_response(api_stream());
    for (auto _ : state) {
        // The first argument is the metered flag that observe() in the response observer bench
        // passes, here set on.
        ResponseObserver observer(true, Provider::Anthropic);
        for (size_t pos = 0; pos < response.size(); pos += kReadSize) {
            observer.feed(std::string_view(response).substr(pos, kReadSize));
        }
        // If the terminating zero chunk was not recognised, the run is flagged as an error instead
        // of reporting a timing.
        if (!observer.body_ended()) state.SkipWithError("end not found");
        ObservedResponse result = observer.finish();
        benchmark::DoNotOptimize(result);
    }
    per_response(state);
}
BENCHMARK(BM_ApiStreamObserverHttp1);

void BM_ApiStreamObserverHttp2(benchmark::State& state) {
    const std::string wire = http2_response(api_stream());
    for (auto _ : state) {
        // A fresh request map and observer per iteration, so no stream state carries over between
        // runs.
        RequestMap requests;
        Http2ResponseObserver observer(StreamContext{ConnectionIdentity{1, Provider::Anthropic, "api.anthropic.com", false}, 0}, requests);
        size_t finished = 0;
        for (size_t pos = 0; pos < wire.size(); pos += kReadSize) {
            for (StreamEvent& event : observer.observe(std::string_view(wire).substr(pos, kReadSize))) {
                if (auto* done = std::get_if<FinishedStream>(&event)) {
                    // Completing the stream with its own outcome and capture keeps the cost of
                    // completion inside the timing.
                    done->complete(done->outcome, done->capture);
                    benchmark::DoNotOptimize(done->outcome.usage);
                    ++finished;
                }
            }
        }
        // The wire holds exactly one stream ending in END_STREAM, so any count other than one
        // means its end was missed or reported twice.
        if (finished != 1) state.SkipWithError("stream not finished");
    }
    per_response(state);
}
BENCHMARK(BM_ApiStreamObserverHttp2);

}  // namespace
}  // namespace quib
