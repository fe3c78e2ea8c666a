#include "http2/frames.h"

#include <algorithm>

namespace quib {

namespace {

// After a large frame has gone through, capacity beyond this is given back.
constexpr size_t kRetainedBufferCapacity = 256 * 1024;

uint8_t byte_at(std::string_view bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

// The observed payload of a frame whose full payload is `payload`.
std::string frame_payload(uint8_t frame_type, uint8_t flags, std::string_view payload) {
    if (frame_type != kFrameData || (flags & kFlagPadded) == 0) return std::string(payload);
    if (payload.empty()) return {};
    size_t pad = byte_at(payload, 0);
    if (pad >= payload.size()) return {};
    return std::string(payload.substr(1, payload.size() - 1 - pad));
}

}  // namespace

std::vector<Http2Frame> FrameSplitter::feed(std::string_view bytes) {
    std::vector<Http2Frame> frames;
    if (broken_) return frames;
    buffer_.append(bytes);

    std::string_view rest(buffer_);
    if (expect_preface_) {
        size_t seen = std::min(rest.size(), kHttp2Preface.size());
        if (rest.substr(0, seen) != kHttp2Preface.substr(0, seen)) {
            broken_ = true;
            buffer_.clear();
            buffer_.shrink_to_fit();
            return frames;
        }
        if (seen < kHttp2Preface.size()) return frames;
        rest.remove_prefix(kHttp2Preface.size());
        expect_preface_ = false;
    }

    while (rest.size() >= kFrameHeaderSize) {
        size_t length = (size_t{byte_at(rest, 0)} << 16) | (size_t{byte_at(rest, 1)} << 8) | byte_at(rest, 2);
        if (rest.size() < kFrameHeaderSize + length) break;
        Http2Frame frame;
        frame.frame_type = byte_at(rest, 3);
        frame.flags = byte_at(rest, 4);
        frame.stream_id = ((uint32_t{byte_at(rest, 5)} << 24) | (uint32_t{byte_at(rest, 6)} << 16) |
                           (uint32_t{byte_at(rest, 7)} << 8) | byte_at(rest, 8)) &
                          0x7fffffffu;
        frame.payload = frame_payload(frame.frame_type, frame.flags, rest.substr(kFrameHeaderSize, length));
        frames.push_back(std::move(frame));
        rest.remove_prefix(kFrameHeaderSize + length);
    }
    // One shift per feed, not per frame.
    buffer_.erase(0, buffer_.size() - rest.size());
    if (buffer_.capacity() > kRetainedBufferCapacity && buffer_.size() <= kRetainedBufferCapacity / 2) {
        buffer_.shrink_to_fit();
    }
    return frames;
}

}  // namespace quib
