#pragma once
// Anthropic's content-block delta events in the compact form its API writes
//   {"type":"content_block_delta","index":N,"delta":{"type":"text_delta","text":"…"}}
// (or thinking_delta/"thinking", input_json_delta/"partial_json"), read
// without a JSON parse: most events of a long answer are these.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quib::scan {

// The event line before each delta, and the start of a data line as the API writes them.
inline constexpr std::string_view kDeltaEventLine = "event: content_block_delta\n";
inline constexpr std::string_view kDataLineStart = "data: ";

// A compact delta event at the start of some text: its text's decoded byte
// length (kNotCompact when the text does not start with one) and where the
// event ends. Two plain numbers come back in registers, where an optional
// would go through memory.
inline constexpr uint64_t kNotCompact = UINT64_MAX;
struct CompactDelta {
    uint64_t text_bytes = kNotCompact;
    size_t end = 0;  // just past the closing braces
};

CompactDelta compact_delta_at(std::string_view text);

// The text bytes of `payload` when it is exactly one compact delta event,
// else kNotCompact.
uint64_t compact_delta_bytes(std::string_view payload);

}  // namespace quib::scan
