/*
 * Pairs HTTP/1.1 requests with responses through an ExchangeQueue shared under its mutex.
 * pair_request_bytes queues one PendingExchange per request head and adds wire bytes, body bytes
 * and bounded body capture to the exchange being read. On metered tunnels it builds the upstream
 * bytes in `out` with rewritten heads. Http1ResponsePairing::observe takes the oldest exchange at
 * each final response head, drives its tracker and observer, and emits a FinishJob at message end
 * and an Http1Upgrade at a 101. connection_closed hands out whatever response is open or has
 * begun.
 */
#include "http1/pairing.h"

#include <utility>

#include "exchange/taps.h"
#include "http1/head.h"
#include "quib/decompress.h"
#include "quib/usage_extract.h"

namespace quib {
namespace {

// The name of a response's dump files: "c<conn>_r<n>" (built by appending:
// GCC 12 warns falsely about "literal" + string).
std::string dump_name(uint64_t conn_id, uint64_t response) {
    std::string name = "c";
    name += std::to_string(conn_id);
    name += "_r";
    name += std::to_string(response);
    return name;
}

// Runs `fn` on the queued exchange `id`, if it is still waiting.
template <typename Fn>
void with_exchange(ExchangeQueue& q, uint64_t id, Fn fn) {
    // Id 0 marks a request that was never queued, because the queue was full; its counts and body
    // are not kept anywhere.
    if (id == 0) return;
    std::lock_guard lock(q.mutex);
    // The search runs newest first because the exchange being read is usually the last one queued.
    // An exchange the response side has already taken is not found, and the update is dropped.
    for (auto it = q.queue.rbegin(); it != q.queue.rend(); ++it) {
        if (it->id == id) {
            fn(*it);
            return;
        }
    }
}

uint64_t queue_exchange(ExchangeQueue& q, const Http1Head& head, uint64_t now_ms) {
    PendingExchange ex;
    ex.start_ms = now_ms;
    if (!head.method.empty()) ex.method = std::string(head.method);
    if (!head.path.empty()) ex.path = std::string(head.path);
    // Only heads that carry an Upgrade header keep their bytes; front_asks_upgrade tests for a
    // non-empty upgrade_head.
    if (find_header(head.bytes, "upgrade")) ex.upgrade_head = std::string(head.bytes);
    std::lock_guard lock(q.mutex);
    // Past the bound the request is forwarded but not queued; its response
    // is then recorded without method and path.
    if (q.queue.size() >= kMaxQueuedExchanges) return 0;
    // Ids start at 1, so 0 keeps meaning "not queued".
    ex.id = q.next_id++;
    q.queue.push_back(std::move(ex));
    return q.queue.back().id;
}

bool front_is_head_request(ExchangeQueue& q) {
    std::lock_guard lock(q.mutex);
    // The reader is told when the front request is HEAD, since a response to HEAD has no body even
    // when it declares a length.
    return !q.queue.empty() && q.queue.front().method == "HEAD";
}

// The oldest waiting exchange, or one made up for a response no request was
// seen for.
PendingExchange take_front(ExchangeQueue& q, uint64_t now_ms) {
    std::lock_guard lock(q.mutex);
    // The made-up exchange has id 0 and no method or path, so the record shows neither.
    if (q.queue.empty()) {
        PendingExchange unpaired;
        unpaired.start_ms = now_ms;
        return unpaired;
    }
    PendingExchange ex = std::move(q.queue.front());
    q.queue.pop_front();
    return ex;
}

}  // namespace

bool front_asks_upgrade(ExchangeQueue& q) {
    std::lock_guard lock(q.mutex);
    return !q.queue.empty() && !q.queue.front().upgrade_head.empty();
}

std::string_view pair_request_bytes(const ConnectionIdentity& tunnel, ExchangeQueue& queue, Http1RequestSide& side,
                                    std::string_view plaintext, uint64_t now_ms, std::string& out) {
    bool metered = tunnel.metered();
    // Once set, every byte forwarded from here on is appended to `out` and the returned view
    // points there.
    bool rewritten = false;  // `out` holds what goes upstream
    std::string_view rest = plaintext;
    auto start_rewrite = [&] {
        if (rewritten) return;
        rewritten = true;
        // Copies the part of `plaintext` already walked past (everything before `rest`) into
        // `out`. For example, if 60 body bytes precede a head that starts being held, those 60
        // bytes are copied and the held ones are not.
        out.assign(plaintext.substr(0, plaintext.size() - rest.size()));
    };
    while (!rest.empty()) {
        Http1Step step = http1_step(side.reader, rest);
        std::string_view wire = rest.substr(0, step.consumed);
        uint64_t tx = step.consumed;
        switch (step.part) {
            case Http1Part::Held:
                if (metered) start_rewrite();
                // Held head bytes count nothing yet; they are counted once the head completes, as
                // the head's size.
                tx = 0;
                break;
            case Http1Part::Head: {
                // `current` moves to the new exchange before the update below, so the head's bytes
                // count for the request they open.
                side.current = queue_exchange(queue, step.head, now_ms);
                if (metered) {
                    start_rewrite();
                    std::string head = prepare_request_head(step.head.bytes, true);
                    out.append(head);
                    // On a metered tunnel the count is the rewritten head's size, which is what
                    // actually goes upstream.
                    tx = head.size();
                } else {
                    tx = step.head.bytes.size();
                }
                break;
            }
            case Http1Part::Data:
            case Http1Part::Framing:
                if (rewritten) out.append(wire);
                break;
            case Http1Part::Unread:
                // Bytes the reader gave back from an unfinished head were
                // not forwarded yet on a metered tunnel.
                if (metered && step.data.data() != wire.data()) start_rewrite();
                if (rewritten) out.append(step.data);
                // Unmetered tunnels already forwarded the held bytes inside earlier plaintext, so
                // only the bytes of this step count.
                tx = metered ? step.data.size() : step.consumed;
                break;
        }
        with_exchange(queue, side.current, [&](PendingExchange& ex) {
            ex.tx += tx;
            // Bytes past a head the reader could not frame are that request's body.
            bool body = step.part == Http1Part::Data ||
                        (step.part == Http1Part::Unread && step.data.data() == wire.data());
            if (body) ex.body_tx += step.data.size();
            if (step.part == Http1Part::Data && ex.captured_body.size() < kMaxCapturedRequestBody) {
                ex.captured_body.append(step.data.substr(0, kMaxCapturedRequestBody - ex.captured_body.size()));
            }
        });
        rest.remove_prefix(step.consumed);
    }
    return rewritten ? std::string_view(out) : plaintext;
}

std::string_view unfinished_request_head(const ConnectionIdentity& tunnel, const Http1RequestSide& side) {
    const Http1Reader& r = side.reader;
    // Only metered tunnels hold head bytes, and only while the head is still being read and was
    // never returned.
    if (tunnel.metered() && r.state == Http1State::Head && !r.head_returned) return r.held;
    return {};
}

void Http1ResponsePairing::open_response(ExchangeQueue& queue, uint64_t now_ms) {
    PendingExchange ex = take_front(queue, now_ms);
    ExchangeTracker tracker(tunnel_, Transport::Http1,
                            TrackedRequest{
                                .method = std::move(ex.method),
                                .path = std::move(ex.path),
                                .start_ms = ex.start_ms,
                                .body = std::move(ex.captured_body),
                                .body_bytes = ex.body_tx,
                                .wire_bytes = ex.tx,
                                .upgrade_head = std::move(ex.upgrade_head),
                            });
    // Bytes of interim heads and of this head while it was held count toward this response's wire
    // bytes, then the count is reset.
    tracker.response_wire(rx_before_head_);
    rx_before_head_ = 0;
    // Responses are numbered from 1 per connection; the number only names dump files.
    ++responses_;
    open_.emplace(OpenResponse{
        .tracker = std::move(tracker),
        .observer = ResponseObserver(tunnel_.metered(), tunnel_.provider),
        .dump_name = tunnel_.dump_host ? dump_name(tunnel_.conn_id, responses_) : std::string(),
    });
}

void Http1ResponsePairing::on_body(std::string_view data, std::vector<Http1Event>& events) {
    OpenResponse& r = *open_;
    std::optional<std::string_view> dump_name;
    if (tunnel_.dump_host) dump_name = r.dump_name;
    // Each CoworkSpend the tracker returns for this data becomes an event, in order.
    for (CoworkSpend& spend : r.tracker.response_data(data, dump_name)) events.emplace_back(std::move(spend));
}

void Http1ResponsePairing::finish(std::vector<Http1Event>& events) {
    if (!open_) return;
    OpenResponse r = std::move(*open_);
    // open_ is cleared first, so the next final head opens a fresh response.
    open_.reset();
    // Reading the body (a buffered one is decoded here) is the finaliser's.
    size_t usage_bytes = r.observer.bytes_left_to_read();
    events.emplace_back(r.tracker.end([observer = std::move(r.observer)](ExchangeOutcome& o) mutable {
        ObservedResponse observed = observer.finish();
        o.response_chars = observed.metered_bytes;
        o.usage = std::move(observed.usage);
    }, usage_bytes));
}

std::vector<Http1Event> Http1ResponsePairing::observe(ExchangeQueue& queue, std::string_view plaintext,
                                                      uint64_t now_ms) {
    std::vector<Http1Event> events;
    size_t offset = 0;  // of `plaintext` in the input
    while (!plaintext.empty()) {
        // The front exchange is the one the coming head will take, so it decides whether the
        // response can have a body.
        bool head_request = reader_.state == Http1State::Head && front_is_head_request(queue);
        Http1Step step = http1_step(reader_, plaintext, head_request);
        uint64_t rx = step.consumed;
        std::optional<Http1Upgrade> upgrade;
        switch (step.part) {
            case Http1Part::Held:
                rx_before_head_ += rx;
                break;
            case Http1Part::Head:
                if (step.head.interim) {
                    // A 1xx head opens no exchange; its bytes are added to the next final
                    // response.
                    rx_before_head_ += rx;
                    break;
                }
                open_response(queue, now_ms);
                open_->observer.on_head(step.head);
                open_->tracker.response_head(open_->observer.status(), find_header(step.head.bytes, "content-encoding"),
                                             rx);
                // The flag is set from each final head's status, so only a 101 switches the
                // connection.
                switched_ = step.head.status == 101;
                if (switched_) {
                    upgrade = Http1Upgrade{
                        .target = open_->tracker.path(),
                        .request_head = open_->tracker.upgrade_head(),
                        .response_head = std::string(step.head.bytes),
                        .start_ms = open_->tracker.start_ms(),
                        .upgraded_from = offset + step.consumed,
                    };
                }
                break;
            case Http1Part::Data:
                open_->tracker.response_wire(rx);
                open_->observer.on_data(step.data);
                on_body(step.data, events);
                break;
            case Http1Part::Framing:
                if (open_) {
                    open_->tracker.response_wire(rx);
                    open_->observer.on_framing(rx);
                } else {
                    // Framing seen before any head opens nothing; it is counted toward the next
                    // response.
                    rx_before_head_ += rx;
                }
                break;
            case Http1Part::Unread: {
                // A head past the search bound still makes a record (its
                // bytes count on the wire only); bytes after a head the
                // reader could not frame are its body; bytes after a protocol
                // switch belong to no exchange.
                bool after_head = open_.has_value();
                if (!open_ && !switched_) open_response(queue, now_ms);
                if (open_) open_->tracker.response_wire(rx);
                if (after_head) on_body(step.data, events);
                break;
            }
        }
        // The exchange finishes after this step's bytes are counted. Its FinishJob comes before
        // any upgrade event from the same step.
        if (step.message_end && open_) finish(events);
        if (upgrade) events.emplace_back(std::move(*upgrade));
        plaintext.remove_prefix(step.consumed);
        offset += step.consumed;
    }
    return events;
}

bool Http1ResponsePairing::awaits_nothing(ExchangeQueue& queue) const {
    // A non-zero rx_before_head_ means a response head has begun, so a response is still owed.
    if (switched_ || open_ || rx_before_head_ != 0) return false;
    std::lock_guard lock(queue.mutex);
    return queue.queue.empty();
}

std::vector<Http1Event> Http1ResponsePairing::connection_closed(ExchangeQueue& queue, uint64_t now_ms) {
    std::vector<Http1Event> events;
    // A response cut short, or read until close, is recorded with what came.
    if (!open_ && rx_before_head_ > 0) open_response(queue, now_ms);
    finish(events);
    return events;
}

}  // namespace quib
