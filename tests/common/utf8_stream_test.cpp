// Text decoded from bytes in pieces: a character split between pieces is one
// character; invalid bytes become U+FFFD as in one-shot decoding.
#include <gtest/gtest.h>

#include "quib/env.h"
#include "quib/utf8_stream.h"

namespace quib {
namespace {

TEST(Utf8Stream, EverySplitDecodesLikeTheWhole) {
    const std::string_view texts[] = {
        "caf\xc3\xa9",                    // 2-byte character at the end
        "\xe2\x82\xac" "5",               // 3 bytes
        "\xf0\x9f\x98\x80!",              // 4 bytes
        "a\xff" "b",                      // invalid byte
        "\xe2\x82" "x",                   // truncated sequence before ASCII
        "\xc3\xa9\xc3\xa9\xe2\x82\xac",   // several in a row
        "\xed\xa0\x80",                   // surrogate: invalid however split
    };
    for (std::string_view text : texts) {
        for (size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
            for (size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
                SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(text)) << " cut at " << cut1
                                                << "," << cut2);
                Utf8Stream stream;
                std::string out = stream.decode(text.substr(0, cut1));
                out += stream.decode(text.substr(cut1, cut2 - cut1));
                out += stream.decode(text.substr(cut2));
                EXPECT_EQ(out, utf8_lossy(text));
            }
        }
    }
}

}  // namespace
}  // namespace quib
