#pragma once
// Token usage read from one HTTP response while it is relayed: the response
// head (HTTP/1.1), chunked transfer coding, event streams and JSON bodies.
// Pure: bytes in, a UsageResult out; memory stays under the bounds below.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quib/decompress.h"
#include "quib/http1_reader.h"
#include "quib/provider.h"
#include "quib/usage.h"
#include "quib/usage_extract.h"

namespace quib {

// Head bytes searched for the blank line that ends the head: the same bound
// as the HTTP/1.1 message reader's, so a head the relay reads is metered.
inline constexpr size_t kMaxScannedHead = kMaxHeadSearch;
// Chunk-size line bytes kept (longer lines lose their tail).
inline constexpr size_t kMaxChunkSizeLine = 32;
// Unfinished event-stream line; a longer line is dropped up to its LF.
inline constexpr size_t kMaxEventLine = 1048576;
// JSON body bytes collected; the rest is dropped.
inline constexpr size_t kMaxJsonBody = 1048576;

enum class ScanMode {
    EventStream,  // server-sent events, parsed line by line
    Json,         // body collected and parsed at the end
    Ignore,       // not scanned
};

// One scanner per response, owned by the relay's per-request state.
//
// The scanner first collects the head (unless created for a body), skipping
// interim 1xx heads; the final head picks the mode and whether the body is
// chunked. In the body phase chunked bodies are de-chunked here, then the
// bytes go to the mode: event-stream lines are handled as they complete, JSON
// is collected for finish(). Anything unusable (an oversized or invalid head,
// a content type that is neither) disables the scanner, which then ignores
// all input and holds no buffers.
class ResponseScanner {
public:
    // An event stream's answer text (quib/stream_text.h) is counted for an
    // estimate, which a stream that reports usage never gets: counting stops
    // once the stream has reported token counts, and the result then has no
    // streamed text. Every relay counts; `count_text` off is for tests and
    // benchmarks that compare the two ways lines are taken (walked one by
    // one while counting, searched for hint words after).
    //
    // Expects the response head first.
    static ResponseScanner new_for_response(Provider provider, bool count_text = true);
    // Already in the body phase, not chunked: for bodies that are de-chunked
    // and decoded already, and for HTTP/2 DATA payloads.
    static ResponseScanner new_for_body(Provider provider, uint16_t status, ScanMode mode, bool count_text = true);

    // Consumes the next bytes of the response; any split of the stream gives
    // the same result, empty pieces included.
    void feed(std::string_view bytes);

    // The usage seen so far. Does not change the scanner. An unfinished last
    // event-stream line (no LF) is not counted.
    UsageResult finish() const;
    // How many body bytes `finish` parses (a JSON body is parsed whole
    // there; an event stream was read as it came).
    size_t bytes_left_to_parse() const;

    // Questions of the HTTP/1.1 observer while a chunked body streams.
    bool head_seen() const { return head_seen_; }
    std::optional<uint16_t> status() const;
    bool chunked() const { return chunked_; }
    bool chunks_ended() const { return chunks_ended_; }
    bool disabled() const { return disabled_; }
    std::optional<ScanMode> mode() const { return mode_; }

private:
    ResponseScanner(Provider provider, bool count_text) : provider_(provider), count_text_(count_text) {}

    void disable();
    void feed_head(std::string_view bytes);
    void dechunk(std::string_view bytes);
    void process_body(std::string_view bytes);
    void feed_event_stream(std::string_view bytes);
    void feed_lines(std::string_view bytes);
    size_t take_common_line(std::string_view bytes);
    // Text is still counted: asked for, and no token counts seen yet.
    bool counting_text() const;
    void add_compact_delta_bytes(uint64_t bytes);
    void add_text_bytes(uint64_t bytes);
    void handle_line(std::string_view line);
    void handle_payload(std::string_view payload);
    void collect_tools(simdjson::dom::element event);

