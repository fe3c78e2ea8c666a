#pragma once
// Per-stream observation of one HTTP/2 connection, one observer per
// direction. Neither touches a socket, a thread or the clock: the relay's
// pumps feed them the plaintext they forward and act on what comes back.
//
// How it works:
//   - The request observer cuts the client's bytes into frames, records each
//     stream's DATA payloads, method, path and start time in the shared
//     RequestMap, and reports the streams the client resets.
//   - The response observer cuts the upstream's bytes into frames and decodes
//     every response header block (heads, interim heads, trailers and
//     PUSH_PROMISE blocks, in wire order, so its HPACK table stays in step).
//     A stream opens at its first response head, DATA or END_STREAM; DATA
//     payloads feed the stream's usage scanner and byte count. A stream is
//     finished once: at END_STREAM (for a head split over CONTINUATION
//     frames, when its block is complete), at a reset from either side, or
//     when the connection closes. Finishing hands back the exchange's outcome
//     and drops the stream's request and response state.
//   - The status reported is the ":status" of the stream's final response
//     head; only when no head could be decoded does a stream of a metered
//     tunnel fall back to 200 (and one of an unmetered tunnel to none).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "exchange/cowork_emit.h"
#include "exchange/finalize.h"
#include "exchange/tracker.h"
#include "http2/frames.h"
#include "http2/headers.h"
#include "http2/request_map.h"
#include "quib/provider.h"
#include "quib/response_scanner.h"

namespace quib {

// What one connection's streams are reported with.
struct StreamContext {
    ConnectionIdentity connection;
    // Start time of streams whose request header block was never seen.
    uint64_t connection_start_ms = 0;
};

enum class StreamEnd {
    EndStreamOnData,
    EndStreamOnHeaders,
    ResetByClient,
    ResetByUpstream,
    ConnectionClose,
};

// One finished stream: the outcome for the finaliser and the work that
// completes it there (`complete` fills in the usage, the response size and
// the request model, and sets `capture` to the decoded response body when
// the stream asked for one).
struct FinishedStream {
    uint32_t stream_id = 0;
    StreamEnd end = StreamEnd::ConnectionClose;
    ExchangeOutcome outcome;
    std::move_only_function<void(ExchangeOutcome&, std::optional<std::string>&)> complete;
    std::optional<std::string> capture;
    size_t work_bytes = SIZE_MAX;  // see FinishJob
};

using StreamEvent = std::variant<CoworkSpend, FinishedStream>;

class Http2RequestObserver {
public:
    explicit Http2RequestObserver(RequestMap& requests) : requests_(requests) {}

    // Observes the client's next plaintext, read at `now_ms`. Returns the
    // streams the client reset in it, in wire order.
    std::vector<uint32_t> observe(std::string_view plaintext, uint64_t now_ms);

    // Whether request header blocks are still decoded.
    bool decoding_headers() const { return headers_.active(); }
    bool broken() const { return splitter_.broken(); }

private:
    RequestMap& requests_;
    FrameSplitter splitter_{Preface::Expected};
    HeaderBlockReader headers_;
};

class Http2ResponseObserver {
public:
    Http2ResponseObserver(StreamContext context, RequestMap& requests);

    // Observes the upstream's next plaintext. Events come in wire order.
    std::vector<StreamEvent> observe(std::string_view plaintext);
    // The client reset these streams.
    std::vector<StreamEvent> client_reset(std::span<const uint32_t> stream_ids);
    // The connection ended: finishes every stream still open.
    std::vector<StreamEvent> connection_closed();

    size_t open_streams() const { return streams_.size(); }
    bool decoding_headers() const { return headers_.active(); }

private:
    struct ResponseStream {
        ExchangeTracker tracker;
        Http2ScanState usage;
    };

    // The stream's state, opened when missing; nothing for stream 0 and for
    // streams already finished.
    ResponseStream* open(uint32_t id);
    void on_data(const Http2FrameView& frame, std::vector<StreamEvent>& events);
    void on_header_block(const DecodedHeaderBlock& block);
    // Finishes `id` when it has response state; a stream without any only
    // loses its request state.
    void finish(uint32_t id, StreamEnd end, std::vector<StreamEvent>& events);

    StreamContext context_;
    RequestMap& requests_;
    FrameSplitter splitter_{Preface::None};
    HeaderBlockReader headers_;
    std::unordered_map<uint32_t, ResponseStream> streams_;
    // A HEADERS frame with END_STREAM whose block continues in CONTINUATION.
    std::optional<uint32_t> end_after_block_;
};

}  // namespace quib
