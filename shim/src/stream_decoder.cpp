/*
 * Decompresses a gzip or zstd body piece by piece and hands the output to a sink in chunks of at
 * most kDecompressStep bytes. create sets up exactly one backend, and feed sends each input to
 * that backend. After the first failure, broken_ stays set, so every later feed returns false
 * without decoding. Gzip input may hold several concatenated members, and each one is inflated in
 * turn.
 */
#include "quib/stream_decoder.h"

#include <array>
#include <climits>

namespace quib {

// An empty result means either that nothing needs decoding (Identity) or that the backend could
// not be created or configured.
std::optional<StreamDecoder> StreamDecoder::create(BodyEncoding encoding) {
    StreamDecoder decoder;
    switch (encoding) {
        case BodyEncoding::Identity: return std::nullopt;
        case BodyEncoding::Gzip:
            decoder.gzip_ = new_gzip_inflater();
            if (!decoder.gzip_) return std::nullopt;
            return decoder;
        case BodyEncoding::Zstd:
            decoder.zstd_.reset(ZSTD_createDCtx());
            if (!decoder.zstd_) return std::nullopt;
            // Frames that need a window larger than 2^kMaxZstdWindowLog fail to decode instead of
            // allocating that window.
            if (ZSTD_isError(ZSTD_DCtx_setParameter(decoder.zstd_.get(), ZSTD_d_windowLogMax, kMaxZstdWindowLog))) {
                return std::nullopt;
            }
            return decoder;
    }
    return std::nullopt;
}

bool StreamDecoder::feed(std::string_view input, const DecodedSink& out) {
    if (broken_) return false;
    // zlib counts input in 32-bit units.
    while (input.size() > UINT_MAX) {
        if (!feed(input.substr(0, UINT_MAX), out)) return false;
        input.remove_prefix(UINT_MAX);
    }
    bool ok = gzip_ ? feed_gzip(input, out) : feed_zstd(input, out);
    if (!ok) broken_ = true;
    return ok;
}

bool StreamDecoder::feed_gzip(std::string_view input, const DecodedSink& out) {
    if (input.empty()) return true;
    // A member that ended exactly at the end of the previous input is reset only when more bytes
    // arrive. Empty input returns above and keeps that state.
    if (member_ended_) {
        if (inflateReset(gzip_.get()) != Z_OK) return false;
        member_ended_ = false;
    }
    std::array<char, kDecompressStep> step;
    z_stream& z = *gzip_;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(step.data());
        z.avail_out = static_cast<uInt>(step.size());
        int rc = inflate(&z, Z_NO_FLUSH);
        size_t produced = step.size() - z.avail_out;
        if (produced > 0) out(std::string_view(step.data(), produced));
        // When input remains after a stream end, another member follows in the same input, so the
        // stream is reset and inflation continues.
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0) {
                member_ended_ = true;
                return true;
            }
            if (inflateReset(&z) != Z_OK) return false;
            continue;
        }
        // Z_BUF_ERROR: no progress possible until more input arrives.
        if (rc == Z_BUF_ERROR) return true;
        if (rc != Z_OK) return false;
        // A full output buffer may hide more pending output, so the loop stops only when the input
        // is used up and the last round left room.
        if (z.avail_in == 0 && z.avail_out != 0) return true;
    }
}

bool StreamDecoder::feed_zstd(std::string_view input, const DecodedSink& out) {
    std::array<char, kDecompressStep> step;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
        ZSTD_outBuffer decoded{step.data(), step.size(), 0};
        size_t rc = ZSTD_decompressStream(zstd_.get(), &decoded, &in);
        if (ZSTD_isError(rc)) return false;
        if (decoded.pos > 0) out(std::string_view(step.data(), decoded.pos));
        // The loop stops only when the input is consumed and the output was not filled. A full
        // buffer means the decoder may still hold output.
        if (in.pos == in.size && decoded.pos < decoded.size) return true;
    }
}

}  // namespace quib
