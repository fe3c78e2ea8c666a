/*
 * Builds raw HTTP/2 bytes for tests. frame_bytes writes the 9-byte frame header, and data_frames
 * and rst_stream build on it. HpackEncoder turns header lists into header block fragments, with
 * one deflater kept across calls.
 */
#include "support/h2_wire.h"

#include <stdexcept>

namespace quib::test {

// The length is written as three big-endian bytes, so only the low 24 bits of the payload size are
// kept. The stream id goes out as four big-endian bytes exactly as given, reserved bit included.
std::string frame_bytes(uint8_t type, uint8_t flags, uint32_t stream_id, std::string_view payload) {
    std::string out;
    size_t n = payload.size();
    for (int shift = 16; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream_id >> shift) & 0xff);
    out += payload;
    return out;
}

// The do-while emits at least one frame, so an empty body with `end` still sends END_STREAM. A
// 10-byte body with max_frame 4 gives frames of 4, 4 and 2 bytes, with the flag only on the last.
std::string data_frames(uint32_t stream_id, std::string_view body, size_t max_frame, bool end) {
    std::string out;
    do {
        std::string_view piece = body.substr(0, max_frame);
        body.remove_prefix(piece.size());
        out += frame_bytes(0x0, end && body.empty() ? 0x1 : 0x0, stream_id, piece);
    } while (!body.empty());
    return out;
}

std::string rst_stream(uint32_t stream_id) {
    return frame_bytes(0x3, 0, stream_id, std::string("\0\0\0\x08", 4));
}

// 4096 caps the dynamic table. One deflater serves every encode call, so the blocks must be
// decoded in the order they were encoded.
HpackEncoder::HpackEncoder() {
    nghttp2_hd_deflater* raw = nullptr;
    if (nghttp2_hd_deflate_new(&raw, 4096) != 0) throw std::runtime_error("nghttp2_hd_deflate_new");
    deflater_.reset(raw);
}

std::string HpackEncoder::encode(const WireHeaders& headers) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : headers) {
        nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                 value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    std::string out(nghttp2_hd_deflate_bound(deflater_.get(), nva.data(), nva.size()), '\0');
    ssize_t n = nghttp2_hd_deflate_hd(deflater_.get(), reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                      nva.data(), nva.size());
    if (n < 0) throw std::runtime_error("nghttp2_hd_deflate_hd");
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace quib::test
