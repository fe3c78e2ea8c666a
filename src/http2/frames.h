#pragma once
// Cutting a plaintext HTTP/2 byte stream into frames, for observation only.
//
// How it works: each direction of a connection owns one FrameSplitter. The
// client-to-upstream splitter first waits for the 24-byte connection preface;
// anything else in its place (an HTTP/1.1 request, say) marks the splitter
// broken, and a broken splitter swallows every later byte without yielding a
// frame. After the preface, and from the start in the upstream-to-client
// direction, the bytes are cut into 9-byte headers and their payloads.
// Frames that lie whole in the bytes just pushed are handed out as views
// into them, without a copy; only a frame that is not complete at the end of
// a push is kept, and completed from the next. Nothing is interpreted beyond
// removing DATA padding: SETTINGS, PING, WINDOW_UPDATE and the rest come out
// exactly as received.
//
// Bounds: the buffer holds at most one incomplete frame (payload at most
// kMaxFramePayload, the largest the 24-bit length field can express).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quib {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr size_t kFrameHeaderSize = 9;
inline constexpr size_t kMaxFramePayload = (size_t{1} << 24) - 1;

// Frame type codes the observer distinguishes; all others pass through.
inline constexpr uint8_t kFrameData = 0x0;
inline constexpr uint8_t kFrameHeaders = 0x1;
inline constexpr uint8_t kFrameRstStream = 0x3;
inline constexpr uint8_t kFramePushPromise = 0x5;
inline constexpr uint8_t kFrameContinuation = 0x9;

// Frame flags as they appear on the wire.
inline constexpr uint8_t kFlagEndStream = 0x1;
inline constexpr uint8_t kFlagEndHeaders = 0x4;
inline constexpr uint8_t kFlagPadded = 0x8;
inline constexpr uint8_t kFlagPriority = 0x20;

// One observed frame, its payload a view (see FrameSplitter::next for how
// long it stays valid). For DATA with PADDED it holds only the data: no
// pad-length byte, no padding (empty when the pad length does not fit).
struct Http2FrameView {
    std::string_view payload;
    uint32_t stream_id = 0;  // 31 bits; the reserved top bit is cleared
    uint8_t frame_type = 0;
    uint8_t flags = 0;
};

// The same with its payload owned, so that it may be kept.
struct Http2Frame {
    std::string payload;
    uint32_t stream_id = 0;
    uint8_t frame_type = 0;
    uint8_t flags = 0;

    operator Http2FrameView() const { return Http2FrameView{payload, stream_id, frame_type, flags}; }
};

enum class Preface {
    Expected,  // client-to-upstream: the stream starts with kHttp2Preface
    None,      // upstream-to-client
};

class FrameSplitter {
public:
    explicit FrameSplitter(Preface preface) : expect_preface_(preface == Preface::Expected) {}

    // Takes the next bytes of the stream; `next` then cuts them. They must
    // stay valid, unchanged, until `next` has returned nothing.
    void push(std::string_view bytes);
    // The next complete frame, in wire order; nothing when the bytes pushed
    // are used up (an incomplete frame at their end is kept) or once broken.
    // The frame's payload stays valid until the following call to `next` or
    // `push`.
    std::optional<Http2FrameView> next();

    // Pushes `bytes` and returns every frame now complete, copied.
    std::vector<Http2Frame> feed(std::string_view bytes);

    // True once the stream proved not to be HTTP/2; never cleared.
    bool broken() const { return broken_; }
    // Bytes received but not yet handed out in a frame.
    size_t buffered() const { return (buffer_handed_out_ ? 0 : buffer_.size()) + input_.size(); }

private:
    void take_preface();
    void keep_rest();

    std::string buffer_;  // the start of a frame the input has not completed
    bool buffer_handed_out_ = false;  // buffer_ holds the frame `next` returned last
    std::string_view input_;  // pushed bytes not yet cut
    size_t preface_seen_ = 0;
    bool expect_preface_;
    bool broken_ = false;
};

}  // namespace quib
