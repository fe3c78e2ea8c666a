/*
 * Builds gzip and zstd test inputs in memory and loads fixture files from the source tree. Each
 * helper reports trouble as a non-fatal gtest failure and still returns a value, so a test goes on
 * and fails later on the bad data.
 */
#include "support/compression.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <memory>

namespace quib::test {
namespace {

// Deleter for the heap z_stream: frees zlib's internal state first, then the struct itself.
struct DeflateEnd {
    void operator()(z_stream* stream) const {
        deflateEnd(stream);
        delete stream;
    }
};

// Adding 16 to the window bits makes deflate write a gzip header and trailer instead of a zlib
// wrapper.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr int kMemLevel = 8;
constexpr int kZstdLevel = 3;

}  // namespace

std::string gzip_compress(std::string_view plain) {
    std::unique_ptr<z_stream, DeflateEnd> stream(new z_stream{});
    if (deflateInit2(stream.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        ADD_FAILURE() << "deflateInit2 failed";
        return {};
    }
    // deflateBound sizes the buffer so a single Z_FINISH call can finish the member; total_out
    // then trims the spare room.
    std::string out(deflateBound(stream.get(), plain.size()), '\0');
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream->avail_in = static_cast<uInt>(plain.size());
    stream->next_out = reinterpret_cast<Bytef*>(out.data());
    stream->avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(stream.get(), Z_FINISH), Z_STREAM_END);
    out.resize(stream->total_out);
    return out;
}

std::string zstd_compress(std::string_view plain) {
    std::string out(ZSTD_compressBound(plain.size()), '\0');
    size_t written = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), kZstdLevel);
    EXPECT_FALSE(ZSTD_isError(written));
    // A failed compression gives an empty string as well as the failure.
    out.resize(ZSTD_isError(written) ? 0 : written);
    return out;
}

std::string read_fixture(std::string_view name) {
    // Appended piece by piece: GCC 12 warns falsely on a literal + a temporary here.
    std::string path(QUIB_TEST_SOURCE_DIR);
    path.append("/fixtures/").append(name);
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << "missing fixture " << path;
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

}  // namespace quib::test
