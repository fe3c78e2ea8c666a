/*
 * Checks parse_chunk_size on a table of size lines: hex digits in either case are read up to the
 * first non-hex byte, a line with none gives zero, and values past 64 bits saturate.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "quib/chunk_size.h"

namespace quib {
namespace {

TEST(ChunkSize, ParseTable) {
    struct SizeCase {
        std::string_view line;
        uint64_t value;
    };
    const SizeCase cases[] = {
        {"", 0},
        {"0", 0},
        {"1a;ext=1", 26},
        {"FF", 255},
        {"10 ", 16},
        {"x10", 0},
        {"ffffffffffffffff", std::numeric_limits<uint64_t>::max()},
        {"10000000000000000", std::numeric_limits<uint64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        EXPECT_EQ(parse_chunk_size(c.line), c.value);
    }
}

}  // namespace
}  // namespace quib
