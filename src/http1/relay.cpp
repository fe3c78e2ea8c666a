#include "http1/relay.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "exchange/finalize.h"
#include "http1/chunked.h"
#include "http1/head.h"
#include "http1/response_observer.h"
#include "quib/clock.h"
#include "quib/env.h"
#include "quib/usage_extract.h"
#include "tls/tls_splice.h"

// How the relay works
//
// Each side is an `Inbound`: its TLS connection plus the bytes read from it
// that no message has claimed yet. A head is cut from the front of those
// bytes; a body takes exactly the bytes its framing (Content-Length, chunk
// framing, end of stream) gives it; whatever follows stays for the next
// message. So pipelined requests, and heads and bodies that share a read,
// are never forwarded as part of the wrong message.
//
// One exchange: request head → request body → response heads (interim 1xx
// heads are relayed and skipped) → response body → finaliser → keep-alive
// decision. While the request body is still coming, the relay also watches
// the upstream, so an interim "100 Continue" reaches a client that waits for
// it, and an early final response ends the body phase. A response to HEAD,
// a 204 and a 304 end at their head. A 101 and a head beyond the search
// limit turn the connection into a blind tunnel over the decrypted streams.

namespace quib {
namespace {

struct Inbound {
    TlsConn& conn;
    std::string pending;
    // The peer has ended its stream: no more bytes beyond `pending`.
    bool ended = false;
    // The stream ended with a read error.
    bool failed = false;
};

enum class HeadStatus { Found, Oversize, Truncated, Ended };

struct Head {
    HeadStatus status = HeadStatus::Ended;
    std::string bytes;
};

// Appends one read of up to `size` bytes to `in.pending`; false at end of
// stream or on a read error (both leave `in.ended` set).
bool read_more(Inbound& in, size_t size) {
    size_t old = in.pending.size();
    in.pending.resize(old + size);
    auto got = tls_read(in.conn, in.pending.data() + old, size);
    in.pending.resize(old + (got ? *got : 0));
    if (got && *got > 0) return true;
    in.ended = true;
    in.failed = !got;
    return false;
}

// Cuts the next head from the front of `in.pending`, reading as needed.
// Ended: no byte came, or a read failed. Truncated: the stream ended inside
// the head, which is then all that came. Oversize: more than the search
// limit without an empty line; the bytes are everything read.
Head read_head(Inbound& in) {
    size_t searched = 0;
    for (;;) {
        if (auto end = find_head_end(in.pending, searched)) {
            Head head{HeadStatus::Found, in.pending.substr(0, *end)};
            in.pending.erase(0, *end);
            return head;
        }
        if (in.pending.size() > kMaxHeadSearch) return Head{HeadStatus::Oversize, std::exchange(in.pending, {})};
        searched = in.pending.size() >= 3 ? in.pending.size() - 3 : 0;
        if (in.ended || !read_more(in, kHeadReadSize)) {
            if (in.pending.empty() || in.failed) return Head{HeadStatus::Ended, {}};
            return Head{HeadStatus::Truncated, std::exchange(in.pending, {})};
        }
    }
}

bool is_interim(std::optional<uint16_t> status) { return status && *status >= 100 && *status < 200 && *status != 101; }

enum class Framing { None, Length, Chunked, UntilClose };

// Consumes the part of `bytes` that belongs to a body being framed;
// returns its length. `remaining` counts down a Content-Length.
struct BodyFramer {
    Framing framing = Framing::None;
    uint64_t remaining = 0;
    ChunkedBody chunks;
    bool complete = false;

    size_t take(std::string_view bytes, std::string* capture, size_t capture_limit) {
        switch (framing) {
            case Framing::None:
                complete = true;
                return 0;
            case Framing::Length: {
                size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, bytes.size()));
                if (capture != nullptr && capture->size() < capture_limit) {
                    capture->append(bytes.substr(0, std::min(n, capture_limit - capture->size())));
                }
                remaining -= n;
                complete = remaining == 0;
                return n;
            }
            case Framing::Chunked: {
                ChunkedStep step = chunked_feed(chunks, bytes, capture, capture_limit);
                complete = step.done;
                return step.consumed;
            }
            case Framing::UntilClose:
                return bytes.size();
        }
        return 0;
    }
};

