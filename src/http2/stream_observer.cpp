/*
 * Reads both directions of an HTTP/2 connection's plaintext frame by frame. Http2RequestObserver
 * records DATA payloads and request lines in the shared RequestMap and returns the stream ids the
 * client reset. Http2ResponseObserver opens a ResponseStream on a stream's first response frame,
 * feeds heads and DATA to its tracker and usage scan, and turns stream ends into StreamEvents.
 * finish is the only way a stream leaves: it closes the id in the RequestMap so late frames cannot
 * reopen it. Each observer has its own splitter and header reader, so the two directions' HPACK
 * tables never mix.
 */
#include "http2/stream_observer.h"

#include "exchange/taps.h"
#include "quib/usage_extract.h"

namespace quib {

std::vector<uint32_t> Http2RequestObserver::observe(std::string_view plaintext, uint64_t now_ms) {
    std::vector<uint32_t> resets;
    splitter_.push(plaintext);
    while (std::optional<Http2FrameView> next = splitter_.next()) {
        const Http2FrameView& frame = *next;
        // Stream 0 is the connection itself, so connection-level frames never create an entry.
        if (frame.frame_type == kFrameData && frame.stream_id != 0) requests_.add_data(frame.stream_id, frame.payload);
        // Ids are only collected here; the caller forwards the bytes upstream before queuing them
        // for the response pump.
        if (frame.frame_type == kFrameRstStream && frame.stream_id != 0) resets.push_back(frame.stream_id);
        std::optional<DecodedHeaderBlock> block = headers_.push(frame);
        // Only HEADERS blocks are recorded as request lines; other blocks are decoded just to keep
        // the table in step.
        if (block && block->frame_type == kFrameHeaders && block->stream_id != 0) {
            requests_.add_header_block(block->stream_id, request_line_from_headers(block->headers), now_ms);
        }
    }
    return resets;
}

Http2ResponseObserver::Http2ResponseObserver(StreamContext context, RequestMap& requests)
    : context_(std::move(context)), requests_(requests) {}

Http2ResponseObserver::ResponseStream* Http2ResponseObserver::open(uint32_t id) {
    if (auto it = streams_.find(id); it != streams_.end()) return &it->second;
    // A stream that already has state is returned even if closed later; a new one is refused for
    // stream 0 or a remembered closed id, so DATA arriving after a reset opens nothing.
    if (id == 0 || requests_.closed(id)) return nullptr;

    // The request line can still be absent here; finish hands the tracker the full request with
    // method and path again.
    RequestLine line = requests_.request_line(id);
    ResponseStream stream{
        .tracker = ExchangeTracker(
            context_.connection, Transport::Http2,
            TrackedRequest{.method = std::move(line.method), .path = std::move(line.path),
                           .start_ms = context_.connection_start_ms, .body = {}, .body_bytes = 0, .wire_bytes = 0,
                           .upgrade_head = {}}),
        .usage = new_http2_scan(context_.connection.provider, false),
    };
    return &streams_.emplace(id, std::move(stream)).first->second;
}

void Http2ResponseObserver::on_data(const Http2FrameView& frame, std::vector<StreamEvent>& events) {
    ResponseStream* stream = open(frame.stream_id);
    if (stream == nullptr) return;
    scan_http2_data(stream->usage, frame.payload);
    std::optional<std::string> dump_name;
    // Only for dump hosts, naming the dump after connection and stream, e.g. "c7_s3" for
    // connection 7, stream 3.
    if (context_.connection.dump_host) {
        // Built by appending: GCC 12 warns falsely about "literal" + string.
        dump_name.emplace("c");
        *dump_name += std::to_string(context_.connection.conn_id);
        *dump_name += "_s";
        *dump_name += std::to_string(frame.stream_id);
    }
    std::optional<std::string_view> name;
    if (dump_name) name = *dump_name;
    for (CoworkSpend& spend : stream->tracker.response_data(frame.payload, name)) events.emplace_back(std::move(spend));
    // The stream finishes only after this last payload has been scanned and tracked.
    if (frame.flags & kFlagEndStream) finish(frame.stream_id, StreamEnd::EndStreamOnData, events);
}

void Http2ResponseObserver::on_header_block(const DecodedHeaderBlock& block) {
    // PUSH_PROMISE blocks only keep the decoder in step; the promised
    // stream opens with its own response head.
    if (block.frame_type != kFrameHeaders) return;
    ResponseStream* stream = open(block.stream_id);
    // Once the tracker has a status, later header blocks on the stream, such as trailers, change
    // nothing here.
    if (stream == nullptr || stream->tracker.has_status()) return;
    std::optional<std::string_view> coding;
    for (const Header& header : block.headers) {
        // The last content-encoding field wins; the name is matched byte for byte.
        if (header.name == "content-encoding") coding = header.value;
    }
    stream->tracker.response_head(final_response_status(block), coding, 0);
}

std::vector<StreamEvent> Http2ResponseObserver::observe(std::string_view plaintext) {
    std::vector<StreamEvent> events;
    splitter_.push(plaintext);
    while (std::optional<Http2FrameView> next = splitter_.next()) {
        const Http2FrameView& frame = *next;
        // Every frame goes to the header reader, frames of finished streams
        // included: their blocks still move the HPACK table.
        std::optional<DecodedHeaderBlock> block = headers_.push(frame);
        if (block) on_header_block(*block);
        switch (frame.frame_type) {
            case kFrameData: on_data(frame, events); break;
            case kFrameHeaders:
                if (!(frame.flags & kFlagEndStream)) break;
                // END_STREAM without END_HEADERS means the head goes on in CONTINUATION frames, so
                // the end waits for that block, unless the reader is off and the block will never
                // be decoded.
                if (!(frame.flags & kFlagEndHeaders) && headers_.active()) {
                    end_after_block_ = frame.stream_id;
                    break;
                }
                // open creates the stream when no earlier frame did, so a response made of one
                // head still yields an event.
                if (open(frame.stream_id) != nullptr) finish(frame.stream_id, StreamEnd::EndStreamOnHeaders, events);
                break;
            case kFrameRstStream:
                if (frame.stream_id != 0) finish(frame.stream_id, StreamEnd::ResetByUpstream, events);
                break;
            default: break;
        }
        // The head that ends its stream is complete, or can no longer be read.
        bool block_over = frame.frame_type == kFrameContinuation && (frame.flags & kFlagEndHeaders);
        if (end_after_block_ && (block_over || !headers_.active())) {
            uint32_t id = *std::exchange(end_after_block_, std::nullopt);
            if (open(id) != nullptr) finish(id, StreamEnd::EndStreamOnHeaders, events);
        }
    }
    return events;
}

std::vector<StreamEvent> Http2ResponseObserver::client_reset(std::span<const uint32_t> stream_ids) {
    std::vector<StreamEvent> events;
    // finish also closes ids that have no response state, so their late frames are ignored.
    for (uint32_t id : stream_ids) finish(id, StreamEnd::ResetByClient, events);
    return events;
}

std::vector<StreamEvent> Http2ResponseObserver::connection_closed() {
    std::vector<StreamEvent> events;
    if (end_after_block_) {
        uint32_t id = *std::exchange(end_after_block_, std::nullopt);
        if (open(id) != nullptr) finish(id, StreamEnd::EndStreamOnHeaders, events);
    }
    std::vector<uint32_t> open_ids;
    open_ids.reserve(streams_.size());
    // The ids are copied first because finish erases from streams_ and would break the iteration.
    for (const auto& [id, stream] : streams_) open_ids.push_back(id);
    for (uint32_t id : open_ids) finish(id, StreamEnd::ConnectionClose, events);
    return events;
}

void Http2ResponseObserver::finish(uint32_t id, StreamEnd end, std::vector<StreamEvent>& events) {
    auto it = streams_.find(id);
    // Nothing to report without response state, but the id is still closed so no later frame opens
    // it.
    if (it == streams_.end()) {
        requests_.close(id);
        return;
    }
    ResponseStream stream = std::move(it->second);
    streams_.erase(it);
    RequestEntry request = requests_.close(id);

    FinishedStream finished;
    finished.stream_id = id;
    finished.end = end;
    // No decoded head: the header decoding is off or the head never came.
    if (!stream.tracker.has_status()) stream.tracker.head_unreadable();
    stream.tracker.request_done(TrackedRequest{
        .method = std::move(request.method),
        .path = std::move(request.path),
        .start_ms = request.start_ms.value_or(context_.connection_start_ms),
        .body = std::move(request.body),
        .body_bytes = request.request_bytes,
        .wire_bytes = 0,
        .upgrade_head = {},
    });
    // Reading the usage (a compressed body is decoded here) is the finaliser's.
    size_t usage_bytes = http2_scan_bytes_left(stream.usage);
    FinishJob job = stream.tracker.end([usage = std::move(stream.usage)](ExchangeOutcome& o) mutable {
        o.usage = finish_http2_scan(usage);
        o.response_chars = usage.body_bytes;
    }, usage_bytes);
    finished.outcome = std::move(job.outcome);
    finished.complete = std::move(job.complete);
    finished.work_bytes = job.work_bytes;
    events.emplace_back(std::move(finished));
}

}  // namespace quib
