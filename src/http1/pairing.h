#pragma once
// HTTP/1.1 exchange pairing: which request each response answers, and what
// the finaliser is handed for it. Socket-free and clock-free: the relay's
// pumps feed it the plaintext they forward (with the time they read it) and
// act on the events that come back, as the HTTP/2 stream observer's callers do.
//
// How it works:
//   - The request side runs a message reader over the client's bytes,
//     queues one pending exchange per request head (method, path, start
//     time, bounded body capture; the head itself when it asks for an
//     Upgrade) in the queue shared with the response side, and returns what
//     goes upstream: on metered tunnels the head is rewritten to ask for an
//     identity response, so an unfinished head is held until its empty line.
//   - The response side runs a message reader over the upstream's bytes;
//     each final head is paired with the oldest queued exchange, its body
//     goes to a ResponseObserver (usage), to the web-app taps chosen by host
//     and path (body capture for dumps and the chat cache, the cowork
//     readers), and the exchange is handed out at its message end as a
//     FinishJob whose usage reading the finaliser completes. A 101 paired
//     with its request is handed out as an upgrade; every later byte of the
//     connection belongs to the upgraded protocol.
//   - A response that finds no queued request is recorded without method
//     and path; one cut short, or read until close, is recorded at
//     `connection_closed` with what came.
//
// Bounds: kMaxQueuedExchanges pending exchanges (later requests are
// forwarded, not queued), kMaxCapturedRequestBody per request body; the
// record's rules are the tracker's (exchange/tracker.h).
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exchange/cowork_emit.h"
#include "exchange/finaliser.h"
#include "exchange/tracker.h"
#include "http1/response_observer.h"
#include "quib/http1_reader.h"
#include "quib/provider.h"

namespace quib {

inline constexpr size_t kMaxCapturedRequestBody = 2 * 1024 * 1024;
// Requests read but not yet answered (pipelining) that keep their method,
// path and body for pairing; later ones are recorded without them.
inline constexpr size_t kMaxQueuedExchanges = 1024;

struct PendingExchange {
    uint64_t id = 0;
    uint64_t start_ms = 0;
    std::optional<std::string> method;
    std::optional<std::string> path;
    std::string captured_body;
    uint64_t body_tx = 0;  // request body bytes, chunk framing removed
    uint64_t tx = 0;       // plaintext bytes on the wire (as sent upstream)
    // The request head, kept only when it asks for a protocol switch.
    std::string upgrade_head;
};

// Requests waiting for their response, oldest first; shared by the two
// pumps, each access under the mutex.
struct ExchangeQueue {
    std::mutex mutex;
    std::deque<PendingExchange> queue;
    uint64_t next_id = 1;
};

// The request side's state (the request pump's own).
struct Http1RequestSide {
    Http1Reader reader = http1_reader(Http1Side::Request);
    uint64_t current = 0;  // id of the exchange whose request is being read; 0: none
};

// Reads one piece of client plaintext read at `now_ms`: queues exchanges,
// captures bodies and returns what goes upstream. Unmetered (nothing
// rewritten or held) that is `plaintext` itself and `out` stays empty;
// otherwise the view points into `out`.
std::string_view pair_request_bytes(const ConnectionIdentity& tunnel, ExchangeQueue& queue, Http1RequestSide& side,
                                    std::string_view plaintext, uint64_t now_ms, std::string& out);

// The bytes of a head the client never finished, to go on as they came
// (metered tunnels hold them); empty when there are none.
std::string_view unfinished_request_head(const ConnectionIdentity& tunnel, const Http1RequestSide& side);

// A 101 response paired with its request: from the next byte on, the
// connection speaks the protocol it switched to.
struct Http1Upgrade {
    std::optional<std::string> target;  // the request path
    std::string request_head;
    std::string response_head;
    uint64_t start_ms = 0;
    // Where, in the input handed to `observe`, the switched protocol's bytes begin.
    size_t upgraded_from = 0;
};

using Http1Event = std::variant<FinishJob, CoworkSpend, Http1Upgrade>;

// Whether the oldest waiting request asks for a protocol switch: its answer
// may be a 101, after which the client may send at once.
bool front_asks_upgrade(ExchangeQueue& queue);

class Http1ResponsePairing {
public:
    explicit Http1ResponsePairing(ConnectionIdentity tunnel) : tunnel_(std::move(tunnel)) {}

    // Observes the upstream's next plaintext, read at `now_ms` (already
    // forwarded). Events come in wire order.
    std::vector<Http1Event> observe(ExchangeQueue& queue, std::string_view plaintext, uint64_t now_ms);
    // The upstream's stream has ended: the open exchange (one cut short, or
    // read until close) is handed out with what came.
    std::vector<Http1Event> connection_closed(ExchangeQueue& queue, uint64_t now_ms);
    // A 101 went by: the rest is another protocol.
    bool switched() const { return switched_; }
    // No response is owed: none open or begun, no request waiting for one,
    // and the connection still speaks HTTP/1.1.
    bool awaits_nothing(ExchangeQueue& queue) const;

private:
    struct OpenResponse {
        ExchangeTracker tracker;
        ResponseObserver observer;  // usage
        std::string dump_name;      // of an event-stream reader's stream dump
    };

    void open_response(ExchangeQueue& queue, uint64_t now_ms);
    // Body data of the open response, already given to its usage reading.
    void on_body(std::string_view data, std::vector<Http1Event>& events);
    void finish(std::vector<Http1Event>& events);

    ConnectionIdentity tunnel_;
    Http1Reader reader_ = http1_reader(Http1Side::Response);
    std::optional<OpenResponse> open_;
    uint64_t rx_before_head_ = 0;  // bytes of interim heads and of a head still coming
    bool switched_ = false;
    uint64_t responses_ = 0;  // names stream dumps
};

}  // namespace quib
