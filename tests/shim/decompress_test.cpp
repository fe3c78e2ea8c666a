/*
 * Tests the body decoding path: encoding_from_header and encoding_from_magic pick gzip, zstd or
 * identity, and decompress_body turns a compressed body into text under an output limit.
 * decompress_body gives nullopt when there is nothing to decode or the bytes are not the named
 * coding from their start. Otherwise it gives what it produced, including the bytes before a cut
 * or damaged stream, across concatenated members or frames, and up to about one step past the
 * limit. The helpers build zstd frames with a chosen window and deterministic sample text.
 */
#include <gtest/gtest.h>

#include "quib/decompress.h"
#include "support/compression.h"

namespace quib {
namespace {

using test::gzip_compress;
using test::zstd_compress;

constexpr size_t kMiB = 1024 * 1024;

// A zstd frame without a content size whose header asks for a 2^window_log window.
std::string zstd_with_window(std::string_view plain, int window_log) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log)));
    std::string out(ZSTD_compressBound(plain.size()) + 64, '\0');
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer input{plain.data(), plain.size(), 0};
    // Feeding the input with ZSTD_e_continue rather than in a single ZSTD_e_end call leaves the
    // content size out of the frame header, so the decoder can go only by the window the header
    // asks for.
    EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx.get(), &output, &input, ZSTD_e_continue)));
    ZSTD_inBuffer none{nullptr, 0, 0};
    // A zero return means the frame is fully flushed; the buffer is the compress bound plus slack
    // so this one end call suffices.
    EXPECT_EQ(ZSTD_compressStream2(cctx.get(), &output, &none, ZSTD_e_end), 0u);
    out.resize(output.pos);
    return out;
}

// Text that compresses like real bodies do: repetitive words, varied numbers.
std::string sample_text(size_t size) {
    std::string text;
    text.reserve(size);
    // A fixed seed and a multiply-add step give the same text on every run, so compressed sizes
    // and outcomes reproduce.
    uint64_t state = 0x9e3779b97f4a7c15;
    while (text.size() < size) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        // The top 24 bits of the state supply the varied numbers, and the fixed words around them
        // supply the repetition.
        text += "{\"index\":" + std::to_string(state >> 40) + ",\"text\":\"line of the body\"}\n";
    }
    // The last record is cut so the text is exactly size bytes.
    text.resize(size);
    return text;
}

TEST(EncodingFromHeader, ValuesTable) {
    struct Case {
        std::optional<std::string_view> value;
        BodyEncoding expected;
    };
    // Matching ignores case and finds gzip or zstd inside a list. Any other coding, such as br or
    // deflate, reads as identity, and gzip wins when both appear.
    const Case cases[] = {
        {std::nullopt, BodyEncoding::Identity},
        {"", BodyEncoding::Identity},
        {"identity", BodyEncoding::Identity},
        {"br", BodyEncoding::Identity},
        {"deflate", BodyEncoding::Identity},
        {"gzip", BodyEncoding::Gzip},
        {"x-gzip", BodyEncoding::Gzip},
        {"GZip", BodyEncoding::Gzip},
        {"br, gzip", BodyEncoding::Gzip},
        {"zstd", BodyEncoding::Zstd},
        {"ZSTD", BodyEncoding::Zstd},
        {"zstd, gzip", BodyEncoding::Gzip},  // gzip is tested first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value.value_or("<missing>")));
        EXPECT_EQ(encoding_from_header(c.value), c.expected);
    }
}

