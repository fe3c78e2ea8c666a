// Cost of the HTTP/1.1 response observer per relayed byte: a chunked
// Anthropic event stream fed in 16 KiB reads, metered and on an unmetered
// tunnel (chunk tracking only).
#include <benchmark/benchmark.h>

#include <string>

#include "http1/response_observer.h"

namespace quib {
namespace {

constexpr size_t kReadSize = 16384;
constexpr size_t kChunkData = 16384;
// The body grows to 8 MiB: whole deltas are appended until the body reaches at least this size, so
// it ends up to one delta over before the closing message_delta.
constexpr size_t kStreamBytes = 8 << 20;

std::string event(std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

std::string response() {
    std::string body = event(
        "message_start",
        R"({"type":"message_start","message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":2095,"cache_read_input_tokens":14520,"output_tokens":1}}})");
    const std::string delta = event(
        "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"the function returns a value when called with an argument, "}})");
    while (body.size() < kStreamBytes) body += delta;
    body += event("message_delta", R"({"type":"message_delta","usage":{"output_tokens":6180}})");
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size_line[32];
    // Each 16,384-byte chunk gets the size line "4000\r\n". Because of those lines and their
    // CRLFs, the 16 KiB reads drift across chunk boundaries instead of matching them.
    for (size_t pos = 0; pos < body.size(); pos += kChunkData) {
        std::string_view data = std::string_view(body).substr(pos, kChunkData);
        snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
        out.append(size_line).append(data).append("\r\n");
    }
    return out + "0\r\n\r\n";
}

// The response is built once, outside the timing, and each iteration gets a fresh observer.
// Throughput counts every byte of head, chunk framing and data.
void observe(benchmark::State& state, bool metered) {
    const std::string bytes = response();
    for (auto _ : state) {
        ResponseObserver observer(metered, Provider::Anthropic);
        for (size_t pos = 0; pos < bytes.size(); pos += kReadSize) {
            observer.feed(std::string_view(bytes).substr(pos, kReadSize));
        }
        // If the zero-size last chunk was not found, the run is flagged as an error.
        if (!observer.body_ended()) state.SkipWithError("end not found");
        ObservedResponse result = observer.finish();
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_ObserveMeteredEventStream(benchmark::State& state) { observe(state, true); }
BENCHMARK(BM_ObserveMeteredEventStream);

void BM_ObserveUnmeteredChunked(benchmark::State& state) { observe(state, false); }
BENCHMARK(BM_ObserveUnmeteredChunked);

}  // namespace
}  // namespace quib
