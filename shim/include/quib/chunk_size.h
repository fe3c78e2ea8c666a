#pragma once
// Reading the size at the start of a chunk-size line: hexadecimal digits
// in either case, saturating instead of overflowing. The HTTP/1.1 message
// reader and the scanner's de-chunker share these.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quib {

// Value of the hexadecimal digits (either case) at the start of a chunk-size
// line, up to the first other byte; saturates at the largest 64-bit value.
// No digits give 0.
uint64_t parse_chunk_size(std::string_view line);

// One step of the same reading: the value after appending hex digit `c`.
uint64_t append_hex_digit(uint64_t value, int digit);

// Value of a hexadecimal digit, or -1.
int hex_digit_value(char c);

}  // namespace quib
