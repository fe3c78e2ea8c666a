// TEMPORARY STUB — delete at merge (see quib/decompress_stub.h).
#include "quib/decompress_stub.h"

#include <zlib.h>
#include <zstd.h>

#include <memory>

namespace quib {
namespace {

// Size of the stack scratch buffer; each inflate or decompress step writes at most this many bytes
// before they are appended to the output.
constexpr size_t kStubChunk = 16384;

// Deleter that lets a unique_ptr free the zstd stream on every return path.
struct ZstdFree {
    void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

std::optional<std::string> stub_gunzip(std::string_view body, size_t limit) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    // Set up only after inflateInit2 succeeded, so inflateEnd runs on an initialized stream at
    // every exit.
    std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&zs, inflateEnd);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    std::string out;
    char scratch[kStubChunk];
    // The limit is checked before each step, so the output can pass it by up to one chunk.
    while (out.size() < limit) {
        zs.next_out = reinterpret_cast<Bytef*>(scratch);
        zs.avail_out = sizeof scratch;
        int rc = inflate(&zs, Z_NO_FLUSH);
        out.append(scratch, sizeof scratch - zs.avail_out);
        // Any result but Z_OK ends the loop, including Z_STREAM_END after the first gzip member;
        // the bytes that step produced are already appended.
        if (rc != Z_OK) break;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> stub_unzstd(std::string_view body, size_t limit) {
    std::unique_ptr<ZSTD_DStream, ZstdFree> stream(ZSTD_createDStream());
    if (!stream) return std::nullopt;
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    std::string out;
    char scratch[kStubChunk];
    while (out.size() < limit) {
        ZSTD_outBuffer o{scratch, sizeof scratch, 0};
        size_t rc = ZSTD_decompressStream(stream.get(), &o, &in);
        out.append(scratch, o.pos);
        // Stops on an error, when rc is 0 (a frame fully decoded and flushed), or when a step
        // produced nothing and the input is used up.
        if (ZSTD_isError(rc) || rc == 0 || (o.pos == 0 && in.pos == in.size)) break;
    }
    // A body that yields no bytes at all reads as not decoded, not as an empty string.
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

BodyEncoding encoding_from_magic(std::string_view body) {
    if (body.size() >= 2 && body.starts_with("\x1f\x8b")) return BodyEncoding::Gzip;
    if (body.size() >= 4 && body.starts_with("\x28\xb5\x2f\xfd")) return BodyEncoding::Zstd;
    return BodyEncoding::Identity;
}

std::optional<std::string> decompress_body(std::string_view body, BodyEncoding encoding, size_t limit) {
    switch (encoding) {
        case BodyEncoding::Identity: return std::nullopt;
        case BodyEncoding::Gzip: return stub_gunzip(body, limit);
        case BodyEncoding::Zstd: return stub_unzstd(body, limit);
    }
    return std::nullopt;
}

}  // namespace quib
