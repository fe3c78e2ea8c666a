#pragma once
// One exchange's record as a relay learns it, whichever the protocol. The
// protocol modules (http1/pairing, http2/stream_observer) find heads, body
// data and ends on the wire and report them here as events; the tracker
// keeps the one set of rules for what the record says:
//
//   bytes     bytes_tx / bytes_rx count body bytes as forwarded (chunk
//             framing removed, DATA payloads); wire_tx / wire_rx count the
//             plaintext the exchange took on the connection, where the
//             protocol can say (HTTP/1.1); the outputs report the wire
//             counts on HTTP/1.1 and the DATA payloads on HTTP/2
//             (reported_tx/reported_rx in exchange/finalize.h)
//   status    the final response head's; a protocol that could not decode a
//             head on a metered tunnel reports it unreadable, and the record
//             says 200 (HTTP/2, whose header decoding can switch off)
//   taps      chosen once, at the response head, by host and path
//             (exchange/taps.h); the end-of-exchange taps get the body
//             captured raw (up to kMaxTapCapture) and decoded at the end by
//             its content coding: the head's Content-Encoding first, the
//             body's first bytes only when the head names none (a tunnel
//             without a provider reads no body: the capture stays empty); the
//             event-stream readers get every body byte as it comes
//   usage     read by the protocol's own reader and completed on the
//             finaliser thread, together with the capture's decoding and
//             the request model
//
// Socket-, thread- and clock-free: times come in with the events.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/connection.h"
#include "exchange/cowork_emit.h"
#include "exchange/finaliser.h"
#include "exchange/taps.h"
#include "quib/decompress.h"
#include "quib/provider.h"

namespace quib {

// Response body bytes kept for the end-of-exchange taps (as they came,
// before decoding); the rest is relayed and metered, not kept.
inline constexpr size_t kMaxTapCapture = 8 * 1024 * 1024;
// Decoded bytes of that capture handed to the taps.
inline constexpr size_t kMaxDecodedTapCapture = 8 * 1024 * 1024;
// Status recorded for a response on a metered tunnel whose head could not be decoded.
inline constexpr uint16_t kUndecodedHeadStatus = 200;

// The request as the protocol's request side kept it.
struct TrackedRequest {
    std::optional<std::string> method;
    std::optional<std::string> path;
    uint64_t start_ms = 0;
    std::string body;          // captured, bounded by the request side
    uint64_t body_bytes = 0;   // all body bytes
    uint64_t wire_bytes = 0;   // plaintext on the connection; 0 where not known
    // The head, kept when it asks for a protocol switch.
    std::string upgrade_head;
};

// The protocol's usage reading, run on the finaliser thread: fills in the
// outcome's usage and response_chars.
using UsageCompletion = std::move_only_function<void(ExchangeOutcome&)>;

class ExchangeTracker {
public:
    // The exchange's response begins; `request` is what is known of its
    // request so far (method and path choose the taps; a WebSocket response
    // has no HTTP body for them and takes none).
    ExchangeTracker(const ConnectionIdentity& connection, Transport transport, TrackedRequest request);

    // The request as its side finally knows it, when that is only at the end
    // (HTTP/2): method, path, start, body and counts are replaced; the taps
    // stay as chosen.
    void request_done(TrackedRequest request);

    // The final response head: its status (none when it did not parse), its
    // Content-Encoding, and the plaintext it took.
    void response_head(std::optional<uint16_t> status, std::optional<std::string_view> content_encoding,
                       uint64_t wire_bytes);
    // Response body data (framing removed) as forwarded; `dump_name` names
    // the stream dump of an event-stream reader. Returns the spend it found.
    std::vector<CoworkSpend> response_data(std::string_view body, std::optional<std::string_view> dump_name);
    // Plaintext of the response that is not body data (framing, interim heads).
    void response_wire(uint64_t bytes) { outcome_.wire_rx += bytes; }
    // Response bytes forwarded that no tap reads, counted as body and wire
    // bytes alike (a WebSocket's frames).
    void response_counted(uint64_t bytes) {
        outcome_.bytes_rx += bytes;
        outcome_.wire_rx += bytes;
    }
    // When the exchange ended, where the relay knows better than the moment
    // it hands the record over (a WebSocket response's completing event).
    void ended_at(uint64_t end_ms) { outcome_.end_ms = end_ms; }

    // The head never decoded though the response went on (see `status` above).
    void head_unreadable() { head_unreadable_ = true; }

    // The exchange is over: the job for the finaliser queue. `usage_bytes`
    // is how many body bytes `usage` still has to read (a buffered JSON body,
    // say; nothing for an event stream read as it came; SIZE_MAX when not
    // known).
    FinishJob end(UsageCompletion usage, size_t usage_bytes = SIZE_MAX);

    bool has_status() const { return outcome_.status.has_value(); }
    const std::optional<std::string>& method() const { return outcome_.method; }
    const std::optional<std::string>& path() const { return outcome_.path; }
    uint64_t start_ms() const { return outcome_.start_ms; }
    const std::string& upgrade_head() const { return upgrade_head_; }

private:
    ExchangeOutcome outcome_;
    TapChoice taps_;
    std::optional<std::string> capture_;
    std::unique_ptr<StreamTap> reader_;
    BodyEncoding declared_coding_ = BodyEncoding::Identity;
    bool head_unreadable_ = false;
    std::string upgrade_head_;
};

}  // namespace quib
