#include "http2/relay.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include "claude/cowork_hooks.h"
#include "exchange/dump.h"
#include "exchange/finaliser.h"
#include "http2/request_map.h"
#include "http2/stream_observer.h"
#include "tls/tls_duplex.h"
#include "quib/clock.h"
#include "quib/log.h"

// How the relay works
//
// The connection thread hands both TLS connections to TlsDuplex objects and
// starts two pumps:
//   - the request pump reads the client, records each stream's request in
//     the RequestMap and then forwards the plaintext upstream;
//   - the response pump ("t2") reads the upstream, forwards the plaintext to
//     the client first, and then observes it: usage per stream, and each
//     stream finalised once, at its end, at a reset, or at connection close.
// The response pump owns all response state. It waits on the upstream socket
// and on a wake-up descriptor, through which the request pump passes on the
// streams the client resets and the client's departure. After the client has
// gone the upstream gets kUpstreamReadLimitAfterClient of silence at most.
//
// Ends: the request pump ends at the client's end of stream, a read or TLS
// error, or a failed send upstream; it then half-closes the upstream. The
// response pump ends at the upstream's end of stream, a read or TLS error,
// or the silence limit; it finalises what is open, closes the client and
// shuts the upstream socket down, which also ends a request pump still
// blocked on either socket. Every descriptor belongs to the connection
// thread and is closed after both pumps have been joined.

