#pragma once
// Following chunked transfer coding through a byte stream, to find where a
// chunked body ends. Pure: bytes in, how many of them belong to the body out.
//
// The machine: a size line (hex digits, anything after them such as chunk
// extensions ignored) → that many data bytes → the two bytes after the data
// (not examined) → the next size line; after a zero size, trailer lines until
// an empty one. A size line that reaches its bound without CR LF is taken as
// ended there, and a trailer line past its bound ends the body, so that
// neither line is ever held beyond its bound.
#include <cstdint>
#include <string>
#include <string_view>

namespace quib {

inline constexpr size_t kMaxChunkSizeLine = 65;
inline constexpr size_t kMaxTrailerLine = 4097;

enum class ChunkPhase { SizeLine, Data, DataEnd, Trailer, Done };

struct ChunkedBody {
    ChunkPhase phase = ChunkPhase::SizeLine;
    std::string line;
    uint64_t remaining = 0;  // data bytes left in the current chunk, or bytes of the data end
};

struct ChunkedStep {
    // Bytes at the front of the input that belong to the body (framing and
    // data); the rest follows the body.
    size_t consumed = 0;
    bool done = false;
};

// Hex digits at the start of `line` up to the first other character,
// saturating at the largest u64 instead of overflowing.
uint64_t parse_chunk_size(std::string_view line);

// Advances `body` over `input`. Chunk data bytes are appended to `data` (when
// not null) while it holds fewer than `data_limit` bytes.
ChunkedStep chunked_feed(ChunkedBody& body, std::string_view input, std::string* data = nullptr,
                         size_t data_limit = 0);

}  // namespace quib
