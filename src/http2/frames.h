#pragma once
// Cutting a plaintext HTTP/2 byte stream into frames, for observation only.
//
// How it works: each direction of a connection owns one FrameSplitter. The
// client-to-upstream splitter first waits for the 24-byte connection preface;
// anything else in its place (an HTTP/1.1 request, say) marks the splitter
// broken, and a broken splitter swallows every later byte without yielding a
// frame. After the preface, and from the start in the upstream-to-client
// direction, the buffer is cut into 9-byte headers and their payloads; a frame
// whose last byte has not arrived waits for the next feed. Nothing is
// interpreted beyond removing DATA padding: SETTINGS, PING, WINDOW_UPDATE and
// the rest come out exactly as received.
//
// Bounds: the buffer holds at most one incomplete frame (payload at most
// kMaxFramePayload, the largest the 24-bit length field can express) plus the
// bytes of the latest feed.
#include <cstddef>
#include <cstdint>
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

// One observed frame. `payload` is owned, so DATA payloads may be kept after
// the splitter has moved on. For DATA with PADDED it holds only the data: no
// pad-length byte, no padding (empty when the pad length does not fit).
struct Http2Frame {
    std::string payload;
    uint32_t stream_id = 0;  // 31 bits; the reserved top bit is cleared
    uint8_t frame_type = 0;
    uint8_t flags = 0;
};

enum class Preface {
    Expected,  // client-to-upstream: the stream starts with kHttp2Preface
    None,      // upstream-to-client
};

class FrameSplitter {
public:
    explicit FrameSplitter(Preface preface) : expect_preface_(preface == Preface::Expected) {}

    // Appends `bytes` and returns every frame now complete, in wire order.
    // Incomplete trailing bytes stay buffered. Returns nothing once broken.
    std::vector<Http2Frame> feed(std::string_view bytes);

    // True once the stream proved not to be HTTP/2; never cleared.
    bool broken() const { return broken_; }
    // Bytes received but not yet cut into frames.
    size_t buffered() const { return buffer_.size(); }

private:
    std::string buffer_;
    bool expect_preface_;
    bool broken_ = false;
};

}  // namespace quib