namespace quib {
namespace {

struct Connection {
    StreamContext context;
    const ProxyState& state;
    std::unique_ptr<TlsDuplex> client;    // writes through the client socket
    std::unique_ptr<TlsDuplex> upstream;  // writes through the upstream socket
    UniqueFd client_read;                 // request pump's handle
    UniqueFd upstream_read;               // response pump's handle
    UniqueFd wake;                        // eventfd: request pump → response pump
    RequestMap requests;
    std::atomic<bool> client_gone{false};
};

std::string conn_prefix(const Connection& c) { return "conn " + std::to_string(c.context.conn_id) + " "; }

void wake_response_pump(const Connection& c) {
    uint64_t one = 1;
    (void)::write(c.wake.get(), &one, sizeof one);
}

void drain_wake(const Connection& c) {
    uint64_t count = 0;
    (void)::read(c.wake.get(), &count, sizeof count);
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void request_pump(Connection& c) {
    name_thread("quib-h2-req");
    Http2RequestObserver observer(c.requests);
    pump_plaintext(*c.client, c.client_read.get(), kH2ReadSlice, [&](const std::string& plaintext) {
        std::vector<uint32_t> resets = observer.observe(plaintext, now_ms());
        if (!c.upstream->send(plaintext)) return false;
        if (!resets.empty()) {
            for (uint32_t id : resets) (void)c.requests.queue_client_reset(id);
            wake_response_pump(c);
        }
        return true;
    }, [&] {
        c.client->shed_idle_buffers();
        c.upstream->shed_idle_buffers();
    });
    c.client_gone = true;
    wake_response_pump(c);
    c.upstream->close(SocketHalves::Write);
}

std::string_view end_text(StreamEnd end) {
    switch (end) {
        case StreamEnd::EndStreamOnData: return "END_STREAM on DATA";
        case StreamEnd::EndStreamOnHeaders: return "END_STREAM on HEADERS";
        case StreamEnd::ResetByClient: return "finalized on RST_STREAM from client";
        case StreamEnd::ResetByUpstream: return "finalized on RST_STREAM from upstream";
        case StreamEnd::ConnectionClose: return "finalized on connection close (no END_STREAM)";
    }
    return "";
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

void emit_spend(const Connection& c, const Delta& delta, std::optional<std::string_view> method,
                std::optional<std::string_view> path) {
    CoworkTunnel tunnel{c.context.conn_id, c.context.provider, c.context.host};
    emit_cowork_exchange(c.state, tunnel, delta, method, path);
}

void finalize_stream(const Connection& c, FinishedStream& finished) {
    if (debug_enabled()) {
        debug_log(conn_prefix(c) + "resp stream " + std::to_string(finished.stream_id) + " " +
                  std::string(end_text(finished.end)));
    }
    finish_exchange(c.state, FinishJob{.outcome = std::move(finished.outcome),
                                       .complete = {},
                                       .capture = std::move(finished.capture)});
}

void act(const Connection& c, std::vector<StreamEvent> events) {
    for (StreamEvent& event : events) {
        if (auto* spend = std::get_if<CoworkSpend>(&event)) {
            emit_spend(c, spend->delta, view(spend->method), view(spend->path));
        } else {
            finalize_stream(c, std::get<FinishedStream>(event));
        }
    }
}

enum class Wait { Upstream, Woken, Silent };

// Waits for upstream bytes or a wake-up; Silent once the client has gone and
// the upstream stayed quiet for the limit. Poll errors count as readable:
// the read that follows reports them.
Wait wait_for_input(const Connection& c) {
    pollfd fds[2] = {{c.upstream_read.get(), POLLIN, 0}, {c.wake.get(), POLLIN, 0}};
    for (;;) {
        int timeout = c.client_gone ? static_cast<int>(kUpstreamReadLimitAfterClient.count()) : -1;
        int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return Wait::Silent;
        if (ready > 0 && fds[1].revents != 0) return Wait::Woken;
        return Wait::Upstream;
    }
}

void response_pump(Connection& c) {
    name_thread("quib-h2-t2");
    Http2ResponseObserver observer(c.context, c.requests);
    bool client_open = true;
    auto relay = [&](std::string_view plaintext) {
        if (plaintext.empty()) return;
        // Forward first; a client that has gone does not stop the metering.
        if (client_open && !c.client->send(plaintext)) client_open = false;
        act(c, observer.observe(plaintext));
    };

    std::string exit;
    PumpBuffers buffers;
    if (auto first = c.upstream->ingest({}, buffers.plaintext); !first) {
        exit = "first tls_ingest err (" + first.error() + ")";
    } else {
        relay(buffers.plaintext);
        while (exit.empty()) {
            Wait waited = wait_for_input(c);
            if (waited == Wait::Woken) {
                drain_wake(c);
                act(c, observer.client_reset(c.requests.take_client_resets()));
                continue;
            }
            if (waited == Wait::Silent) {
                exit = "upstream read err (" + os_error_text(EAGAIN) + ")";
                break;
            }
            buffers.take(kH2ReadSlice);
            auto got = read_some(c.upstream_read.get(), buffers.ciphertext.data(), kH2ReadSlice);
            buffers.plaintext.clear();
            if (!got) {
                exit = "upstream read err (" + got.error().text + ")";
            } else if (*got == 0) {
                exit = "upstream EOF (read 0)";
            } else if (auto fed = c.upstream->ingest(std::string_view(buffers.ciphertext.data(), *got), buffers.plaintext);
                       !fed) {
                exit = "tls_ingest err (" + fed.error() + ")";
            } else {
                relay(buffers.plaintext);
                // A read short of the slice emptied the socket: the buffers
                // go back before the next wait.
                if (*got < kH2ReadSlice) shed_idle_buffers(buffers, *c.client, *c.upstream);
            }
        }
    }
    debug_log(conn_prefix(c) + "t2 exit: " + exit);
    act(c, observer.client_reset(c.requests.take_client_resets()));
    act(c, observer.connection_closed());
    c.client->close(SocketHalves::Both);
    // Nothing more can be relayed: a request pump blocked on a send upstream
    // must not wait for a peer that no longer reads.
    ::shutdown(c.upstream_read.get(), SHUT_RDWR);
}

// Ends the pumps' blocking calls on both sockets.
void cut_sockets(const Connection& c) {
    ::shutdown(c.client_read.get(), SHUT_RDWR);
    ::shutdown(c.upstream_read.get(), SHUT_RDWR);
}

}  // namespace

ConnStatus relay_http2(uint64_t conn_id, std::optional<Provider> provider, const std::string& host, TlsConn client,
                       TlsConn upstream, const ProxyState& state) {
    uint64_t connection_start_ms = now_ms();
    auto legs = adopt_relay_legs(std::move(client), std::move(upstream));
    if (!legs) return std::unexpected(legs.error());

    Connection c{
        .context = StreamContext{conn_id, provider, host, connection_start_ms, is_dump_host(host)},
        .state = state,
        .client = std::move(legs->client),
        .upstream = std::move(legs->upstream),
        .client_read = std::move(legs->client_read),
        .upstream_read = std::move(legs->upstream_read),
        .wake = std::move(legs->wake),
        .requests = {},
    };

    std::thread requests, responses;
    try {
        requests = std::thread(request_pump, std::ref(c));
    } catch (const std::system_error&) {
        return std::unexpected(conn_error("failed to spawn thread"));
    }
    try {
        responses = std::thread(response_pump, std::ref(c));
    } catch (const std::system_error&) {
        cut_sockets(c);
        requests.join();
        return std::unexpected(conn_error("failed to spawn thread"));
    }
    requests.join();
    responses.join();
    return {};
}

}  // namespace quib
