// Incremental gzip and zstd decoding: any split of the input gives the same
// output, in bounded steps; damaged data stops the decoder for good.
#include <gtest/gtest.h>

#include "quib/stream_decoder.h"
#include "support/compression.h"

namespace quib {
namespace {

// Result of one decoding run: the output joined in order, the largest slice handed to a single
// callback, and whether every feed call succeeded.
struct Decoded {
    std::string text;
    size_t largest_step = 0;
    bool ok = true;
};

// Feeds body in consecutive slices of piece bytes, the last one shorter when needed: a 30-byte
// body in pieces of 13 goes 13, 13, 4. The loop also tests out.ok, so nothing more is fed after
// the first failed call.
Decoded decode_in_pieces(StreamDecoder& decoder, std::string_view body, size_t piece) {
    Decoded out;
    for (size_t at = 0; at < body.size() && out.ok; at += piece) {
        out.ok = decoder.feed(body.substr(at, piece), [&](std::string_view step) {
            out.text.append(step);
            out.largest_step = std::max(out.largest_step, step.size());
        });
    }
    return out;
}

TEST(StreamDecoder, AnySplitGivesTheWholeText) {
    std::string plain;
    for (int i = 0; i < 20000; ++i) plain += "data: " + std::to_string(i) + "\n\n";
    struct Case {
        const char* name;
        BodyEncoding encoding;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"gzip", BodyEncoding::Gzip, test::gzip_compress(plain), plain},
        {"two gzip members", BodyEncoding::Gzip, test::gzip_compress("first ") + test::gzip_compress("second"),
         "first second"},
        {"zstd", BodyEncoding::Zstd, test::zstd_compress(plain), plain},
        {"two zstd frames", BodyEncoding::Zstd, test::zstd_compress("first ") + test::zstd_compress("second"),
         "first second"},
    };
    for (const Case& c : cases) {
        // Pieces of one byte, an uneven 13, 4096, and the whole body at once must all give the
        // same text.
        for (size_t piece : {size_t{1}, size_t{13}, size_t{4096}, c.body.size()}) {
            SCOPED_TRACE(testing::Message() << c.name << " in pieces of " << piece);
            auto decoder = StreamDecoder::create(c.encoding);
            ASSERT_TRUE(decoder.has_value());
            Decoded out = decode_in_pieces(*decoder, c.body, piece);
            EXPECT_TRUE(out.ok);
            EXPECT_EQ(out.text, c.expected);
            // No single callback may carry more than kDecompressStep bytes, even when the whole
            // body arrives in one feed.
            EXPECT_LE(out.largest_step, kDecompressStep);
        }
    }
}

TEST(StreamDecoder, DamagedDataStopsForGood) {
    struct Case {
        const char* name;
        BodyEncoding encoding;
        std::string body;
    };
    std::string gzip = test::gzip_compress(std::string(5000, 'a') + "tail");
    // In the gzip trailer the CRC-32 is followed by a four-byte length, so this byte lies in the
    // checksum while the compressed data itself still inflates.
    gzip[gzip.size() - 6] ^= 0x40;  // CRC
    const Case cases[] = {
        {"gzip checksum", BodyEncoding::Gzip, gzip},
        {"gzip followed by garbage", BodyEncoding::Gzip, test::gzip_compress("ok") + "garbage!"},
        {"not zstd at all", BodyEncoding::Zstd, "\x28\xb5\x2f\xfd but not a frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = StreamDecoder::create(c.encoding);
        ASSERT_TRUE(decoder.has_value());
        EXPECT_FALSE(decode_in_pieces(*decoder, c.body, 3).ok);
        EXPECT_TRUE(decoder->broken());
        // Once broken, the decoder refuses even a well-formed gzip body, whichever encoding it was
        // created for.
        EXPECT_FALSE(decoder->feed(test::gzip_compress("more"), [](std::string_view) {}));
    }
    // Identity has no decoder, so create gives no value.
    EXPECT_FALSE(StreamDecoder::create(BodyEncoding::Identity).has_value());
}

}  // namespace
}  // namespace quib
