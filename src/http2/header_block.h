#pragma once
// Assembling HPACK header blocks from HEADERS, PUSH_PROMISE and CONTINUATION
// frames.
//
// How it works: a HEADERS (or PUSH_PROMISE) frame is stripped of its padding
// and priority (or promised-stream) fields. With END_HEADERS its fragment is
// a whole block; without, the fragment becomes the pending block and the
// following CONTINUATION frames of the same stream are appended to it until
// one carries END_HEADERS. A CONTINUATION without a pending block, for another
// stream, or a new HEADERS while a block is pending is malformed; the pending
// block is then discarded. A block that grows past kMaxHeaderBlockSize is
// discarded too and reported as TooLarge. Other frame types are ignored.
//
// The caller switches header processing off for the connection after either
// error: the peer's HPACK encoder state can no longer be followed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http2/frames.h"

namespace quib {

// Largest header block (compressed bytes, all fragments together) that is
// collected; larger ones end header processing for the connection.
inline constexpr size_t kMaxHeaderBlockSize = 64 * 1024;

struct HeaderBlock {
    uint32_t stream_id = 0;
    uint8_t frame_type = kFrameHeaders;  // kFrameHeaders or kFramePushPromise
    uint8_t flags = 0;                   // of the HEADERS or PUSH_PROMISE frame (END_STREAM)
    uint32_t promised_stream_id = 0;     // PUSH_PROMISE only
    std::string fragment;                // the HPACK block, all fragments joined
};

enum class BlockOutcome {
    None,       // the frame is not part of a header block, or the block is not complete yet
    Complete,   // `block` holds a whole header block
    Malformed,  // the frame sequence or a frame's padding/priority fields are invalid
    TooLarge,   // the block exceeded kMaxHeaderBlockSize
};

struct BlockPush {
    BlockOutcome outcome = BlockOutcome::None;
    HeaderBlock block;  // meaningful only for Complete
};

std::string_view block_outcome_name(BlockOutcome outcome);

class HeaderBlockAssembler {
public:
    // Consumes one frame in wire order.
    BlockPush push(const Http2FrameView& frame);

    bool pending() const { return pending_.has_value(); }

private:
    BlockPush start_block(const Http2FrameView& frame);
    BlockPush continue_block(const Http2FrameView& frame);

    std::optional<HeaderBlock> pending_;
};

}  // namespace quib
