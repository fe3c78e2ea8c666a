#include "http2/relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <utility>

#include "base/worker_pool.h"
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
// The connection thread takes both TLS connections over (relay/pump.h),
// starts the request pump on a connection worker and becomes the response
// pump:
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
// A pump that waits kParkAfter for its peer parks (base/parking.h) and runs
// again on a worker when its descriptors turn readable; what it keeps
// between reads (its observer) lives in the shared connection object.
//
// Ends: the request pump ends at the client's end of stream, a read or TLS
// error, or a failed send upstream; it then half-closes the upstream. The
// response pump ends at the upstream's end of stream or close_notify, a read
// or TLS error, or the silence limit; it hands out what is open, closes the
// client and shuts both sockets down, which also ends a request pump still
// blocked or parked on either. The pump that ends last settles the outcome,
// which is reported once the connection object, with its TLS connections and
// descriptors, has gone.

namespace quib {
namespace {

struct Connection {
    Connection(StreamContext context_in, const ProxyState& state_in, RelayLegs legs_in, RelayEnd on_end_in)
        : end(std::move(on_end_in)),
          context(std::move(context_in)),
          state(state_in),
          legs(std::move(legs_in)),
          request_observer(requests),
          response_observer(context, requests) {}

    // The connection's end is reported as the object goes, after all below.
    EndReport end;
    StreamContext context;
    const ProxyState& state;
    RelayLegs legs;
    RequestMap requests;
    std::atomic<bool> client_gone{false};
    // Set before the response pump closes the client: a request pump error
    // after that is of the relay's own making, not the client's.
    std::atomic<bool> client_cut{false};
    // Each pump's reading of its direction, kept here while it is parked.
    Http2RequestObserver request_observer;
    Http2ResponseObserver response_observer;
    // Whether the client still takes bytes (response pump only).
    bool client_open = true;
    // How each pump ended; read once both have.
    Status request_end;
    PumpExit response_end;
    // Pumps that have not ended: the last to end settles the outcome.
    std::atomic<int> running{2};
};

using ConnectionPtr = std::shared_ptr<Connection>;

void pump_ended(const ConnectionPtr& c) {
    if (c->running.fetch_sub(1, std::memory_order_acq_rel) == 1) c->end.outcome = relay_outcome(c->request_end, c->response_end);
}

// "conn {id} ", which the connection's debug lines begin with after their prefix.
std::string conn_text(const Connection& c) { return "conn " + std::to_string(c.context.connection.conn_id) + " "; }

void drain_wake(const Connection& c) {
    uint64_t count = 0;
    (void)::read(c.legs.wake.get(), &count, sizeof count);
}

// Reads only what never changes: the pump's resume may already run.
void log_parked(const Connection& c, const char* pump) {
    debug_log([&] { return conn_prefix(c.context.connection.conn_id) + conn_text(c) + pump + " pump parked"; });
}

// Runs the request pump until the client's end or until it parks; a resumed
// pump starts here again. Once the pump has parked its resume may already run
// elsewhere: nothing but the connection's id is read after that.
void run_requests(const ConnectionPtr& cp) {
    name_thread("quib-h2-req");
    Connection& c = *cp;
    TlsDuplex& client = *c.legs.client;
    TlsDuplex& upstream = *c.legs.upstream;
    auto pumped = pump_plaintext(client, c.legs.client_socket, kReadSlice, Direction::ToUpstream, [&](const std::string& plaintext) {
        std::vector<uint32_t> resets = c.request_observer.observe(plaintext, now_ms());
        if (!upstream.send(plaintext)) return false;
        if (!resets.empty()) {
            for (uint32_t id : resets) (void)c.requests.queue_client_reset(id);
            wake_response_pump(c.legs);
        }
        return true;
    }, [&] {
        client.shed_idle_buffers();
        upstream.shed_idle_buffers();
    }, [&] {
        bool parked = park_pump(c.legs, Direction::ToUpstream, [cp] { run_requests(cp); });
        if (parked) log_parked(c, "request");
        return parked;
    });
    if (pumped && *pumped == Pumped::Parked) return;
    if (!pumped && !c.client_cut) c.request_end = std::unexpected(std::move(pumped.error()));
    // The upstream is told first (close_notify when the client sent one, or
    // at its end of stream), before the response pump may close the socket.
    upstream.close(SocketHalves::Write);
    c.client_gone = true;
    wake_response_pump(c.legs);
    pump_ended(cp);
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
        return conn_prefix(c.context.connection.conn_id, finished.stream_id) + conn_text(c) + "resp stream " +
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
            emit_cowork_exchange(c.state, c.context.connection, spend->delta, spend->method, spend->path);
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
        case PumpEnd::ClientClosed: return "client close_notify";
        case PumpEnd::Stopped: return "stopped";
        case PumpEnd::Parked: return "parked";
    }
    return "";
}

// Runs the response pump until the upstream's end or until it parks; a
// resumed pump starts here again (see run_requests).
void run_responses(const ConnectionPtr& cp) {
    name_thread("quib-h2-t2");
    Connection& c = *cp;
    TlsDuplex& client = *c.legs.client;
    ResponsePumpHooks hooks{
        .on_plaintext = [&](std::string_view plaintext) {
            // Forward first; a client that has gone does not stop the metering.
            if (c.client_open && !client.send(plaintext)) c.client_open = false;
            act(c, c.response_observer.observe(plaintext));
            return true;
        },
        .on_woken = [&] {
            drain_wake(c);
            act(c, c.response_observer.client_reset(c.requests.take_client_resets()));
            return true;
        },
        .park = [&] {
            bool parked = park_pump(c.legs, Direction::ToClient, [cp] { run_responses(cp); });
            if (parked) log_parked(c, "response");
            return parked;
        },
        // A client that closed politely is answered at once when no stream
        // is still owed a response.
        .released = [&] {
            return client.peer_closed_cleanly() && c.response_observer.open_streams() == 0 && c.requests.entries() == 0;
        },
    };
    PumpExit exit = pump_responses(c.legs, c.client_gone, hooks);
    if (exit.end == PumpEnd::Parked) return;
    c.response_end = std::move(exit);
    debug_log([&] { return conn_prefix(c.context.connection.conn_id) + conn_text(c) + "t2 exit: " + exit_text(c.response_end); });
    act(c, c.response_observer.client_reset(c.requests.take_client_resets()));
    act(c, c.response_observer.connection_closed());
    c.client_cut = true;
    client.close(SocketHalves::Both);
    // Nothing more can be relayed: a request pump blocked on a send upstream
    // must not wait for a peer that no longer reads, and a parked one sees
    // the client's end.
    ::shutdown(c.legs.upstream_socket, SHUT_RDWR);
    ::shutdown(c.legs.client_socket, SHUT_RDWR);
    pump_ended(cp);
}

}  // namespace

Status relay_http2(uint64_t conn_id, std::optional<Provider> provider, const std::string& host, TlsConn client,
                   TlsConn upstream, const ProxyState& state, RelayEnd& on_end) {
    uint64_t connection_start_ms = now_ms();
    auto legs = adopt_relay_legs(std::move(client), std::move(upstream));
    if (!legs) return std::unexpected(legs.error());
    auto c = std::make_shared<Connection>(StreamContext{ConnectionIdentity{conn_id, provider, host, is_dump_host(host)}, connection_start_ms},
                                          state, std::move(*legs), std::exchange(on_end, nullptr));
    if (!connection_workers().run([c] { run_requests(c); })) {
        on_end = std::exchange(c->end.on_end, nullptr);
        return std::unexpected(Error("failed to spawn thread"));
    }
    run_responses(c);
    return {};
}

}  // namespace quib
