/*
 * Reads the hexadecimal size at the start of a chunk-size line, stopping at the first non-hex byte
 * and saturating at the largest uint64_t instead of wrapping.
 */
#include "quib/chunk_size.h"

#include <limits>

namespace quib {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

}  // namespace

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint64_t append_hex_digit(uint64_t value, int digit) {
    // Saturates rather than wraps: 0x1000000000000000 exceeds (max - 0) / 16, so any further digit
    // returns the maximum.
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

}  // namespace quib