    Provider provider_;
    bool count_text_;
    bool disabled_ = false;
    bool head_seen_ = false;
    uint16_t status_ = 0;
    bool in_body_ = false;
    bool chunked_ = false;
    std::optional<ScanMode> mode_;

    std::string head_buffer_;
    size_t head_searched_ = 0;  // head_buffer_ bytes known not to start the blank line

    std::string size_line_;
    uint64_t chunk_remaining_ = 0;
    bool expect_size_line_ = true;
    bool chunks_ended_ = false;
    uint8_t skip_ = 0;

    std::string line_buffer_;
    bool dropping_line_ = false;  // inside an over-long line, dropped up to its LF
    std::string json_buffer_;

    UsageCounts usage_;
    std::vector<std::string> tools_;
    std::optional<std::string> model_;
    uint64_t text_chars_ = 0;

    simdjson::dom::parser parser_;
};

// The decoded byte length of the text a content-block delta event carries,
// when its payload is exactly in the compact form the Anthropic API writes:
//   {"type":"content_block_delta","index":N,"delta":{"type":"text_delta","text":"…"}}
// (or thinking_delta/"thinking", input_json_delta/"partial_json"), with no
// whitespace, a plain decimal index and a valid JSON string. Such an event
// carries nothing else the scanner reads, and the length is what a full JSON
// parse of it reads. Nothing for a payload in any other form or invalid in
// any way: the caller then takes the parsing path.
std::optional<uint64_t> compact_delta_text_bytes(std::string_view payload);

// HTTP/2 adapter: the usage state of one HTTP/2 response stream. The body's
// first bytes decide its coding and scan mode: they are held while they
// could still be the start of a gzip or zstd magic, or of an "event:" or
// "data:" field (after whitespace), up to kHttp2SniffLimit bytes. Compressed
// bodies are collected and decoded once at the end, identity bodies are
// scanned as they arrive. The body capture (for dumps and the Claude
// integrations) holds decoded bytes.
inline constexpr size_t kMaxHttp2CompressedBody = 16777216;
inline constexpr size_t kMaxHttp2DecodedBody = 16777216;
inline constexpr size_t kMaxHttp2Capture = 8388608;
// Decoded bytes looked at to sniff the mode of a compressed body.
inline constexpr size_t kHttp2SniffLimit = 4096;

struct Http2ScanState {
    std::optional<Provider> provider;  // set when scanning is enabled
    std::optional<ResponseScanner> scanner;  // set by the first non-empty payload
    bool first_data_seen = false;  // coding and mode decided
    std::string start;  // the first bytes while they cannot decide yet
    BodyEncoding coding = BodyEncoding::Identity;
    std::optional<std::string> compressed_body;  // gzip or zstd payloads, decoded at the end
    uint64_t body_bytes = 0;  // decoded body bytes seen
    std::optional<std::string> capture;  // present when the relay asked for the body
};

// State for one response stream: `scan_provider` enables scanning (nothing
// for a tunnel without a provider); `capture_body` starts an empty capture.
Http2ScanState new_http2_scan(std::optional<Provider> scan_provider, bool capture_body);

// Mode of a body from its first bytes: event-stream field or comment after
// optional whitespace; JSON when an object or array opens (or nothing but
// whitespace came yet); anything else carries no usage and is not kept.
ScanMode sniff_body_mode(std::string_view start);

// Consumes one DATA payload (padding excluded). Ignored when scanning is off.
void scan_http2_data(Http2ScanState& state, std::string_view payload);

// Ends the stream: decides with any bytes still held, decodes a collected
// compressed body, feeds it, and returns
// the usage (the empty result when scanning is off or no data came).
UsageResult finish_http2_scan(Http2ScanState& state);
// How many bytes finish_http2_scan still reads: SIZE_MAX for a compressed
// body, which is decoded there.
size_t http2_scan_bytes_left(const Http2ScanState& state);

}  // namespace quib
