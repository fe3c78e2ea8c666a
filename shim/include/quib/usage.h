#pragma once
// Token usage read from one response.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quib {

struct UsageResult {
    std::optional<uint64_t> tokens_in;
    std::optional<uint64_t> tokens_out;
    std::optional<uint64_t> cache_read_tokens;
    std::optional<uint64_t> cache_write_tokens;
    // Byte length of the text streamed in content deltas, for scanners that
    // count it, while the stream reported no token counts (an estimate's input).
    std::optional<uint64_t> streamed_text_chars;
    // Tool-call names in response order; "unknown" where a call has no name.
    std::vector<std::string> tools;
    uint64_t tool_calls = 0;
    // Trimmed, never empty.
    std::optional<std::string> model;

    // Measured when the provider reported input or output tokens.
    bool measured() const { return tokens_in.has_value() || tokens_out.has_value(); }
};

}  // namespace quib
