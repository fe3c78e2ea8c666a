/*
 * Drives ChunkTracker through track_chunks over HTTP/1.1 chunked bodies and checks two results.
 * The first is how many input bytes belong to the body, so that bytes after the closing CR LF are
 * left for the next response. The second is whether chunked_body_ended saw the end. The same table
 * runs whole, split at every byte and fed a byte at a time, so the tracker must carry all its
 * state between calls and never hold a whole line.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "quib/chunk_tracker.h"

namespace quib {
namespace {

struct Case {
    std::string_view name;
    std::string input;
    bool ended;
    // Counts through the CR LF of the empty line that closes the trailers; for "one chunk" that is
    // 3 size bytes, 5 data, 2, then 3 for the last-chunk line and 2 for the empty line, 15 in all.
    size_t body_length;  // bytes of input that belong to the body
};

// The data case sets a size of 0xc, so the tracker must skip 12 data bytes that look like a last
// chunk. Only a CR LF ends a line, and a size line with no digits reads as size zero.
const Case kCases[] = {
    {"one chunk", "5\r\nhello\r\n0\r\n\r\n", true, 15},
    {"two chunks, next response after", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", true, 26},
    {"upper-case hex and extension", "1A;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0;last\r\n\r\n", true, 48},
    {"trailers", "3\r\nabc\r\n0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\nnext", true, 40},
    {"data holding CR LF and a fake end", "c\r\n0\r\n\r\n0\r\n\r\nab\r\n0\r\n\r\n", true, 22},
    {"not yet ended: in data", "5\r\nhel", false, 6},
    {"not yet ended: after last chunk", "5\r\nhello\r\n0\r\n", false, 13},
    {"not yet ended: in trailer", "0\r\nX: y\r\n", false, 9},
    {"bare LF does not end a line", "0\n\n", false, 3},
    {"bare LFs stay inside the line", "0\n\n\r\n\r\n", true, 7},
    {"empty size line reads as zero", "\r\n\r\n", true, 4},
};

TEST(ChunkTracker, WholeInputTable) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        ChunkTracker tracker;
        EXPECT_EQ(track_chunks(tracker, c.input), c.body_length);
        EXPECT_EQ(chunked_body_ended(tracker), c.ended);
    }
}

TEST(ChunkTracker, EverySplitGivesTheSameEnd) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name));
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            SCOPED_TRACE(cut);
            ChunkTracker tracker;
            std::string_view input = c.input;
            size_t consumed = track_chunks(tracker, input.substr(0, cut));
            // The second call gets the rest, so the two counts must add up to what one call over
            // the whole input returns.
            consumed += track_chunks(tracker, input.substr(cut));
            EXPECT_EQ(consumed, c.body_length);
            EXPECT_EQ(chunked_body_ended(tracker), c.ended);
        }
        ChunkTracker byte_by_byte;
        size_t consumed = 0;
        for (char byte : c.input) consumed += track_chunks(byte_by_byte, std::string_view(&byte, 1));
        EXPECT_EQ(consumed, c.body_length);
        EXPECT_EQ(chunked_body_ended(byte_by_byte), c.ended);
    }
}

TEST(ChunkTracker, LongLinesNeedNoMemoryAndSizesSaturate) {
    ChunkTracker tracker;
    // A trailer line of 1 MiB, then the end.
    std::string body = "0\r\nX-Long: " + std::string(1 << 20, 'a') + "\r\n\r\n";
    EXPECT_EQ(track_chunks(tracker, body), body.size());
    EXPECT_TRUE(chunked_body_ended(tracker));

    ChunkTracker huge;
    // Twenty hex digits overflow 64 bits and saturate; the three data bytes then come off the
    // saturated size while the tracker stays in the data phase.
    track_chunks(huge, "ffffffffffffffffffff\r\nabc");
    EXPECT_EQ(huge.phase, ChunkPhase::Data);
    EXPECT_EQ(huge.remaining, std::numeric_limits<uint64_t>::max() - 3);
}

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
