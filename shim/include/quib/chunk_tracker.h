#pragma once
// Finds the end of a chunked HTTP/1.1 body (RFC 9112 7.1) without keeping
// its bytes: fed the body in any pieces, it reports when the last chunk and
// the trailer section have passed and how much of a piece was body.
//
// The machine walks size line → data → data end (the two bytes after the
// data, not examined) → size line ... until a size of 0, then trailer lines
// until an empty one, then Done. Lines end in CR LF. A line is never stored:
// only its leading hexadecimal value, its length so far and whether the last
// byte was CR are kept, so memory is constant whatever the peer sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quib {

enum class ChunkPhase { SizeLine, Data, DataEnd, Trailer, Done };

struct ChunkTracker {
    ChunkPhase phase = ChunkPhase::SizeLine;
    uint64_t remaining = 0;        // Data: bytes left in the chunk; DataEnd: bytes left to skip
    uint64_t line_value = 0;       // SizeLine: the hexadecimal value read so far (saturating)
    bool line_in_digits = true;    // SizeLine: no non-hex byte seen on this line yet
    uint64_t line_length = 0;      // bytes of the current line so far (saturating)
    bool line_after_cr = false;    // the previous byte of the line was CR
};

// Consumes body bytes and returns how many of them belong to the body: all of
// them, unless the body ended inside `bytes` (then the bytes after the final
// CR LF are not the body's), and 0 once the tracker is Done.
size_t track_chunks(ChunkTracker& tracker, std::string_view bytes);

inline bool chunked_body_ended(const ChunkTracker& tracker) { return tracker.phase == ChunkPhase::Done; }

// Value of the hexadecimal digits (either case) at the start of a chunk-size
// line, up to the first other byte; saturates at the largest 64-bit value.
// No digits give 0.
uint64_t parse_chunk_size(std::string_view line);

// One step of the same reading: the value after appending hex digit `c`.
uint64_t append_hex_digit(uint64_t value, int digit);

// Value of a hexadecimal digit, or -1.
int hex_digit_value(char c);

}  // namespace quib