TEST(EncodingFromMagic, FirstBytesTable) {
    struct Case {
        std::string_view name;
        std::string_view body;
        BodyEncoding expected;
    };
    // A magic counts only when all its bytes are present, two for gzip and four for zstd, so
    // shorter prefixes read as identity.
    const Case cases[] = {
        {"empty", "", BodyEncoding::Identity},
        {"one gzip byte", "\x1f", BodyEncoding::Identity},
        {"gzip magic", "\x1f\x8b", BodyEncoding::Gzip},
        {"short zstd magic", "\x28\xb5\x2f", BodyEncoding::Identity},
        {"zstd magic", "\x28\xb5\x2f\xfd\x00", BodyEncoding::Zstd},
        {"json", "{\"a\":1}", BodyEncoding::Identity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(encoding_from_magic(c.body), c.expected);
    }
}

TEST(DecompressBody, OutcomesTable) {
    const std::string plain = sample_text(100000);
    const std::string gz = gzip_compress(plain);
    const std::string zs = zstd_compress(plain);
    std::string bad_zstd_header = zs;
    bad_zstd_header[4] = static_cast<char>(bad_zstd_header[4] | 0x08);  // reserved frame-header bit

    struct Case {
        std::string_view name;
        BodyEncoding encoding;
        std::string body;
        std::optional<std::string> expected;
    };
    // nullopt is expected for identity bodies, empty or one-byte input, bytes that are not the
    // named coding, a damaged or cut zstd header, and a zstd window above the limit. Trailing junk
    // after a whole stream is ignored, and concatenated members or frames decode as one text.
    const Case cases[] = {
        {"identity", BodyEncoding::Identity, plain, std::nullopt},
        {"empty gzip", BodyEncoding::Gzip, "", std::nullopt},
        {"one byte gzip", BodyEncoding::Gzip, "\x1f", std::nullopt},
        {"empty zstd", BodyEncoding::Zstd, "", std::nullopt},
        {"gzip", BodyEncoding::Gzip, gz, plain},
        {"zstd", BodyEncoding::Zstd, zs, plain},
        {"gzip magic then garbage", BodyEncoding::Gzip, "\x1f\x8b garbage that is not deflate", std::nullopt},
        {"gzip then garbage", BodyEncoding::Gzip, gz + "trailing junk", plain},
        {"two gzip members", BodyEncoding::Gzip, gzip_compress("first,") + gzip_compress("second"), "first,second"},
        {"zstd with damaged header", BodyEncoding::Zstd, bad_zstd_header, std::nullopt},
        {"zstd header cut short", BodyEncoding::Zstd, zs.substr(0, 5), std::nullopt},
        {"zstd then garbage", BodyEncoding::Zstd, zs + "trailing junk", plain},
        {"two zstd frames", BodyEncoding::Zstd, zstd_compress("first,") + zstd_compress("second"), "first,second"},
        {"zstd with an 8 MiB window", BodyEncoding::Zstd, zstd_with_window(plain, 23), plain},
        {"zstd asking for a 128 MiB window", BodyEncoding::Zstd, zstd_with_window(plain, 27), std::nullopt},
        {"gzip body read as zstd", BodyEncoding::Zstd, gz, std::nullopt},
        {"json read as gzip", BodyEncoding::Gzip, "{\"usage\":{}}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        std::optional<std::string> decoded = decompress_body(c.encoding, c.body, 8 * kMiB);
        // ASSERT ends the case when presence differs, so the value is read only when both sides
        // have one.
        ASSERT_EQ(decoded.has_value(), c.expected.has_value());
        if (decoded) {
            // Comparing with == and printing only the size keeps a failure from dumping 100000
            // bytes.
            EXPECT_TRUE(*decoded == *c.expected) << "decoded " << decoded->size() << " bytes";
        }
    }
}

TEST(DecompressBody, DamagedStreamKeepsTheBytesBeforeTheDamage) {
    const std::string plain = sample_text(kMiB);
    struct Case {
        std::string_view name;
        BodyEncoding encoding;
        std::string compressed;
    };
    const Case cases[] = {
        {"gzip", BodyEncoding::Gzip, gzip_compress(plain)},
        {"zstd", BodyEncoding::Zstd, zstd_compress(plain)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // Half the compressed stream must decode to a true, non-empty start of the text that is
        // shorter than the whole, so a cut stream yields its prefix rather than nothing.
        std::string truncated = c.compressed.substr(0, c.compressed.size() / 2);
        std::optional<std::string> decoded = decompress_body(c.encoding, truncated, 8 * kMiB);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_GT(decoded->size(), 0u);
        EXPECT_LT(decoded->size(), plain.size());
        EXPECT_TRUE(plain.starts_with(*decoded));

        std::string corrupt = c.compressed;
        // Sixty-four bytes from the middle are inverted, leaving the head of the stream intact.
        for (size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
        decoded = decompress_body(c.encoding, corrupt, 8 * kMiB);
        ASSERT_TRUE(decoded.has_value());
        // Whether and where the decoder notices the damage depends on the
        // coding (zstd frames carry no checksum here); what it gave before the
        // damaged bytes is the true start.
        EXPECT_TRUE(plain.starts_with(std::string_view(*decoded).substr(0, std::min<size_t>(decoded->size(), kMiB / 4))));
    }
}

TEST(DecompressBody, LimitStopsABombWithinOneStep) {
    // Twenty MiB of zero bytes compress to very little, so the limit, not the input size, must
    // stop the decoder.
    const std::string plain(20 * kMiB, '\0');
    const std::string gz = gzip_compress(plain);
    const std::string zs = zstd_compress(plain);
    struct Case {
        std::string_view name;
        BodyEncoding encoding;
        std::string compressed;
        size_t limit;
    };
    const Case cases[] = {
        {"gzip 8 MiB", BodyEncoding::Gzip, gz, 8 * kMiB},
        {"zstd 8 MiB", BodyEncoding::Zstd, zs, 8 * kMiB},
        {"gzip 4096", BodyEncoding::Gzip, gz, 4096},
        {"zstd 4096", BodyEncoding::Zstd, zs, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        std::optional<std::string> decoded = decompress_body(c.encoding, c.compressed, c.limit);
        ASSERT_TRUE(decoded.has_value());
        // The output reaches the limit and stops within one kDecompressStep past it, both for a
        // limit of 8 MiB and for one of only 4096 bytes.
        EXPECT_GE(decoded->size(), c.limit);
        EXPECT_LT(decoded->size(), c.limit + kDecompressStep);
        EXPECT_TRUE(plain.starts_with(*decoded));
    }
}

TEST(DecompressBody, MagicDecidesOverAClaimedEncoding) {
    // A body whose head claimed zstd but which is gzip decodes by its magic.
    const std::string gz = gzip_compress("{\"usage\":{\"output_tokens\":3}}");
    // The header reading alone would pick zstd, yet passing encoding_from_magic decodes the gzip
    // bytes, so callers can let the magic override the header.
    EXPECT_EQ(encoding_from_header("zstd"), BodyEncoding::Zstd);
    std::optional<std::string> decoded = decompress_body(encoding_from_magic(gz), gz, 4096);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, "{\"usage\":{\"output_tokens\":3}}");
}

}  // namespace
}  // namespace quib
