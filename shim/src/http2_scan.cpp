// The HTTP/2 adapter of the response scanner: DATA payloads of one stream,
// their coding and mode decided from the body's first bytes.
#include <utility>

#include "quib/response_scanner.h"

namespace quib {
namespace {

constexpr std::string_view kDataField = "data:";
constexpr std::string_view kEventField = "event:";
constexpr uint16_t kHttp2Status = 200;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_leading_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    return text;
}

}  // namespace

// Mode of an HTTP/2 body from its first bytes: event-stream field or comment
// after optional whitespace; JSON when an object or array opens (or nothing
// but whitespace came yet); anything else carries no usage and is not kept.
ScanMode sniff_body_mode(std::string_view start) {
    start = trim_leading_space(start);
    if (start.starts_with("event:") || start.starts_with("data:") || start.starts_with(":")) return ScanMode::EventStream;
    if (start.empty() || start.front() == '{' || start.front() == '[') return ScanMode::Json;
    return ScanMode::Ignore;
}


Http2ScanState new_http2_scan(std::optional<Provider> scan_provider, bool capture_body) {
    Http2ScanState state;
    state.provider = scan_provider;
    if (capture_body) state.capture.emplace();
    return state;
}

namespace {

constexpr std::string_view kGzipMagic = "\x1f\x8b";
constexpr std::string_view kZstdMagic = "\x28\xb5\x2f\xfd";

// Whether the body's first bytes may still grow into a compression magic, or
// (decoded) into the start of an event-stream field.
bool coding_undecided(std::string_view start) {
    return (start.size() < kGzipMagic.size() && kGzipMagic.starts_with(start)) ||
           (start.size() < kZstdMagic.size() && kZstdMagic.starts_with(start));
}

bool mode_undecided(std::string_view start) {
    if (start.size() >= kHttp2SniffLimit) return false;
    std::string_view field = trim_leading_space(start);
    return field.empty() || (field.size() < kEventField.size() && kEventField.starts_with(field)) ||
           (field.size() < kDataField.size() && kDataField.starts_with(field));
}

// Picks the coding and, from the start of the decoded body, the mode. When
// the start of a compressed body decodes to too little to tell (a frame
// holding only the gzip header, say), the mode is sniffed from the whole
// decoded body at the end instead.
void decide_http2_body(Http2ScanState& state, std::string_view start) {
    state.first_data_seen = true;
    state.coding = encoding_from_magic(start);
    if (state.coding == BodyEncoding::Identity) {
        state.scanner = ResponseScanner::new_for_body(*state.provider, kHttp2Status, sniff_body_mode(start), true);
        return;
    }
    std::optional<std::string> decoded = decompress_body(state.coding, start, kHttp2SniffLimit);
    if (decoded && !mode_undecided(*decoded)) {
        state.scanner = ResponseScanner::new_for_body(*state.provider, kHttp2Status, sniff_body_mode(*decoded), true);
    }
    state.compressed_body.emplace();
}

void take_http2_data(Http2ScanState& state, std::string_view payload) {
    if (state.compressed_body) {
        if (state.compressed_body->size() < kMaxHttp2CompressedBody) state.compressed_body->append(payload);
        return;
    }
    state.scanner->feed(payload);
    state.body_bytes += payload.size();
    if (state.capture && state.capture->size() < kMaxHttp2Capture) state.capture->append(payload);
}

// Decides with the bytes held so far and passes them on.
void decide_with_held_start(Http2ScanState& state) {
    std::string start = std::exchange(state.start, {});
    decide_http2_body(state, start);
    take_http2_data(state, start);
}

}  // namespace

// Empty payloads say nothing and are passed over. The first bytes are held
// while they cannot tell the coding or the mode; each decision reads only
// the body's first bytes, so any split of the body gives the same result.
void scan_http2_data(Http2ScanState& state, std::string_view payload) {
    if (!state.provider) return;
    if (!state.first_data_seen) {
        if (payload.empty()) return;
        if (state.start.empty() && !coding_undecided(payload) &&
            (encoding_from_magic(payload) != BodyEncoding::Identity || !mode_undecided(payload))) {
            decide_http2_body(state, payload);
        } else {
            state.start.append(payload);
            bool undecided = coding_undecided(state.start) ||
                             (encoding_from_magic(state.start) == BodyEncoding::Identity && mode_undecided(state.start));
            if (!undecided) decide_with_held_start(state);
            return;
        }
    }
    take_http2_data(state, payload);
}

UsageResult finish_http2_scan(Http2ScanState& state) {
    if (!state.provider) return {};
    if (!state.start.empty()) decide_with_held_start(state);
    if (state.compressed_body) {
        std::optional<std::string> decoded = decompress_body(state.coding, *state.compressed_body, kMaxHttp2DecodedBody);
        state.compressed_body.reset();
        if (decoded) {
            if (!state.scanner) {
                state.scanner = ResponseScanner::new_for_body(*state.provider, kHttp2Status,
                                                              sniff_body_mode(std::string_view(*decoded).substr(0, kHttp2SniffLimit)), true);
            }
            state.body_bytes += decoded->size();
            state.scanner->feed(*decoded);
            if (state.capture) state.capture->append(std::string_view(*decoded).substr(0, kMaxHttp2Capture));
        }
    }
    if (!state.scanner) return {};
    return state.scanner->finish();
}

size_t http2_scan_bytes_left(const Http2ScanState& state) {
    if (!state.provider) return 0;
    if (state.compressed_body) return SIZE_MAX;
    return state.start.size() + (state.scanner ? state.scanner->bytes_left_to_parse() : 0);
}

}  // namespace quib
