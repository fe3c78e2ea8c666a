/*
 * Builds one exchange's ExchangeOutcome from the protocol's events and turns it into a FinishJob.
 * The constructor fills the record from the connection and the request. Unless the exchange is a
 * WebSocket, it chooses the taps once, starts an empty capture and opens any stream reader.
 * response_head and response_data accumulate status, coding and counts. end moves the record and
 * the capture out and packages a closure for the finaliser thread, which completes usage and
 * decodes the bodies there. After end the tracker's outcome and capture are moved-from, so end is
 * the last call.
 */
#include "exchange/tracker.h"

#include <utility>

#include "quib/usage_extract.h"

namespace quib {
namespace {

std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// The captured body as the taps read it: decoded by the coding its head
// declared, or else by its first bytes.
std::string decoded_capture(std::string raw, BodyEncoding declared) {
    // The head's coding wins; the first bytes choose the coding only when the head declared
    // Identity.
    BodyEncoding coding = declared != BodyEncoding::Identity ? declared : encoding_from_magic(raw);
    if (coding == BodyEncoding::Identity) return raw;
    std::optional<std::string> decoded = decompress_body(coding, raw, kMaxDecodedTapCapture);
    // Decoding is bounded by kMaxDecodedTapCapture. When it fails, the raw bytes are handed on
    // undecoded.
    return decoded ? std::move(*decoded) : std::move(raw);
}

}  // namespace

ExchangeTracker::ExchangeTracker(const ConnectionIdentity& tunnel, Transport transport, TrackedRequest request) {
    outcome_.conn_id = tunnel.conn_id;
    outcome_.provider = tunnel.provider;
    outcome_.host = tunnel.host;
    outcome_.transport = transport;
    outcome_.start_ms = request.start_ms;
    outcome_.method = std::move(request.method);
    outcome_.path = std::move(request.path);
    outcome_.request_body = std::move(request.body);
    outcome_.bytes_tx = request.body_bytes;
    outcome_.wire_tx = request.wire_bytes;
    upgrade_head_ = std::move(request.upgrade_head);
    // A WebSocket takes no taps: no capture is started and no reader is opened, so response_data
    // only counts bytes.
    if (transport == Transport::WebSocket) return;
    TapTarget target{
        .host = tunnel.host,
        .dump_host = tunnel.dump_host,
        .provider = tunnel.provider,
        .method = view(outcome_.method),
        .path = view(outcome_.path),
    };
    taps_ = choose_taps(target);
    // response_data appends only while this optional holds a string, so an exchange without an end
    // tap keeps nothing.
    if (taps_.capture) capture_.emplace();
    if (taps_.event_stream_reader) reader_ = open_stream_tap(target);
}

void ExchangeTracker::request_done(TrackedRequest request) {
    outcome_.method = std::move(request.method);
    outcome_.path = std::move(request.path);
    outcome_.start_ms = request.start_ms;
    outcome_.request_body = std::move(request.body);
    outcome_.bytes_tx = request.body_bytes;
    outcome_.wire_tx = request.wire_bytes;
}

void ExchangeTracker::response_head(std::optional<uint16_t> status, std::optional<std::string_view> content_encoding,
                                    uint64_t wire_bytes) {
    // Only the first status recorded is kept. The declared coding is replaced on each call, and
    // wire bytes add up.
    if (!outcome_.status) outcome_.status = status;
    declared_coding_ = encoding_from_header(content_encoding);
    outcome_.wire_rx += wire_bytes;
}

std::vector<CoworkSpend> ExchangeTracker::response_data(std::string_view body,
                                                        std::optional<std::string_view> dump_name) {
    outcome_.bytes_rx += body.size();
    // A tunnel without a provider reads no body: its dumps show an empty response.
    if (capture_ && outcome_.provider && capture_->size() < kMaxTapCapture) {
        // substr clamps to the room left. For example, with the capture 100 bytes short of the
        // limit, a 300-byte chunk adds 100 bytes; the capture is then full and later data is
        // skipped.
        capture_->append(body.substr(0, kMaxTapCapture - capture_->size()));
    }
    std::vector<CoworkSpend> spends;
    if (reader_) {
        for (Delta& delta : reader_->feed(dump_name, body)) {
            spends.push_back(CoworkSpend{std::move(delta), outcome_.method, outcome_.path});
        }
    }
    return spends;
}

FinishJob ExchangeTracker::end(UsageCompletion usage, size_t usage_bytes) {
    FinishJob job;
    job.outcome = std::move(outcome_);
    // Becomes 200 only when no status was recorded, the head was flagged unreadable and the tunnel
    // has a provider.
    if (!job.outcome.status && head_unreadable_ && job.outcome.provider) job.outcome.status = kUndecodedHeadStatus;
    // The request body is read for its model, the capture by the end taps
    // (both bounded); SIZE_MAX from the usage reading stays unknown.
    size_t read_anyway = job.outcome.request_body.size() + (capture_ ? capture_->size() : 0);
    // A work size is set only for an Identity-declared body, and only when the sum cannot wrap.
    // For example, 1000 bytes already read plus usage_bytes 500 gives 1500.
    if (declared_coding_ == BodyEncoding::Identity && usage_bytes <= SIZE_MAX - read_anyway) {
        job.work_bytes = read_anyway + usage_bytes;
    }
    // The closure owns the usage reader, the capture and the coding by move, so they outlive the
    // tracker on the finaliser thread.
    job.complete = [usage = std::move(usage), capture = std::move(capture_), coding = declared_coding_](
                       ExchangeOutcome& o, std::optional<std::string>& decoded) mutable {
        if (usage) usage(o);
        // Decoded once: the request model, the tool-call errors, the
        // estimate and the dump all read this body.
        o.request_body = decoded_request_body(std::move(o.request_body));
        // The model is parsed from the decoded body, and only when an earlier step such as the
        // usage completion has not set it.
        if (o.provider && !o.request_model) o.request_model = request_model(*o.provider, o.request_body, o.path);
        if (capture) decoded = decoded_capture(std::move(*capture), coding);
    };
    return job;
}

}  // namespace quib
