#include "http1/relay.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "exchange/finaliser.h"
#include "http1/head.h"
#include "http1/response_observer.h"
#include "http2/relay.h"
#include "quib/clock.h"
#include "quib/http1_reader.h"
#include "quib/log.h"
#include "quib/usage_extract.h"
#include "tls/tls_duplex.h"

// How the relay works
//
// Two pumps, as on HTTP/2, each over a TlsDuplex:
//   - the request pump (its own thread) reads the client, runs the request
//     reader over the plaintext, queues one exchange per request head
//     (method, path, start time, body capture) and forwards the bytes
//     upstream unchanged;
//   - the response pump (the connection thread) reads the upstream, forwards
//     the plaintext to the client first, then runs the response reader: each
//     final head is paired with the oldest queued exchange, its body goes to
//     a ResponseObserver, and the exchange is finalised at the message end.
// Upstream and client are the judges of framing; the readers only watch, so
// where their reading differs from the peers' the bytes still flow and a
// response that finds no queued request is recorded without method and path.
//
// The one place bytes wait: on a metered tunnel an unfinished request head
// is held until its empty line, because the accept-encoding rewrite needs
// the whole head. A head past kMaxHeadSearch goes on unchanged and the
// reader stops interpreting the client's side.
//
// Ends: the request pump ends at the client's end of stream or a read error
// and half-closes the upstream. The response pump ends at the upstream's end
// of stream, a read error, a failed write to the client (the client left:
// the upstream is closed at once so the provider stops generating), or
// kUpstreamReadLimitAfterClient of upstream silence after the client's end.
// It finalises the open exchange, closes the client (close_notify only when
// the upstream ended cleanly) and shuts the upstream socket down, which ends
// a request pump still blocked on a socket.

