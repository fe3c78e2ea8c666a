/*
 * Unit tests for the base64 and UTF-8 helpers: a table of inputs the strict decoder must accept or
 * refuse, round trips of both alphabets over short byte runs, and the replacement of invalid
 * UTF-8.
 */
#include <gtest/gtest.h>

#include "quib/base64.h"
#include "quib/env.h"

namespace quib {
namespace {

TEST(Base64, StrictDecodeTable) {
    struct Case {
        std::string_view input;
        bool ok;
        std::string_view decoded;
    };
    const Case cases[] = {
        {"", true, ""},
        {"Zg==", true, "f"},
        {"Zm8=", true, "fo"},
        {"Zm9v", true, "foo"},
        {"Zg", false, ""},        // padding required
        {"Zg=", false, ""},       // short padding
        {"Zm9v\n", false, ""},    // no line breaks
        {"Zm 9v", false, ""},     // no inner spaces
        {"Zh==", false, ""},      // non-canonical last symbol
        {"Z===", false, ""},
        {"-_8=", false, ""},      // URL-safe alphabet refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        auto r = base64_decode_strict(c.input);
        // ASSERT stops this case on a mismatch, so a refused input is never dereferenced below.
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.decoded);
        }
    }
}

TEST(Base64, RoundTrip) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (size_t n = 0; n < 10; ++n) {
        // Takes the n bytes that end at byte 249. With n from 0 to 9, every length remainder
        // modulo 3 appears, along with bytes whose high bits are set. For example, n = 3 gives
        // bytes 247, 248 and 249.
        auto piece = all.substr(250 - n, n);
        EXPECT_EQ(*base64_decode_strict(base64_encode(piece)), piece);
        EXPECT_EQ(*base64url_decode(base64url_encode(piece)), piece);
    }
}

TEST(Utf8, LossyReplacesMaximalInvalidPrefix) {
    EXPECT_EQ(utf8_lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xE2\x82\xAC"), "\xE2\x82\xAC");
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

}  // namespace
}  // namespace quib