BodyFramer request_framer(std::string_view head_text) {
    BodyFramer f;
    if (auto length = content_length(head_text)) {
        f.framing = *length > 0 ? Framing::Length : Framing::None;
        f.remaining = *length;
    } else if (is_chunked(head_text)) {
        f.framing = Framing::Chunked;
    }
    f.complete = f.framing == Framing::None;
    return f;
}

BodyFramer response_framer(std::string_view head_text, std::optional<uint16_t> status, bool head_request) {
    BodyFramer f;
    bool bodiless = head_request || status == 204 || status == 304;
    if (bodiless) {
        f.framing = Framing::None;
    } else if (auto length = content_length(head_text)) {
        f.framing = *length > 0 ? Framing::Length : Framing::None;
        f.remaining = *length;
    } else if (is_chunked(head_text)) {
        f.framing = Framing::Chunked;
    } else {
        f.framing = Framing::UntilClose;
    }
    f.complete = f.framing == Framing::None;
    return f;
}

struct Connection {
    uint64_t conn_id;
    std::optional<Provider> provider;
    const std::string& host;
    const ProxyState& state;
    Inbound client;
    Inbound upstream;
    // Body reads of either side, allocated once per connection when first needed.
    std::string body_buffer;
    bool metered() const { return provider.has_value(); }
    char* read_buffer() {
        if (body_buffer.empty()) body_buffer.resize(kBodyReadSize);
        return body_buffer.data();
    }
};

struct Exchange {
    uint64_t start_ms = 0;
    RequestLine request;
    std::string captured_body;
    std::optional<std::string> request_model;
    uint64_t tx = 0;
    uint64_t rx = 0;
};

enum class After { NextExchange, End };

void finalize(Connection& c, Exchange& ex, ResponseObserver& observer) {
    ObservedResponse observed = observer.finish();
    ExchangeOutcome outcome;
    outcome.conn_id = c.conn_id;
    outcome.provider = c.provider;
    outcome.host = c.host;
    outcome.start_ms = ex.start_ms;
    outcome.status = observed.status;
    outcome.bytes_tx = ex.tx;
    outcome.bytes_rx = ex.rx;
    outcome.response_chars = observed.metered_bytes;
    outcome.usage = std::move(observed.usage);
    outcome.request_model = std::move(ex.request_model);
    outcome.request_body = std::move(ex.captured_body);
    outcome.method = std::move(ex.request.method);
    outcome.path = std::move(ex.request.path);
    finalize_exchange(c.state, std::move(outcome));
}

// Relays interim heads (1xx other than 101) found complete at the front of
// the upstream's pending bytes to the client.
ConnStatus relay_pending_interim_heads(Connection& c, Exchange& ex) {
    for (;;) {
        auto end = find_head_end(c.upstream.pending);
        if (!end || !is_interim(response_status(std::string_view(c.upstream.pending).substr(0, *end)))) return {};
        if (auto sent = tls_write_all(c.client.conn, std::string_view(c.upstream.pending).substr(0, *end)); !sent) return sent;
        ex.rx += *end;
        c.upstream.pending.erase(0, *end);
    }
}

enum class Readable { Client, Upstream };

// Waits until the client or the upstream has bytes to read.
ConnResult<Readable> wait_readable(Connection& c) {
    if (!c.upstream.ended && tls_has_buffered(c.upstream.conn)) return Readable::Upstream;
    if (tls_has_buffered(c.client.conn)) return Readable::Client;
    pollfd fds[2] = {{c.client.conn.fd.get(), POLLIN, 0}, {c.upstream.ended ? -1 : c.upstream.conn.fd.get(), POLLIN, 0}};
    for (;;) {
        int ready = ::poll(fds, 2, -1);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return std::unexpected(os_error(errno));
    }
    if (fds[1].revents != 0) return Readable::Upstream;
    return Readable::Client;
}

enum class BodyPhase { Complete, ClientEnded, UpstreamSpoke };

