#include "http2/frames.h"

#include <algorithm>
#include <cassert>

namespace quib {

namespace {

// After a large frame has gone through, capacity beyond this is given back.
constexpr size_t kRetainedBufferCapacity = 256 * 1024;

uint8_t byte_at(std::string_view bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

// Payload length from a frame header's first three bytes.
size_t payload_length(std::string_view header) {
    return (size_t{byte_at(header, 0)} << 16) | (size_t{byte_at(header, 1)} << 8) | byte_at(header, 2);
}

// The observed payload of a frame whose full payload is `payload`.
std::string_view frame_payload(uint8_t frame_type, uint8_t flags, std::string_view payload) {
    if (frame_type != kFrameData || (flags & kFlagPadded) == 0) return payload;
    if (payload.empty()) return {};
    size_t pad = byte_at(payload, 0);
    if (pad >= payload.size()) return {};
    return payload.substr(1, payload.size() - 1 - pad);
}

// The frame that `bytes` (header and whole payload) hold.
Http2FrameView frame_at(std::string_view bytes) {
    Http2FrameView frame;
    frame.frame_type = byte_at(bytes, 3);
    frame.flags = byte_at(bytes, 4);
    frame.stream_id = ((uint32_t{byte_at(bytes, 5)} << 24) | (uint32_t{byte_at(bytes, 6)} << 16) |
                       (uint32_t{byte_at(bytes, 7)} << 8) | byte_at(bytes, 8)) &
                      0x7fffffffu;
    frame.payload = frame_payload(frame.frame_type, frame.flags, bytes.substr(kFrameHeaderSize));
    return frame;
}

}  // namespace

void FrameSplitter::push(std::string_view bytes) {
    // The bytes of the previous push have all been cut (see `next`).
    assert(input_.empty());
    if (broken_) return;
    input_ = bytes;
}

void FrameSplitter::take_preface() {
    size_t take = std::min(kHttp2Preface.size() - preface_seen_, input_.size());
    if (input_.substr(0, take) != kHttp2Preface.substr(preface_seen_, take)) {
        broken_ = true;
        input_ = {};
        std::string().swap(buffer_);
        return;
    }
    preface_seen_ += take;
    input_.remove_prefix(take);
    if (preface_seen_ == kHttp2Preface.size()) expect_preface_ = false;
}

void FrameSplitter::keep_rest() {
    buffer_.assign(input_);
    input_ = {};
}

std::optional<Http2FrameView> FrameSplitter::next() {
    if (buffer_handed_out_) {
        buffer_handed_out_ = false;
        buffer_.clear();
        if (buffer_.capacity() > kRetainedBufferCapacity) buffer_.shrink_to_fit();
    }
    if (broken_) return std::nullopt;
    if (expect_preface_) {
        take_preface();
        if (expect_preface_ || broken_) return std::nullopt;
    }

    if (!buffer_.empty()) {
        // Complete the kept frame from the input.
        auto top_up = [&](size_t want) {
            size_t take = std::min(want - buffer_.size(), input_.size());
            buffer_.append(input_.substr(0, take));
            input_.remove_prefix(take);
            return buffer_.size() == want;
        };
        if (buffer_.size() < kFrameHeaderSize && !top_up(kFrameHeaderSize)) return std::nullopt;
        // The kept frame grows with the bytes that arrive, never ahead of
        // them on the strength of its declared length.
        size_t total = kFrameHeaderSize + payload_length(buffer_);
        if (!top_up(total)) return std::nullopt;
        buffer_handed_out_ = true;
        return frame_at(buffer_);
    }

    if (input_.size() < kFrameHeaderSize || input_.size() < kFrameHeaderSize + payload_length(input_)) {
        keep_rest();
        return std::nullopt;
    }
    size_t total = kFrameHeaderSize + payload_length(input_);
    Http2FrameView frame = frame_at(input_.substr(0, total));
    input_.remove_prefix(total);
    return frame;
}

std::vector<Http2Frame> FrameSplitter::feed(std::string_view bytes) {
    std::vector<Http2Frame> frames;
    push(bytes);
    while (std::optional<Http2FrameView> frame = next()) {
        frames.push_back(Http2Frame{std::string(frame->payload), frame->stream_id, frame->frame_type, frame->flags});
    }
    return frames;
}

}  // namespace quib
