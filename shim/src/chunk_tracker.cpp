/*
 * Follows an HTTP/1.1 chunked body byte by byte without copying it, to find where it ends. A
 * ChunkTracker carries the phase and the partial line across calls: size line, data, its trailing
 * CR LF, trailer lines, then Done.
 */
#include "quib/chunk_tracker.h"

#include <algorithm>
#include <limits>

namespace quib {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// Bytes after each chunk's data: its CR LF.
constexpr uint64_t kDataEndBytes = 2;

// Run after each completed line so digit and CR state from one line never carries into the next.
void reset_line(ChunkTracker& tracker) {
    tracker.line_value = 0;
    tracker.line_in_digits = true;
    tracker.line_length = 0;
    tracker.line_after_cr = false;
}

// Adds one byte to the current line; true when the byte ended it (CR LF).
bool line_byte(ChunkTracker& tracker, char c) {
    // A line ends only at an LF directly after a CR; a bare LF is just another byte of the line.
    bool ends = c == '\n' && tracker.line_after_cr;
    tracker.line_after_cr = c == '\r';
    // Counts the CR and LF too, so an empty line has length 2; saturating keeps a huge line from
    // wrapping to look empty.
    if (tracker.line_length < kMaxU64) ++tracker.line_length;
    // Only the leading hex digits of a size line count: "1a;ext" gives 26, and the hex letters
    // after the semicolon are ignored.
    if (tracker.phase == ChunkPhase::SizeLine && tracker.line_in_digits) {
        int digit = hex_digit_value(c);
        if (digit < 0) {
            tracker.line_in_digits = false;
        } else {
            tracker.line_value = append_hex_digit(tracker.line_value, digit);
        }
    }
    return ends;
}

}  // namespace

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint64_t append_hex_digit(uint64_t value, int digit) {
    if (value > (kMaxU64 - static_cast<uint64_t>(digit)) / 16) return kMaxU64;
    return value * 16 + static_cast<uint64_t>(digit);
}

uint64_t parse_chunk_size(std::string_view line) {
    uint64_t value = 0;
    for (char c : line) {
        int digit = hex_digit_value(c);
        if (digit < 0) break;
        value = append_hex_digit(value, digit);
    }
    return value;
}

// Returns bytes.size() unless the final blank trailer line ends inside this piece; then it returns
// the offset just past that line. Calls in Done consume nothing.
size_t track_chunks(ChunkTracker& tracker, std::string_view bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        switch (tracker.phase) {
            case ChunkPhase::SizeLine: {
                if (!line_byte(tracker, bytes[pos++])) break;
                uint64_t size = tracker.line_value;
                reset_line(tracker);
                if (size > 0) {
                    tracker.phase = ChunkPhase::Data;
                    tracker.remaining = size;
                } else {
                    // A zero size, which a line with no digits also gives, marks the last chunk;
                    // trailer lines follow.
                    tracker.phase = ChunkPhase::Trailer;
                }
                break;
            }
            case ChunkPhase::Data:
            case ChunkPhase::DataEnd: {
                uint64_t skip = std::min<uint64_t>(tracker.remaining, bytes.size() - pos);
                pos += static_cast<size_t>(skip);
                tracker.remaining -= skip;
                if (tracker.remaining > 0) break;
                if (tracker.phase == ChunkPhase::Data) {
                    tracker.phase = ChunkPhase::DataEnd;
                    tracker.remaining = kDataEndBytes;
                } else {
                    tracker.phase = ChunkPhase::SizeLine;
                    reset_line(tracker);
                }
                break;
            }
            case ChunkPhase::Trailer: {
                if (!line_byte(tracker, bytes[pos++])) break;
                bool empty_line = tracker.line_length == 2;
                reset_line(tracker);
                if (empty_line) {
                    tracker.phase = ChunkPhase::Done;
                    return pos;
                }
                break;
            }
            case ChunkPhase::Done: return pos;
        }
    }
    return pos;
}

}  // namespace quib