// Relays the rest of the request body. Stops early when the upstream sends
// a final head (or ends) before the body is complete.
ConnResult<BodyPhase> relay_request_body(Connection& c, Exchange& ex, BodyFramer& framer) {
    while (!framer.complete) {
        char* buf = c.read_buffer();
        if (c.client.ended) return BodyPhase::ClientEnded;
        auto ready = wait_readable(c);
        if (!ready) return std::unexpected(ready.error());
        if (*ready == Readable::Upstream) {
            auto got = tls_read_once(c.upstream.conn, buf, kBodyReadSize);
            if (!got || (*got && **got == 0)) {
                c.upstream.ended = true;
                return BodyPhase::UpstreamSpoke;
            }
            if (!*got) continue;
            c.upstream.pending.append(buf, **got);
            if (auto sent = relay_pending_interim_heads(c, ex); !sent) return std::unexpected(sent.error());
            if (find_head_end(c.upstream.pending) || c.upstream.pending.size() > kMaxHeadSearch) return BodyPhase::UpstreamSpoke;
            continue;
        }
        auto got = tls_read_once(c.client.conn, buf, kBodyReadSize);
        if (!got) return std::unexpected(got.error());
        if (!*got) continue;
        if (**got == 0) {
            c.client.ended = true;
            return BodyPhase::ClientEnded;
        }
        std::string_view bytes(buf, **got);
        size_t body = framer.take(bytes, &ex.captured_body, kMaxCapturedRequestBody);
        if (auto sent = tls_write_all(c.upstream.conn, bytes.substr(0, body)); !sent) return std::unexpected(sent.error());
        ex.tx += body;
        c.client.pending.append(bytes.substr(body));
    }
    return BodyPhase::Complete;
}

// The upstream ended or failed before its body was complete: what came was relayed.
struct ResponseBody {
    bool complete = true;
};

// Writes response bytes to the client, then lets the observer see them: a
// streamed response reaches the client read by read, never held back by
// metering. Bytes the client did not take are still observed (the provider
// produced them) but not counted as relayed.
ConnStatus forward_response(Connection& c, Exchange& ex, ResponseObserver& observer, std::string_view bytes) {
    ConnStatus sent = tls_write_all(c.client.conn, bytes);
    if (sent) ex.rx += bytes.size();
    observer.feed(bytes);
    return sent;
}

// Relays the final response head and its body. The head and the body bytes
// that came with it go to the client in one write.
ConnResult<ResponseBody> relay_response(Connection& c, Exchange& ex, std::string_view head, BodyFramer& framer,
                                        ResponseObserver& observer) {
    auto forward = [&](std::string_view bytes) { return forward_response(c, ex, observer, bytes); };
    size_t leftover = framer.complete ? 0 : framer.take(c.upstream.pending, nullptr, 0);
    std::string first;
    first.reserve(head.size() + leftover);
    first.append(head).append(c.upstream.pending, 0, leftover);
    c.upstream.pending.erase(0, leftover);
    if (auto sent = forward(first); !sent) return std::unexpected(sent.error());
    while (!framer.complete) {
        if (c.upstream.ended) return ResponseBody{framer.framing == Framing::UntilClose};
        char* buf = c.read_buffer();
        auto got = tls_read(c.upstream.conn, buf, kBodyReadSize);
        if (!got || *got == 0) {
            c.upstream.ended = true;
            continue;
        }
        std::string_view bytes(buf, *got);
        size_t body = framer.take(bytes, nullptr, 0);
        if (auto sent = forward(bytes.substr(0, body)); !sent) return std::unexpected(sent.error());
        c.upstream.pending.append(bytes.substr(body));
    }
    return ResponseBody{};
}

// Copies both decrypted streams blind until both end, starting with the
// bytes each side has sent that no message claimed.
void tunnel(Connection& c) {
    splice_tls_both_ways(c.client.conn, c.upstream.conn, std::exchange(c.client.pending, {}),
                         std::exchange(c.upstream.pending, {}));
}

