#include "http2/relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "exchange/cowork_emit.h"
#include "exchange/dump.h"
#include "exchange/finaliser.h"
#include "http2/request_map.h"
#include "http2/stream_observer.h"
#include "relay/pump.h"
#include "tls/tls_duplex.h"
#include "quib/clock.h"
#include "quib/log.h"

// How the relay works
//
// The connection thread takes both TLS connections over (relay/pump.h) and
// starts two pumps:
//   - the request pump reads the client, records each stream's request in
//     the RequestMap and then forwards the plaintext upstream;
//   - the response pump ("t2") reads the upstream, forwards the plaintext to
//     the client first, and then observes it: usage per stream, and each
//     stream handed to the finaliser queue once, at its end, at a reset, or
//     at connection close.
// The response pump owns all response state. It waits on the upstream socket
// and on a wake-up descriptor, through which the request pump passes on the
// streams the client resets and the client's departure. After the client has
// gone the upstream gets kUpstreamReadLimitAfterClient of silence at most.
//
// Ends: the request pump ends at the client's end of stream, a read or TLS
// error, or a failed send upstream; it then half-closes the upstream. The
// response pump ends at the upstream's end of stream or close_notify, a read
// or TLS error, or the silence limit; it hands out what is open, closes the
// client and shuts the upstream socket down, which also ends a request pump
// still blocked on either socket. Every descriptor belongs to the connection
// thread and is closed after both pumps have been joined.

namespace quib {
namespace {

struct Connection {
    StreamContext context;
    const ProxyState& state;
    RelayLegs legs;
    RequestMap requests;
    std::atomic<bool> client_gone{false};
    // Set before the response pump closes the client: a request pump error
    // after that is of the relay's own making, not the client's.
    std::atomic<bool> client_cut{false};
    // How each pump ended; read once both have.
    Status request_end;
    PumpExit response_end;
};

// "conn {id} ", which the connection's debug lines begin with after their prefix.
std::string conn_text(const Connection& c) { return "conn " + std::to_string(c.context.conn_id) + " "; }

void drain_wake(const Connection& c) {
    uint64_t count = 0;
    (void)::read(c.legs.wake.get(), &count, sizeof count);
}

void request_pump(Connection& c) {
    name_thread("quib-h2-req");
    TlsDuplex& client = *c.legs.client;
    TlsDuplex& upstream = *c.legs.upstream;
    Http2RequestObserver observer(c.requests);
    auto pumped = pump_plaintext(client, c.legs.client_read.get(), kReadSlice, Direction::ToUpstream, [&](const std::string& plaintext) {
        std::vector<uint32_t> resets = observer.observe(plaintext, now_ms());
        if (!upstream.send(plaintext)) return false;
        if (!resets.empty()) {
            for (uint32_t id : resets) (void)c.requests.queue_client_reset(id);
            wake_response_pump(c.legs);
        }
        return true;
    }, [&] {
        client.shed_idle_buffers();
        upstream.shed_idle_buffers();
    });
    if (!pumped && !c.client_cut) c.request_end = std::unexpected(std::move(pumped.error()));
    c.client_gone = true;
    wake_response_pump(c.legs);
    upstream.close(SocketHalves::Write);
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

void finalize_stream(const Connection& c, FinishedStream& finished) {
    debug_log([&] {
        return conn_prefix(c.context.conn_id, finished.stream_id) + conn_text(c) + "resp stream " +
               std::to_string(finished.stream_id) + " " + std::string(end_text(finished.end));
    });
    finish_exchange(c.state, FinishJob{.outcome = std::move(finished.outcome),
                                       .complete = std::move(finished.complete),
                                       .capture = std::move(finished.capture),
                                       .work_bytes = finished.work_bytes});
}

void act(const Connection& c, std::vector<StreamEvent> events) {
    for (StreamEvent& event : events) {
        if (auto* spend = std::get_if<CoworkSpend>(&event)) {
            CoworkTunnel tunnel{c.context.conn_id, c.context.provider, c.context.host};
            emit_cowork_exchange(c.state, tunnel, spend->delta, spend->method, spend->path);
        } else {
            finalize_stream(c, std::get<FinishedStream>(event));
        }
    }
}

std::string exit_text(const PumpExit& exit) {
    switch (exit.end) {
        case PumpEnd::UpstreamEof: return "upstream EOF (read 0)";
        case PumpEnd::UpstreamCloseNotify: return "upstream close_notify";
        case PumpEnd::ReadError: return "upstream read err (" + exit.error.text + ")";
        case PumpEnd::TlsError: return "tls_ingest err (" + exit.error.text + ")";
        case PumpEnd::Silent: return "upstream read err (" + os_error_text(EAGAIN) + ")";
        case PumpEnd::Stopped: return "stopped";
        case PumpEnd::Parked: return "parked";
    }
    return "";
}

void response_pump(Connection& c) {
    name_thread("quib-h2-t2");
    Http2ResponseObserver observer(c.context, c.requests);
    TlsDuplex& client = *c.legs.client;
    bool client_open = true;
    ResponsePumpHooks hooks{
        .on_plaintext = [&](std::string_view plaintext) {
            // Forward first; a client that has gone does not stop the metering.
            if (client_open && !client.send(plaintext)) client_open = false;
            act(c, observer.observe(plaintext));
            return true;
        },
        .on_woken = [&] {
            drain_wake(c);
            act(c, observer.client_reset(c.requests.take_client_resets()));
            return true;
        },
        .park = {},
    };
    c.response_end = pump_responses(c.legs, c.client_gone, hooks);
    debug_log([&] { return conn_prefix(c.context.conn_id) + conn_text(c) + "t2 exit: " + exit_text(c.response_end); });
    act(c, observer.client_reset(c.requests.take_client_resets()));
    act(c, observer.connection_closed());
    c.client_cut = true;
    client.close(SocketHalves::Both);
    // Nothing more can be relayed: a request pump blocked on a send upstream
    // must not wait for a peer that no longer reads.
    ::shutdown(c.legs.upstream_read.get(), SHUT_RDWR);
}

// Ends the pumps' blocking calls on both sockets.
void cut_sockets(const Connection& c) {
    ::shutdown(c.legs.client_read.get(), SHUT_RDWR);
    ::shutdown(c.legs.upstream_read.get(), SHUT_RDWR);
}

}  // namespace

Status relay_http2(uint64_t conn_id, std::optional<Provider> provider, const std::string& host, TlsConn client,
                   TlsConn upstream, const ProxyState& state) {
    uint64_t connection_start_ms = now_ms();
    auto legs = adopt_relay_legs(std::move(client), std::move(upstream));
    if (!legs) return std::unexpected(legs.error());

    Connection c{
        .context = StreamContext{conn_id, provider, host, connection_start_ms, is_dump_host(host)},
        .state = state,
        .legs = std::move(*legs),
        .requests = {},
        .client_cut = false,
        .request_end = {},
        .response_end = {},
    };

    std::thread requests, responses;
    try {
        requests = std::thread(request_pump, std::ref(c));
    } catch (const std::system_error&) {
        return std::unexpected(Error("failed to spawn thread"));
    }
    try {
        responses = std::thread(response_pump, std::ref(c));
    } catch (const std::system_error&) {
        cut_sockets(c);
        requests.join();
        return std::unexpected(Error("failed to spawn thread"));
    }
    requests.join();
    responses.join();
    return relay_outcome(c.request_end, c.response_end);
}

}  // namespace quib
