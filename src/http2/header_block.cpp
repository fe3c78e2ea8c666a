/*
 * Rebuilds whole HPACK header blocks from the frame sequence, holding at most one pending block
 * between calls. push routes each frame by type. start_block strips padding and the priority or
 * promised-stream fields, then either completes the block or parks it. continue_block appends
 * fragments of the same stream until END_HEADERS. Every error path discards the pending block.
 */
#include "http2/header_block.h"

namespace quib {

namespace {

constexpr size_t kPriorityFieldsSize = 5;      // exclusive bit, stream dependency, weight
constexpr size_t kPromisedStreamIdSize = 4;

uint32_t read_u31(std::string_view bytes) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    // The reserved top bit is masked off, leaving the 31-bit stream id.
    return ((b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3)) & 0x7fffffffu;
}

// Builds a result that carries only an outcome, with an empty block.
BlockPush outcome(BlockOutcome o) { return BlockPush{o, {}}; }

}  // namespace

std::string_view block_outcome_name(BlockOutcome outcome) {
    switch (outcome) {
        case BlockOutcome::None: return "none";
        case BlockOutcome::Complete: return "complete";
        case BlockOutcome::Malformed: return "malformed header block";
        case BlockOutcome::TooLarge: return "header block too large";
    }
    return "unknown";
}

BlockPush HeaderBlockAssembler::push(const Http2FrameView& frame) {
    switch (frame.frame_type) {
        case kFrameHeaders:
        case kFramePushPromise: return start_block(frame);
        case kFrameContinuation: return continue_block(frame);
        default: return outcome(BlockOutcome::None);
    }
}

BlockPush HeaderBlockAssembler::start_block(const Http2FrameView& frame) {
    // The new frame is not started either: both the pending block and this frame's fragment are
    // dropped.
    if (pending_) {
        pending_.reset();
        return outcome(BlockOutcome::Malformed);
    }
    std::string_view rest(frame.payload);
    size_t pad = 0;
    if (frame.flags & kFlagPadded) {
        if (rest.empty()) return outcome(BlockOutcome::Malformed);
        pad = static_cast<uint8_t>(rest[0]);
        rest.remove_prefix(1);
    }
    HeaderBlock block;
    block.stream_id = frame.stream_id;
    block.frame_type = frame.frame_type;
    block.flags = frame.flags;
    if (frame.frame_type == kFramePushPromise) {
        // Padding must fit after the fixed fields. For example, a 12-byte rest with pad 10 fails,
        // since 4 + 10 = 14 > 12, which is what makes the remove_suffix below safe.
        if (rest.size() < kPromisedStreamIdSize + pad) return outcome(BlockOutcome::Malformed);
        block.promised_stream_id = read_u31(rest);
        rest.remove_prefix(kPromisedStreamIdSize);
    } else if (frame.flags & kFlagPriority) {
        if (rest.size() < kPriorityFieldsSize + pad) return outcome(BlockOutcome::Malformed);
        rest.remove_prefix(kPriorityFieldsSize);
    } else if (rest.size() < pad) {
        return outcome(BlockOutcome::Malformed);
    }
    rest.remove_suffix(pad);
    // An oversize first fragment is rejected before anything becomes pending.
    if (rest.size() > kMaxHeaderBlockSize) return outcome(BlockOutcome::TooLarge);
    block.fragment.assign(rest);

    if (frame.flags & kFlagEndHeaders) return BlockPush{BlockOutcome::Complete, std::move(block)};
    pending_ = std::move(block);
    return outcome(BlockOutcome::None);
}

BlockPush HeaderBlockAssembler::continue_block(const Http2FrameView& frame) {
    if (!pending_ || pending_->stream_id != frame.stream_id) {
        pending_.reset();
        return outcome(BlockOutcome::Malformed);
    }
    // pending_->fragment never exceeds kMaxHeaderBlockSize, so this subtraction cannot underflow,
    // and comparing this way avoids an overflowing sum.
    if (frame.payload.size() > kMaxHeaderBlockSize - pending_->fragment.size()) {
        pending_.reset();
        return outcome(BlockOutcome::TooLarge);
    }
    pending_->fragment.append(frame.payload);
    if ((frame.flags & kFlagEndHeaders) == 0) return outcome(BlockOutcome::None);
    // The block is moved out before reset, so the returned block keeps the joined fragment.
    BlockPush done{BlockOutcome::Complete, std::move(*pending_)};
    pending_.reset();
    return done;
}

}  // namespace quib
