#include "http2/stream_observer.h"

#include "exchange/taps.h"
#include "quib/usage_extract.h"

namespace quib {

std::vector<uint32_t> Http2RequestObserver::observe(std::string_view plaintext, uint64_t now_ms) {
    std::vector<uint32_t> resets;
    for (const Http2Frame& frame : splitter_.feed(plaintext)) {
        if (frame.frame_type == kFrameData && frame.stream_id != 0) requests_.add_data(frame.stream_id, frame.payload);
        if (frame.frame_type == kFrameRstStream && frame.stream_id != 0) resets.push_back(frame.stream_id);
        std::optional<DecodedHeaderBlock> block = headers_.push(frame);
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
    if (id == 0 || requests_.closed(id)) return nullptr;

    RequestLine line = requests_.request_line(id);
    std::optional<std::string_view> method, path;
    if (line.method) method = *line.method;
    if (line.path) path = *line.path;
    TapChoice taps = choose_taps(TapTarget{
        .host = context_.host, .dump_host = context_.dump_host, .provider = context_.provider, .method = method, .path = path});

    ResponseStream stream;
    stream.usage = new_http2_scan(context_.provider, taps.capture);
    if (taps.event_stream_reader) stream.cowork = open_watch_stream(method, path);
    return &streams_.emplace(id, std::move(stream)).first->second;
}

void Http2ResponseObserver::on_data(const Http2Frame& frame, std::vector<StreamEvent>& events) {
    ResponseStream* stream = open(frame.stream_id);
    if (stream == nullptr) return;
    scan_http2_data(stream->usage, frame.payload);
    stream->response_bytes += frame.payload.size();
    if (stream->cowork) {
        if (!stream->dump_name && context_.dump_host) {
            stream->dump_name = "c" + std::to_string(context_.conn_id) + "_s" + std::to_string(frame.stream_id);
        }
        std::optional<std::string_view> dump_name;
        if (stream->dump_name) dump_name = *stream->dump_name;
        for (Delta& delta : feed_watch_stream(*stream->cowork, dump_name, frame.payload)) {
            RequestLine line = requests_.request_line(frame.stream_id);
            events.emplace_back(CoworkSpend{std::move(delta), std::move(line.method), std::move(line.path)});
        }
    }
    if (frame.flags & kFlagEndStream) finish(frame.stream_id, StreamEnd::EndStreamOnData, events);
}

void Http2ResponseObserver::on_header_block(const DecodedHeaderBlock& block) {
    // PUSH_PROMISE blocks only keep the decoder in step; the promised
    // stream opens with its own response head.
    if (block.frame_type != kFrameHeaders) return;
    ResponseStream* stream = open(block.stream_id);
    if (stream == nullptr || stream->status) return;
    stream->status = final_response_status(block);
}

std::vector<StreamEvent> Http2ResponseObserver::observe(std::string_view plaintext) {
    std::vector<StreamEvent> events;
    for (const Http2Frame& frame : splitter_.feed(plaintext)) {
        // Every frame goes to the header reader, frames of finished streams
        // included: their blocks still move the HPACK table.
        std::optional<DecodedHeaderBlock> block = headers_.push(frame);
        if (block) on_header_block(*block);
        switch (frame.frame_type) {
            case kFrameData: on_data(frame, events); break;
            case kFrameHeaders:
                if (!(frame.flags & kFlagEndStream)) break;
                if (!(frame.flags & kFlagEndHeaders) && headers_.active()) {
                    end_after_block_ = frame.stream_id;
                    break;
                }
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
    for (const auto& [id, stream] : streams_) open_ids.push_back(id);
    for (uint32_t id : open_ids) finish(id, StreamEnd::ConnectionClose, events);
    return events;
}

void Http2ResponseObserver::finish(uint32_t id, StreamEnd end, std::vector<StreamEvent>& events) {
    auto it = streams_.find(id);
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
    ExchangeOutcome& outcome = finished.outcome;
    outcome.conn_id = context_.conn_id;
    outcome.provider = context_.provider;
    outcome.host = context_.host;
    outcome.start_ms = request.start_ms.value_or(context_.connection_start_ms);
    outcome.status = stream.status;
    if (!outcome.status && context_.provider) outcome.status = kUndecodedHeadStatus;
    outcome.bytes_tx = request.request_bytes;
    outcome.bytes_rx = stream.response_bytes;
    outcome.request_body = std::move(request.body);
    outcome.method = std::move(request.method);
    outcome.path = std::move(request.path);
    // Reading the usage (a compressed body is decoded here), the request
    // model and the capture are the finaliser's.
    finished.complete = [usage = std::move(stream.usage)](ExchangeOutcome& o,
                                                          std::optional<std::string>& capture) mutable {
        o.usage = finish_http2_scan(usage);
        o.response_chars = usage.body_bytes;
        if (o.provider) o.request_model = request_model(*o.provider, o.request_body, o.path);
        capture = std::move(usage.capture);
    };
    events.emplace_back(std::move(finished));
}

}  // namespace quib
