#pragma once
// Decoding of gzip and zstd bodies for inspection, always under an output
// limit. The relayed bytes are never touched; callers decode a copy.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>
#include <zstd.h>

namespace quib {

enum class BodyEncoding {
    Identity,  // not compressed, or compressed in a coding we do not decode (br, deflate)
    Gzip,      // gzip member, magic 1F 8B
    Zstd,      // zstd frame, magic 28 B5 2F FD
};

// The decoder is asked for at most this many bytes per step; a stopped output
// holds fewer than limit + kDecompressStep bytes.
inline constexpr size_t kDecompressStep = 16384;
// Largest zstd window accepted (8 MiB, the HTTP content-coding maximum), so a
// hostile frame header cannot make the decoder reserve a huge window.
inline constexpr int kMaxZstdWindowLog = 23;

// Owners of the decoder handles.
struct InflateEnd {
    void operator()(z_stream* stream) const {
        inflateEnd(stream);
        delete stream;
    }
};
using InflatePtr = std::unique_ptr<z_stream, InflateEnd>;

struct ZstdDctxFree {
    void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};
using ZstdDctxPtr = std::unique_ptr<ZSTD_DCtx, ZstdDctxFree>;

// A gzip inflater (RFC 1952 framing only); null when zlib cannot set one up.
InflatePtr new_gzip_inflater();

// Content-Encoding value (nothing when the header is missing) → encoding.
// ASCII case-insensitive substring test: "gzip" (also "x-gzip") wins over
// "zstd"; anything else, br and deflate included, is Identity.
BodyEncoding encoding_from_header(std::optional<std::string_view> value);

// Encoding named by the first bytes of a body; bodies shorter than the magic
// are Identity.
BodyEncoding encoding_from_magic(std::string_view body);

// Decodes `body` from its start. Stops once the output reaches `limit` (the
// step that crosses it is kept whole), at the end of the data, or at the
// first damage, keeping what was decoded before it. Returns nothing for
// Identity, for a zstd frame header that does not parse, and whenever no byte
// could be decoded. Concatenated gzip members and zstd frames are decoded in
// turn; trailing bytes that are not another member end the output quietly.
std::optional<std::string> decompress_body(BodyEncoding encoding, std::string_view body, size_t limit);

// Request bodies are decoded for reading up to this many bytes.
inline constexpr size_t kMaxDecodedRequestBody = 8 * 1024 * 1024;

// A captured request body as every reader of the record takes it (request
// model, tool-call errors, estimates, dumps): decoded when it starts with a
// gzip or zstd magic and decodes (up to kMaxDecodedRequestBody), otherwise
// as captured.
std::string decoded_request_body(std::string captured);

}  // namespace quib
