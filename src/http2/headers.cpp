/*
 * Picks pseudo-headers out of decoded header lists and turns one direction's frames into decoded
 * header blocks. HeaderBlockReader passes each frame to its assembler and gives every completed
 * block to its one HPACK decoder; the free functions then read the resulting header lists. An
 * assembler outcome of Malformed or TooLarge, or a decoding error, makes switch_off drop the
 * decoder, so push yields nothing from then on.
 */
#include "http2/headers.h"

#include "quib/env.h"

namespace quib {

namespace {

// The value of the last header named exactly `name`, if any.
const std::string* last_value(const std::vector<Header>& headers, std::string_view name) {
    // The scan keeps overwriting `found`, so a later duplicate beats an earlier one; null when the
    // name never occurs.
    const std::string* found = nullptr;
    for (const Header& h : headers) {
        if (h.name == name) found = &h.value;
    }
    return found;
}

constexpr uint16_t kMinStatus = 100;
constexpr uint16_t kMaxStatus = 599;
constexpr uint16_t kMinFinalStatus = 200;

}  // namespace

RequestLine request_line_from_headers(const std::vector<Header>& headers) {
    RequestLine line;
    if (const std::string* method = last_value(headers, ":method")) line.method = utf8_lossy(*method);
    if (const std::string* path = last_value(headers, ":path")) line.path = utf8_lossy(*path);
    return line;
}

std::optional<uint16_t> status_from_headers(const std::vector<Header>& headers) {
    const std::string* value = last_value(headers, ":status");
    // The length check comes first, so "20" or "2000" are refused unread, and three digits stay
    // within uint16_t (999 at most).
    if (value == nullptr || value->size() != 3) return std::nullopt;
    uint16_t status = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        // For "204": 0*10+2 = 2, then 2*10+0 = 20, then 20*10+4 = 204.
        status = static_cast<uint16_t>(status * 10 + (c - '0'));
    }
    if (status < kMinStatus || status > kMaxStatus) return std::nullopt;
    return status;
}

std::optional<uint16_t> final_response_status(const DecodedHeaderBlock& block) {
    if (block.frame_type != kFrameHeaders) return std::nullopt;
    auto status = status_from_headers(block.headers);
    // An interim head such as "103" passes status_from_headers but falls below 200, so it yields
    // nothing here.
    if (!status || *status < kMinFinalStatus) return std::nullopt;
    return status;
}

HeaderBlockReader::HeaderBlockReader() {
    auto decoder = HpackDecoder::create();
    if (decoder) {
        decoder_.emplace(std::move(*decoder));
    } else {
        // With no decoder, active() is false from the start and the creation error becomes the
        // stop reason.
        stop_reason_ = decoder.error().text;
    }
}

void HeaderBlockReader::switch_off(std::string reason) {
    decoder_.reset();
    assembler_ = HeaderBlockAssembler{};
    stop_reason_ = std::move(reason);
}

std::optional<DecodedHeaderBlock> HeaderBlockReader::push(const Http2FrameView& frame) {
    if (!decoder_) return std::nullopt;
    BlockPush pushed = assembler_.push(frame);
    switch (pushed.outcome) {
        case BlockOutcome::None: return std::nullopt;
        case BlockOutcome::Malformed:
        case BlockOutcome::TooLarge: switch_off(std::string(block_outcome_name(pushed.outcome))); return std::nullopt;
        case BlockOutcome::Complete: break;
    }
    auto headers = decoder_->decode(pushed.block.fragment);
    if (!headers) {
        switch_off(std::move(headers.error().text));
        return std::nullopt;
    }
    return DecodedHeaderBlock{pushed.block.stream_id, pushed.block.frame_type, pushed.block.flags,
                              pushed.block.promised_stream_id, std::move(*headers)};
}

}  // namespace quib
