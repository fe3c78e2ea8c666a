#pragma once
// Reading decoded header blocks of one direction of an HTTP/2 connection,
// and picking out the pseudo-headers the relay needs.
//
// How it works: a HeaderBlockReader is offered every frame of its direction
// in wire order. It assembles header blocks (HeaderBlockAssembler) and decodes
// each one with its own HPACK decoder, so the decoder's dynamic table stays in
// step with the peer's encoder. The request side uses the blocks' method and
// path; the response side decodes every block too (response heads, interim
// heads, trailers and PUSH_PROMISE blocks) and uses the final head's status.
// The first malformed or oversized block, or decoding error, switches the
// reader off for good: it yields nothing more for that connection.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http2/frames.h"
#include "http2/header_block.h"
#include "http2/hpack.h"

namespace quib {

struct RequestLine {
    std::optional<std::string> method;
    std::optional<std::string> path;
};

// ":method" and ":path", names compared byte for byte; when a name occurs
// more than once the last occurrence wins. Values are made text with invalid
// UTF-8 replaced by U+FFFD.
RequestLine request_line_from_headers(const std::vector<Header>& headers);

// The ":status" value when it is three ASCII digits in 100..599 (last
// occurrence wins); nothing otherwise, and for trailers and request headers.
std::optional<uint16_t> status_from_headers(const std::vector<Header>& headers);

struct DecodedHeaderBlock {
    uint32_t stream_id = 0;
    uint8_t frame_type = kFrameHeaders;  // kFrameHeaders or kFramePushPromise
    uint8_t flags = 0;                   // of the HEADERS or PUSH_PROMISE frame
    uint32_t promised_stream_id = 0;     // PUSH_PROMISE only
    std::vector<Header> headers;
};

// The status of a final response head: a HEADERS block whose ":status" is
// 200..599. Nothing for interim (1xx) heads, trailers and PUSH_PROMISE blocks.
std::optional<uint16_t> final_response_status(const DecodedHeaderBlock& block);

class HeaderBlockReader {
public:
    // Starts switched off only if the HPACK decoder cannot be allocated.
    HeaderBlockReader();

    // Consumes one frame of this direction, in wire order. Returns the decoded
    // block when the frame completes one; nothing otherwise, and always
    // nothing once switched off.
    std::optional<DecodedHeaderBlock> push(const Http2FrameView& frame);

    bool active() const { return decoder_.has_value(); }
    // Why the reader switched off; empty while active.
    const std::string& stop_reason() const { return stop_reason_; }

private:
    void switch_off(std::string reason);

    HeaderBlockAssembler assembler_;
    std::optional<HpackDecoder> decoder_;
    std::string stop_reason_;
};

}  // namespace quib