ConnResult<After> relay_exchange(Connection& c) {
    Head request_head = read_head(c.client);
    switch (request_head.status) {
        case HeadStatus::Ended:
            return After::End;
        case HeadStatus::Oversize:
            c.client.pending = std::move(request_head.bytes);
            tunnel(c);
            return After::End;
        case HeadStatus::Found:
        case HeadStatus::Truncated:
            break;
    }

    Exchange ex;
    ex.start_ms = now_ms();
    std::string request_text = utf8_lossy(request_head.bytes);
    ex.request = parse_request_line(request_text);
    BodyFramer request_body = request_framer(request_text);

    // Head and the body bytes that came with it go in one write.
    std::string outgoing = prepare_request_head(request_head.bytes, c.metered());
    size_t leftover = request_body.take(c.client.pending, &ex.captured_body, kMaxCapturedRequestBody);
    outgoing.append(c.client.pending, 0, leftover);
    c.client.pending.erase(0, leftover);
    if (auto sent = tls_write_all(c.upstream.conn, outgoing); !sent) return std::unexpected(sent.error());
    ex.tx = outgoing.size();

    auto phase = relay_request_body(c, ex, request_body);
    if (!phase) return std::unexpected(phase.error());
    // A final response that came before the body was complete leaves the
    // client mid-body: the connection cannot carry another exchange.
    bool abandoned_body = *phase == BodyPhase::UpstreamSpoke;
    if (c.provider) ex.request_model = request_model(*c.provider, ex.captured_body, ex.request.path);

    ResponseObserver observer(c.metered(), c.provider);
    Head response_head;
    for (;;) {
        response_head = read_head(c.upstream);
        if (response_head.status != HeadStatus::Found || !is_interim(response_status(response_head.bytes))) break;
        if (auto sent = tls_write_all(c.client.conn, response_head.bytes); !sent) return std::unexpected(sent.error());
        ex.rx += response_head.bytes.size();
    }
    switch (response_head.status) {
        case HeadStatus::Ended:
            if (ex.rx > 0) finalize(c, ex, observer);
            return After::End;
        case HeadStatus::Oversize: {
            ConnStatus sent = forward_response(c, ex, observer, response_head.bytes);
            finalize(c, ex, observer);
            if (!sent) return std::unexpected(sent.error());
            tunnel(c);
            return After::End;
        }
        case HeadStatus::Found:
        case HeadStatus::Truncated:
            break;
    }

    std::optional<uint16_t> status = response_status(response_head.bytes);
    if (status == 101 && response_head.status == HeadStatus::Found) {
        ConnStatus sent = forward_response(c, ex, observer, response_head.bytes);
        finalize(c, ex, observer);
        if (!sent) return std::unexpected(sent.error());
        tunnel(c);
        return After::End;
    }

    std::string response_text = utf8_lossy(response_head.bytes);
    BodyFramer response_body = response_framer(response_text, status, ex.request.method == "HEAD");
    auto body = relay_response(c, ex, response_head.bytes, response_body, observer);
    // A client that leaves mid-response (agents drop a stream once they have
    // the tool call) still gets its exchange recorded with the usage read so
    // far; the connection then ends, which closes the upstream at once so
    // the provider stops generating the rest.
    finalize(c, ex, observer);
    if (!body) return std::unexpected(body.error());

    bool keep_alive = body->complete && !abandoned_body && response_body.framing != Framing::UntilClose &&
                      response_head.status == HeadStatus::Found && !connection_close(request_text) &&
                      !connection_close(response_text);
    return keep_alive ? After::NextExchange : After::End;
}

}  // namespace

ConnStatus relay_http1(uint64_t conn_id, std::optional<Provider> provider, const std::string& host, TlsConn client,
                       TlsConn upstream, const ProxyState& state) {
    Connection c{conn_id, provider, host, state, Inbound{client, {}}, Inbound{upstream, {}}, {}};
    ConnStatus result;
    for (;;) {
        auto next = relay_exchange(c);
        if (!next) {
            result = std::unexpected(next.error());
            break;
        }
        if (*next == After::End) break;
    }
    // The client learns of a truncated upstream the way the upstream told it:
    // no close_notify after an unclean upstream end.
    tls_close(client, !upstream.unclean_end);
    tls_close(upstream, true);
    return result;
}

}  // namespace quib
