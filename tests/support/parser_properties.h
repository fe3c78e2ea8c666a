#pragma once
// What every parser promises on any input, checked by the randomized fuzz
// test (tests/fuzz/) and by the libFuzzer targets (fuzz/): it returns a value
// or an error, never crashes, never exceeds its bounds, and where it reads a
// stream, gives the same result however the stream is split into feeds.
//
// Each check drives one parser with a FuzzInput and returns the first
// invariant the input breaks. Only parsers whose sources clang 14 can compile
// (no quib::Result anywhere in them) are checked here; the fuzz test checks
// the others itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/http1_reader.h"
#include "quib/usage.h"

namespace quib::test {

struct FuzzInput {
    std::string_view bytes;
    // Ascending offsets inside `bytes` where one feed call ends and the next
    // begins; offsets outside (0, size) are ignored.
    std::vector<size_t> cuts;
    // Choices a check makes from these bits (provider, direction, limits);
    // each check names the bits it reads.
    uint32_t knobs = 0;
};

// The broken invariant, described for the failure message; nothing when all hold.
using Finding = std::optional<std::string>;
using Check = Finding (*)(const FuzzInput&);

// `bytes` cut at `cuts`; the views point into `bytes`.
std::vector<std::string_view> pieces(std::string_view bytes, const std::vector<size_t>& cuts);

// Every field of a usage result on one line, for comparisons and messages.
std::string describe(const UsageResult& usage);

// Why a usage result is not well formed (tool count, model text), if it is not.
Finding usage_problem(const UsageResult& usage);

// The HTTP/1.x response head parser and parse_response_head.
Finding check_http_head(const FuzzInput& input);
// The HTTP/1.1 relay's request-head helpers: head end search, framing
// headers, request line, status line and the metered request rewrite.
Finding check_request_head(const FuzzInput& input);
// The HTTP/1.1 message reader: the same steps whatever the split, and the
// bytes a relay forwards from them are the input (knobs: side, HEAD request).
Finding check_http1_reader(const FuzzInput& input);
// The reader's steps over `bytes` fed in pieces cut at `cuts`, written out:
// [method path framing] or [status framing] per head, <data> and {unread}
// runs, |end| per message end, ~cut~ when the stream stops inside a message,
// or "!" and the broken rule. `wire` (when given) gets the bytes a relay
// forwards for those steps, held head bytes last.
std::string http1_transcript(Http1Side side, std::string_view bytes, const std::vector<size_t>& cuts,
                             bool head_request = false, std::string* wire = nullptr);
// ResponseScanner (knobs: provider, text counting, starting phase).
Finding check_response_scanner(const FuzzInput& input);
// The HTTP/2 adapter of the scanner; pieces are DATA payloads (knobs:
// provider or none, body capture).
Finding check_http2_scan(const FuzzInput& input);
// The HTTP/1.1 response observer (knobs: metered, provider or none).
Finding check_response_observer(const FuzzInput& input);
// decompress_body for gzip and zstd (knobs: output limit).
Finding check_decompress(const FuzzInput& input);
// usage_from_json_body, request_model, tool_call_errors and conversation_chars.
Finding check_json_bodies(const FuzzInput& input);
// The HTTP/2 frame splitter and header-block assembler (knobs: preface).
Finding check_h2_frames(const FuzzInput& input);

// The WebSocket frame reader of one direction, and the connection meter fed
// the same bytes (knobs: bit 0 direction, bits 1-2 extensions, bits 3-4 API):
// the same messages and stop whatever the split, every byte counted, no
// message beyond its bound, one stop reason at most, well-formed completions.
Finding check_ws_frames(const FuzzInput& input);

// libFuzzer glue: data[0] gives the knobs, data[1] seeds the cuts (0: one
// feed), the rest is the input. Prints a finding and aborts.
int run_fuzz_check(Check check, const uint8_t* data, size_t size);

}  // namespace quib::test
