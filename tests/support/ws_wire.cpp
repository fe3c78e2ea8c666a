#include "support/ws_wire.h"

#include <algorithm>
#include <stdexcept>

#include <zlib.h>

namespace quib::test {
namespace {

constexpr uint8_t kMaskKey[4] = {0x37, 0xfa, 0x21, 0x3d};

}  // namespace

std::string ws_frame(const WsFrameFields& fields) {
    std::string out;
    out.push_back(static_cast<char>((fields.fin ? 0x80 : 0) | (fields.rsv1 ? 0x40 : 0) | (fields.opcode & 0x0F)));
    uint8_t mask_bit = fields.masked ? 0x80 : 0;
    uint64_t size = fields.payload.size();
    if (size < 126) {
        out.push_back(static_cast<char>(mask_bit | size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
    }
    if (!fields.masked) return out + fields.payload;
    out.append(reinterpret_cast<const char*>(kMaskKey), 4);
    for (size_t i = 0; i < fields.payload.size(); ++i) out.push_back(static_cast<char>(fields.payload[i] ^ kMaskKey[i % 4]));
    return out;
}

struct WsDeflater::State {
    z_stream z{};
    bool keep_context = true;
};

WsDeflater::WsDeflater(bool keep_context, int window_bits) : state_(new State) {
    state_->keep_context = keep_context;
    if (deflateInit2(&state_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete state_;
        throw std::runtime_error("deflateInit2 failed");
    }
}

WsDeflater::~WsDeflater() {
    deflateEnd(&state_->z);
    delete state_;
}

std::string WsDeflater::compress(std::string_view message) {
    z_stream& z = state_->z;
    if (!state_->keep_context) deflateReset(&z);
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    z.avail_in = static_cast<uInt>(message.size());
    char buffer[16384];
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        deflate(&z, Z_SYNC_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    if (out.size() >= 4 && out.ends_with(std::string_view("\x00\x00\xff\xff", 4))) out.resize(out.size() - 4);
    return out;
}

std::string ws_message(std::string_view message, bool masked, uint8_t opcode, WsDeflater* deflater, size_t fragments,
                       bool ping_between) {
    std::string payload = deflater ? deflater->compress(message) : std::string(message);
    fragments = std::max<size_t>(fragments, 1);
    size_t step = (payload.size() + fragments - 1) / fragments;
    std::string out;
    for (size_t i = 0; i < fragments; ++i) {
        size_t begin = std::min(payload.size(), i * step);
        size_t end = i + 1 == fragments ? payload.size() : std::min(payload.size(), begin + step);
        if (i > 0 && ping_between) out += ws_frame({.opcode = kWsPing, .masked = masked, .payload = "hb"});
        out += ws_frame({.opcode = i == 0 ? opcode : kWsContinuation,
                         .fin = i + 1 == fragments,
                         .rsv1 = i == 0 && deflater != nullptr,
                         .masked = masked,
                         .payload = payload.substr(begin, end - begin)});
    }
    return out;
}

}  // namespace quib::test