namespace quib {
namespace {

struct PendingExchange {
    uint64_t id = 0;
    uint64_t start_ms = 0;
    std::optional<std::string> method;
    std::optional<std::string> path;
    std::string captured_body;
    uint64_t tx = 0;
};

// Requests waiting for their response, oldest first. Shared by the pumps.
struct ExchangeQueue {
    std::mutex mutex;
    std::deque<PendingExchange> queue;
    uint64_t next_id = 1;
};

struct Connection {
    uint64_t conn_id;
    std::optional<Provider> provider;
    const std::string& host;
    const ProxyState& state;
    std::unique_ptr<TlsDuplex> client;    // writes through the client socket
    std::unique_ptr<TlsDuplex> upstream;  // writes through the upstream socket
    UniqueFd client_read;                 // request pump's handle
    UniqueFd upstream_read;               // response pump's handle
    UniqueFd wake;                        // eventfd: the request pump has ended
    ExchangeQueue exchanges;
    std::atomic<bool> client_gone{false};
    bool metered() const { return provider.has_value(); }
};

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// --- request side ---------------------------------------------------------------

// The request pump's view of the exchange it is reading.
struct RequestSide {
    Http1Reader reader = http1_reader(Http1Side::Request);
    uint64_t current = 0;  // id of the exchange whose request is being read; 0: none
};

// Runs `fn` on the queued exchange `id`, if it is still waiting.
template <typename Fn>
void with_exchange(ExchangeQueue& q, uint64_t id, Fn fn) {
    if (id == 0) return;
    std::lock_guard lock(q.mutex);
    for (auto it = q.queue.rbegin(); it != q.queue.rend(); ++it) {
        if (it->id == id) {
            fn(*it);
            return;
        }
    }
}

uint64_t queue_exchange(ExchangeQueue& q, const Http1Head& head) {
    PendingExchange ex;
    ex.start_ms = now_ms();
    if (!head.method.empty()) ex.method = std::string(head.method);
    if (!head.path.empty()) ex.path = std::string(head.path);
    std::lock_guard lock(q.mutex);
    // Past the bound the request is forwarded but not queued; its response
    // is then recorded without method and path.
    if (q.queue.size() >= kMaxQueuedExchanges) return 0;
    ex.id = q.next_id++;
    q.queue.push_back(std::move(ex));
    return q.queue.back().id;
}

// Reads one piece of client plaintext: queues exchanges, captures bodies and
// returns what goes upstream. Unmetered (nothing rewritten or held) that is
// `plaintext` itself, and `out` stays empty.
std::string_view read_request_bytes(Connection& c, RequestSide& side, std::string_view plaintext, std::string& out) {
    bool metered = c.metered();
    bool rewritten = false;  // `out` holds what goes upstream
    std::string_view rest = plaintext;
    auto start_rewrite = [&] {
        if (rewritten) return;
        rewritten = true;
        out.assign(plaintext.substr(0, plaintext.size() - rest.size()));
    };
    while (!rest.empty()) {
        Http1Step step = http1_step(side.reader, rest);
        std::string_view wire = rest.substr(0, step.consumed);
        uint64_t tx = step.consumed;
        switch (step.part) {
            case Http1Part::Held:
                if (metered) start_rewrite();
                tx = 0;
                break;
            case Http1Part::Head: {
                side.current = queue_exchange(c.exchanges, step.head);
                if (metered) {
                    start_rewrite();
                    std::string head = prepare_request_head(step.head.bytes, true);
                    out.append(head);
                    tx = head.size();
                } else {
                    tx = step.head.bytes.size();
                }
                break;
            }
            case Http1Part::Data:
                if (rewritten) out.append(wire);
                break;
            case Http1Part::Framing:
                if (rewritten) out.append(wire);
                break;
            case Http1Part::Unread:
                // Bytes the reader gave back from an unfinished head were
                // not forwarded yet on a metered tunnel.
                if (metered && step.data.data() != wire.data()) start_rewrite();
                if (rewritten) out.append(step.data);
                tx = metered ? step.data.size() : step.consumed;
                break;
        }
        with_exchange(c.exchanges, side.current, [&](PendingExchange& ex) {
            ex.tx += tx;
            if (step.part == Http1Part::Data && ex.captured_body.size() < kMaxCapturedRequestBody) {
                ex.captured_body.append(step.data.substr(0, kMaxCapturedRequestBody - ex.captured_body.size()));
            }
        });
        rest.remove_prefix(step.consumed);
    }
    return rewritten ? std::string_view(out) : plaintext;
}

void request_pump(Connection& c) {
    name_thread("quib-h1-req");
    RequestSide side;
    std::string out;
    pump_plaintext(*c.client, c.client_read.get(), kH2ReadSlice, [&](const std::string& plaintext) {
        // The exchange is queued before its bytes go upstream, so that its
        // response always finds it.
        std::string_view upstream_bytes = read_request_bytes(c, side, plaintext, out);
        bool sent = c.upstream->send(upstream_bytes).has_value();
        out.clear();
        return sent;
    }, [&] {
        std::string().swap(out);
        c.client->shed_idle_buffers();
        c.upstream->shed_idle_buffers();
    });
    // A head the client never finished goes on as it came.
    if (c.metered() && side.reader.state == Http1State::Head && !side.reader.head_returned && !side.reader.held.empty()) {
        (void)c.upstream->send(side.reader.held);
    }
    c.client_gone = true;
    uint64_t one = 1;
    (void)::write(c.wake.get(), &one, sizeof one);
    c.upstream->close(SocketHalves::Write);
}

// --- response side --------------------------------------------------------------

struct OpenResponse {
    PendingExchange exchange;
    ResponseObserver observer;
    uint64_t rx = 0;
};

struct ResponseSide {
    Http1Reader reader = http1_reader(Http1Side::Response);
    std::optional<OpenResponse> open;
    uint64_t rx_before_head = 0;  // bytes of interim heads and of a head still coming
    bool switched = false;       // a 101 went by: the rest is another protocol
};

bool front_is_head_request(ExchangeQueue& q) {
    std::lock_guard lock(q.mutex);
    return !q.queue.empty() && q.queue.front().method == "HEAD";
}

// The oldest waiting exchange, or one made up for a response no request was
// seen for.
PendingExchange take_front(ExchangeQueue& q) {
    std::lock_guard lock(q.mutex);
    if (q.queue.empty()) {
        PendingExchange unpaired;
        unpaired.start_ms = now_ms();
        return unpaired;
    }
    PendingExchange ex = std::move(q.queue.front());
    q.queue.pop_front();
    return ex;
}

void open_response(Connection& c, ResponseSide& side) {
    side.open.emplace(OpenResponse{take_front(c.exchanges), ResponseObserver(c.metered(), c.provider), side.rx_before_head});
    side.rx_before_head = 0;
}

void finalize(Connection& c, ResponseSide& side) {
    if (!side.open) return;
    OpenResponse& r = *side.open;
    ExchangeOutcome outcome;
    outcome.conn_id = c.conn_id;
    outcome.provider = c.provider;
    outcome.host = c.host;
    outcome.start_ms = r.exchange.start_ms;
    outcome.bytes_tx = r.exchange.tx;
    outcome.bytes_rx = r.rx;
    outcome.request_body = std::move(r.exchange.captured_body);
    outcome.method = std::move(r.exchange.method);
    outcome.path = std::move(r.exchange.path);
    // Reading the body (a buffered one is decoded here) is the finaliser's.
    auto complete = [observer = std::move(r.observer)](ExchangeOutcome& o, std::optional<std::string>&) mutable {
        ObservedResponse observed = observer.finish();
        o.status = observed.status;
        o.response_chars = observed.metered_bytes;
        o.usage = std::move(observed.usage);
        if (o.provider) o.request_model = request_model(*o.provider, o.request_body, o.path);
    };
    side.open.reset();
    finish_exchange(c.state, FinishJob{.outcome = std::move(outcome), .complete = std::move(complete), .capture = {}});
}

// Watches response bytes already forwarded to the client. Metering never
// blocks: it runs on bytes in hand.
void read_response_bytes(Connection& c, ResponseSide& side, std::string_view plaintext) {
    while (!plaintext.empty()) {
        bool head_request = side.reader.state == Http1State::Head && front_is_head_request(c.exchanges);
        Http1Step step = http1_step(side.reader, plaintext, head_request);
        uint64_t rx = step.consumed;
        switch (step.part) {
            case Http1Part::Held:
                side.rx_before_head += rx;
                break;
            case Http1Part::Head:
                if (step.head.interim) {
                    side.rx_before_head += rx;
                    break;
                }
                open_response(c, side);
                side.open->rx += rx;
                side.open->observer.on_head(step.head);
                side.switched = step.head.status == 101;
                break;
            case Http1Part::Data:
                side.open->rx += rx;
                side.open->observer.on_data(step.data);
                break;
            case Http1Part::Framing:
                if (side.open) {
                    side.open->rx += rx;
                    side.open->observer.on_framing(rx);
                } else {
                    side.rx_before_head += rx;
                }
                break;
            case Http1Part::Unread:
                // A head past the search bound still makes a record; bytes
                // after a protocol switch belong to no exchange.
                if (!side.open && !side.switched) open_response(c, side);
                if (side.open) side.open->rx += rx;
                break;
        }
        if (step.message_end && side.open) finalize(c, side);
        plaintext.remove_prefix(step.consumed);
    }
}

enum class Wait { Upstream, Woken, Silent };

// Waits for upstream bytes or the request pump's end; Silent once the client
// has gone and the upstream stayed quiet for the limit. Poll errors count as
// readable: the read that follows reports them.
Wait wait_for_input(const Connection& c, bool watch_wake) {
    pollfd fds[2] = {{c.upstream_read.get(), POLLIN, 0}, {watch_wake ? c.wake.get() : -1, POLLIN, 0}};
    for (;;) {
        int timeout = c.client_gone ? static_cast<int>(kUpstreamReadLimitAfterClient.count()) : -1;
        int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Wait::Silent;
        if (ready > 0 && fds[1].revents != 0 && fds[0].revents == 0) return Wait::Woken;
        return Wait::Upstream;
    }
}

void response_pump(Connection& c) {
    ResponseSide side;
    auto relay = [&](std::string_view plaintext) {
        if (plaintext.empty()) return true;
        bool sent = c.client->send(plaintext).has_value();
        read_response_bytes(c, side, plaintext);
        return sent;
    };
    PumpBuffers buffers;
    bool going = c.upstream->ingest({}, buffers.plaintext) && relay(buffers.plaintext);
    bool watch_wake = true;
    while (going) {
        Wait waited = wait_for_input(c, watch_wake);
        if (waited == Wait::Silent) break;
        if (waited == Wait::Woken) {
            // The client has ended its side; from now on the silence limit runs.
            watch_wake = false;
            continue;
        }
        auto got = read_plaintext(*c.upstream, c.upstream_read.get(), kH2ReadSlice, buffers);
        if (!got || *got == 0) break;
        going = relay(buffers.plaintext);
        // A read short of the slice emptied the socket: the buffers go back
        // before the next wait.
        if (*got < kH2ReadSlice) shed_idle_buffers(buffers, *c.client, *c.upstream);
    }
    // A response cut short, or read until close, is recorded with what came.
    if (!side.open && side.rx_before_head > 0) open_response(c, side);
    finalize(c, side);
    // The client learns of a truncated upstream the way the upstream told it:
    // close_notify only when the upstream sent one (a reset after it still
    // ends the stream cleanly).
    c.client->close(SocketHalves::Both, c.upstream->peer_closed_cleanly());
    ::shutdown(c.upstream_read.get(), SHUT_RDWR);
}

}  // namespace

ConnStatus relay_http1(uint64_t conn_id, std::optional<Provider> provider, const std::string& host, TlsConn client,
                       TlsConn upstream, const ProxyState& state) {
    auto legs = adopt_relay_legs(std::move(client), std::move(upstream));
    if (!legs) return std::unexpected(legs.error());

    Connection c{
        .conn_id = conn_id,
        .provider = provider,
        .host = host,
        .state = state,
        .client = std::move(legs->client),
        .upstream = std::move(legs->upstream),
        .client_read = std::move(legs->client_read),
        .upstream_read = std::move(legs->upstream_read),
        .wake = std::move(legs->wake),
        .exchanges = {},
    };
    std::thread requests;
    try {
        requests = std::thread(request_pump, std::ref(c));
    } catch (const std::system_error&) {
        return std::unexpected(conn_error("failed to spawn thread"));
    }
    response_pump(c);
    // The response pump has shut the client's socket down: the request pump
    // sees its end.
    ::shutdown(c.client_read.get(), SHUT_RDWR);
    requests.join();
    return {};
}

}  // namespace quib
