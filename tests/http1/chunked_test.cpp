// Following chunk framing: where a chunked body ends, fed whole, byte by
// byte and split at every point.
#include "http1/chunked.h"

#include <gtest/gtest.h>

namespace quib {
namespace {

struct Fed {
    size_t consumed = 0;
    bool done = false;
    std::string data;
};

// Feeds `input` in pieces of at most `piece` bytes (the first piece `first` bytes).
Fed feed(std::string_view input, size_t first, size_t piece) {
    ChunkedBody body;
    Fed out;
    size_t at = 0;
    size_t size = first;
    while (at < input.size() && !out.done) {
        std::string_view part = input.substr(at, size);
        ChunkedStep step = chunked_feed(body, part, &out.data, SIZE_MAX);
        out.consumed += step.consumed;
        out.done = step.done;
        if (step.consumed < part.size()) break;
        at += part.size();
        size = piece;
    }
    return out;
}

TEST(ChunkedBody, EndsWhereTheFramingEnds) {
    struct Case {
        const char* name;
        std::string input;
        size_t body_size;  // bytes belonging to the body; the rest follows it
        bool done;
        std::string data;
    };
    const std::string next = "GET /next HTTP/1.1\r\n\r\n";
    const Case cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" + next, 26, true, "hello world"},
        {"extension ignored", "5;name=v\r\nhello\r\n0\r\n\r\n", 22, true, "hello"},
        {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", 20, true, "0123456789"},
        {"trailer lines", "3\r\nabc\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n" + next, 29, true, "abc"},
        {"incomplete", "5\r\nhel", 6, false, "hel"},
        {"last chunk without its empty line", "0\r\n", 3, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t first = 1; first <= c.input.size(); ++first) {
            for (size_t piece : {size_t{1}, size_t{7}, c.input.size()}) {
                Fed fed = feed(c.input, first, piece);
                ASSERT_EQ(fed.consumed, c.body_size) << first << "/" << piece;
                ASSERT_EQ(fed.done, c.done) << first << "/" << piece;
                ASSERT_EQ(fed.data, c.data) << first << "/" << piece;
            }
        }
    }
}

TEST(ChunkedBody, EndlessSizeLineHoldsNoMemoryAndNeverEnds) {
    // Hex digits without CR LF saturate the size; nothing is stored.
    ChunkedBody body;
    std::string endless(100000, 'f');
    ChunkedStep step = chunked_feed(body, endless);
    EXPECT_EQ(step.consumed, endless.size());
    EXPECT_FALSE(step.done);
}

TEST(ChunkedBody, CaptureStopsAtItsLimit) {
    ChunkedBody body;
    std::string data;
    chunked_feed(body, "a\r\n0123456789\r\n0\r\n\r\n", &data, 4);
    EXPECT_EQ(data, "0123");
}

}  // namespace
}  // namespace quib
