#include "quib/decompress.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace quib {
namespace {

constexpr std::string_view kGzipMagic = "\x1f\x8b";
constexpr std::string_view kZstdMagic = "\x28\xb5\x2f\xfd";
// zlib counts input in 32-bit units; larger bodies are handed over in pieces.
constexpr size_t kMaxInflateInput = UINT_MAX;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes a gzip body step by step. read() returns the number of bytes
// written, 0 once the data ended or was damaged.
class GzipReader {
public:
    GzipReader(InflatePtr stream, std::string_view body) : stream_(std::move(stream)), body_(body) {}

    size_t read(char* out, size_t capacity) {
        while (!done_) {
            if (stream_->avail_in == 0) refill();
            stream_->next_out = reinterpret_cast<Bytef*>(out);
            stream_->avail_out = static_cast<uInt>(capacity);
            int rc = inflate(stream_.get(), Z_NO_FLUSH);
            size_t produced = capacity - stream_->avail_out;
            if (rc == Z_STREAM_END) {
                if (next_member_follows()) {
                    if (inflateReset(stream_.get()) != Z_OK) done_ = true;
                } else {
                    done_ = true;
                }
                if (produced > 0) return produced;
                continue;
            }
            if (rc != Z_OK) {
                // Truncated (Z_BUF_ERROR) or damaged data: keep what this step produced.
                done_ = true;
                return produced;
            }
            if (produced > 0) return produced;
            if (stream_->avail_in == 0 && consumed_ == body_.size()) done_ = true;
        }
        return 0;
    }

private:
    void refill() {
        size_t take = std::min(body_.size() - consumed_, kMaxInflateInput);
        stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body_.data() + consumed_));
        stream_->avail_in = static_cast<uInt>(take);
        consumed_ += take;
    }

    // After a member ended: whether the unread input starts another member.
    bool next_member_follows() const {
        size_t position = consumed_ - stream_->avail_in;
        return body_.substr(position).starts_with(kGzipMagic);
    }

    InflatePtr stream_;
    std::string_view body_;
    size_t consumed_ = 0;  // bytes of body_ handed to zlib so far
    bool done_ = false;
};

// Decodes a zstd body step by step, frame after frame.
class ZstdReader {
public:
    ZstdReader(ZstdDctxPtr dctx, std::string_view body) : dctx_(std::move(dctx)), input_{body.data(), body.size(), 0} {}

    size_t read(char* out, size_t capacity) {
        while (!done_) {
            ZSTD_outBuffer output{out, capacity, 0};
            size_t before = input_.pos;
            size_t rc = ZSTD_decompressStream(dctx_.get(), &output, &input_);
            if (ZSTD_isError(rc)) {
                done_ = true;
                return output.pos;
            }
            if (output.pos > 0) return output.pos;
            // No output: the input is used up (end or truncation) or no progress is possible.
            if (input_.pos == input_.size || input_.pos == before) done_ = true;
        }
        return 0;
    }

private:
    ZstdDctxPtr dctx_;
    ZSTD_inBuffer input_;
    bool done_ = false;
};

template <typename Reader>
std::optional<std::string> drain(Reader& reader, size_t limit) {
    std::string output;
    while (true) {
        size_t old_size = output.size();
        output.resize(old_size + kDecompressStep);
        size_t produced = reader.read(output.data() + old_size, kDecompressStep);
        output.resize(old_size + produced);
        if (produced == 0 || output.size() >= limit) break;
    }
    if (output.empty()) return std::nullopt;
    output.shrink_to_fit();
    return output;
}

std::optional<std::string> decompress_gzip(std::string_view body, size_t limit) {
    InflatePtr stream = new_gzip_inflater();
    if (!stream) return std::nullopt;
    GzipReader reader(std::move(stream), body);
    return drain(reader, limit);
}

std::optional<std::string> decompress_zstd(std::string_view body, size_t limit) {
    // A frame header that does not parse (damaged or cut short) decodes to nothing.
    if (ZSTD_getFrameContentSize(body.data(), body.size()) == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    ZstdDctxPtr dctx(ZSTD_createDCtx());
    if (!dctx) return std::nullopt;
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxZstdWindowLog))) return std::nullopt;
    ZstdReader reader(std::move(dctx), body);
    return drain(reader, limit);
}

}  // namespace

InflatePtr new_gzip_inflater() {
    InflatePtr stream(new z_stream{});
    // 16 + window bits: gzip framing only, with its header and CRC checked.
    if (inflateInit2(stream.get(), 16 + MAX_WBITS) != Z_OK) {
        // Nothing to end: release the bare struct without inflateEnd.
        delete stream.release();
        return nullptr;
    }
    return stream;
}

BodyEncoding encoding_from_header(std::optional<std::string_view> value) {
    if (!value) return BodyEncoding::Identity;
    std::string lower(*value);
    std::ranges::transform(lower, lower.begin(), ascii_lower);
    if (lower.find("gzip") != std::string::npos) return BodyEncoding::Gzip;
    if (lower.find("zstd") != std::string::npos) return BodyEncoding::Zstd;
    return BodyEncoding::Identity;
}

BodyEncoding encoding_from_magic(std::string_view body) {
    if (body.starts_with(kGzipMagic)) return BodyEncoding::Gzip;
    if (body.starts_with(kZstdMagic)) return BodyEncoding::Zstd;
    return BodyEncoding::Identity;
}

std::optional<std::string> decompress_body(BodyEncoding encoding, std::string_view body, size_t limit) {
    switch (encoding) {
        case BodyEncoding::Identity: return std::nullopt;
        case BodyEncoding::Gzip: return decompress_gzip(body, limit);
        case BodyEncoding::Zstd: return decompress_zstd(body, limit);
    }
    return std::nullopt;
}

std::string decoded_request_body(std::string captured) {
    std::optional<std::string> decoded =
        decompress_body(encoding_from_magic(captured), captured, kMaxDecodedRequestBody);
    return decoded ? std::move(*decoded) : std::move(captured);
}

}  // namespace quib
