#include "http1/relay.h"

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "base/worker_pool.h"
#include "exchange/dump_config.h"
#include "exchange/finaliser.h"
#include "exchange/upgraded_session.h"
#include "http1/pairing.h"
#include "quib/clock.h"
#include "quib/log.h"
#include "relay/pump.h"

// How the relay works
//
// Two pumps (relay/pump.h), each over a TlsDuplex:
//   - the request pump (a connection worker) reads the client, hands the
//     plaintext to the request side of the pairing (http1/pairing.h), which
//     queues one exchange per request head, and forwards what it returns
//     upstream;
//   - the response pump (first the connection thread) reads the upstream, forwards
//     the plaintext to the client first, then hands it to the response side
//     of the pairing and acts on its events: finished exchanges go to the
//     finaliser queue, cowork spend likewise, and an upgrade opens the
//     connection's upgraded session.
// Upstream and client are the judges of framing; the readers only watch, so
// where their reading differs from the peers' the bytes still flow and a
// response that finds no queued request is recorded without method and path.
//
// The one place bytes wait: on a metered tunnel an unfinished request head
// is held until its empty line, because the accept-encoding rewrite needs
// the whole head. A head past kMaxHeadSearch goes on unchanged and the
// reader stops interpreting the client's side.
//
// After a protocol switch every byte of either direction is forwarded as it
// comes, then counted and handed to the upgraded session, if one was opened
// (client bytes are staged just before they go upstream, so the session sees
// a request before any reply to it).
//
// Ends: the request pump ends at the client's end of stream or a read error
// and half-closes the upstream. The response pump ends at the upstream's end
// of stream or close_notify, a read error, a failed write to the client (the
// client left: the upstream is closed at once so the provider stops
// generating), or kUpstreamReadLimitAfterClient of upstream silence after
// the client's end. It hands out the open exchange, closes the client
// (close_notify only when the upstream sent one) and shuts both sockets
// down, which ends a request pump still blocked or parked on one.
//
// Idle: a pump that waits kParkAfter for its peer parks (base/parking.h)
// and its loop starts again on a worker when its descriptors turn readable;
// what it keeps between reads lives in the shared connection object. The
// pump that ends last settles the outcome; it is reported (`RelayEnd`) once
// the connection object, with both TLS connections and sockets, has gone.

namespace quib {
namespace {

// The connection after a protocol switch: both pumps count and hand over
// their bytes under the mutex. A client read is staged before it goes
// upstream and handed over after: a server reply it caused, which the
// response pump may read before the request pump is done sending, then
// never reaches the session ahead of it (staging is one copy of at most one
// read slice; the session never holds bytes back).
struct Upgraded {
    std::mutex mutex;  // the session's calls and server_bytes
    std::atomic<bool> active{false};
    std::unique_ptr<UpgradedSession> session;
    uint64_t server_bytes = 0;
    // The staging area has a lock of its own, held only to append or take:
    // staging never waits on the session reading the other direction.
    // Lock order: `mutex`, then `staged_mutex`.
    std::mutex staged_mutex;
    std::string staged_client;
    uint64_t client_bytes = 0;  // under staged_mutex

    void stage_client(std::string_view bytes) {
        std::lock_guard lock(staged_mutex);
        client_bytes += bytes.size();
        if (session) staged_client.append(bytes);
    }
    void hand_over_staged() {
        std::lock_guard lock(mutex);
        hand_over_staged_locked();
    }
    void server(std::string_view bytes) {
        std::lock_guard lock(mutex);
        hand_over_staged_locked();
        server_bytes += bytes.size();
        if (session) session->server_bytes(as_bytes(bytes), now_ms());
    }
    // Called with `mutex` held.
    void hand_over_staged_locked() {
        std::string taken;
        {
            std::lock_guard lock(staged_mutex);
            taken.swap(staged_client);
        }
        if (!taken.empty() && session) session->client_bytes(as_bytes(taken), now_ms());
    }
    static std::span<const uint8_t> as_bytes(std::string_view bytes) {
        return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    }
};

struct Connection {
    Connection(ConnectionIdentity tunnel_in, const ProxyState& state_in, RelayLegs legs_in, RelayEnd on_end_in)
        : end(std::move(on_end_in)),
          tunnel(std::move(tunnel_in)),
          state(state_in),
          legs(std::move(legs_in)),
          pairing(tunnel) {}

    // The connection's end is reported as the object goes, after all below.
    EndReport end;
    ConnectionIdentity tunnel;
    const ProxyState& state;
    RelayLegs legs;
    ExchangeQueue exchanges;
    std::atomic<bool> client_gone{false};
    Upgraded upgraded;
    // Set before the response pump closes the client: a request pump error
    // after that is of the relay's own making, not the client's.
    std::atomic<bool> client_cut{false};
    // Each pump's reading of its direction, kept here while it is parked.
    Http1RequestSide request_side;
    std::string request_out;
    Http1ResponsePairing pairing;
    // How each pump ended; read once both have.
    Status request_end;
    PumpExit response_end;
    // Pumps that have not ended: the last to end settles the outcome.
    std::atomic<int> running{2};
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Both pumps have ended: nothing more reaches the upgraded session, and the
// outcome is settled (it is reported when the connection object goes).
void finish(Connection& c) {
    if (c.upgraded.active) {
        c.upgraded.hand_over_staged();
        if (c.upgraded.session) c.upgraded.session->end(now_ms());
        debug_log([&] {
            return conn_prefix(c.tunnel.conn_id) + "conn " + std::to_string(c.tunnel.conn_id) +
                   " upgraded connection ended: client " + std::to_string(c.upgraded.client_bytes) +
                   " bytes, upstream " + std::to_string(c.upgraded.server_bytes) + " bytes";
        });
    }
    c.end.outcome = relay_outcome(c.request_end, c.response_end);
}

void pump_ended(const ConnectionPtr& c) {
    if (c->running.fetch_sub(1, std::memory_order_acq_rel) == 1) finish(*c);
}

// Reads only what never changes: the pump's resume may already run.
void log_parked(const Connection& c, const char* pump) {
    debug_log([&] {
        return conn_prefix(c.tunnel.conn_id) + "conn " + std::to_string(c.tunnel.conn_id) + " " + pump + " pump parked";
    });
}

// Runs the request pump until the client's end or until it parks; a resumed
// pump starts here again. Once the pump has parked its resume may already run
// elsewhere: nothing but the connection's id is read after that.
void run_requests(const ConnectionPtr& cp) {
    name_thread("quib-h1-req");
    Connection& c = *cp;
    TlsDuplex& client = *c.legs.client;
    TlsDuplex& upstream = *c.legs.upstream;
    auto pumped = pump_plaintext(client, c.legs.client_socket, kReadSlice, Direction::ToUpstream, [&](const std::string& plaintext) {
        if (c.upgraded.active) {
            c.upgraded.stage_client(plaintext);
            bool sent = upstream.send(plaintext).has_value();
            c.upgraded.hand_over_staged();
            return sent;
        }
        // The exchange is queued before its bytes go upstream, so that its
        // response always finds it.
        std::string_view upstream_bytes =
            pair_request_bytes(c.tunnel, c.exchanges, c.request_side, plaintext, now_ms(), c.request_out);
        bool sent = upstream.send(upstream_bytes).has_value();
        c.request_out.clear();
        return sent;
    }, [&] {
        std::string().swap(c.request_out);
        client.shed_idle_buffers();
        upstream.shed_idle_buffers();
    }, [&] {
        bool parked = park_pump(c.legs, Direction::ToUpstream, [cp] { run_requests(cp); });
        if (parked) log_parked(c, "request");
        return parked;
    });
    if (pumped && *pumped == Pumped::Parked) return;
    if (!pumped && !c.client_cut) c.request_end = fail(std::move(pumped.error()));
    // A head the client never finished goes on as it came.
    if (std::string_view held = unfinished_request_head(c.tunnel, c.request_side); !held.empty()) (void)upstream.send(held);
    // The upstream is told first (close_notify when the client sent one, or
    // at its end of stream), before the response pump may close the socket.
    upstream.close(SocketHalves::Write);
    c.client_gone = true;
    wake_response_pump(c.legs);
    pump_ended(cp);
}

void open_upgraded(Connection& c, const Http1Upgrade& upgrade) {
    std::optional<std::string_view> target;
    if (upgrade.target) target = *upgrade.target;
    std::unique_ptr<UpgradedSession> session = open_upgraded_session(UpgradeStart{
        .connection = c.tunnel,
        .target = target,
        .request_head = upgrade.request_head,
        .response_head = upgrade.response_head,
        .start_ms = upgrade.start_ms,
        .state = c.state,
    });
    std::lock_guard lock(c.upgraded.mutex);
    c.upgraded.session = std::move(session);
    c.upgraded.active = true;
}

// Opens the upgraded session of an upgrade among `events`.
void open_upgrades(Connection& c, const std::vector<Http1Event>& events) {
    for (const Http1Event& event : events) {
        if (const auto* upgrade = std::get_if<Http1Upgrade>(&event)) open_upgraded(c, *upgrade);
    }
}

// Acts on the pairing's events for `plaintext`, which has been forwarded.
void act(Connection& c, std::vector<Http1Event> events, std::string_view plaintext) {
    for (Http1Event& event : events) {
        if (auto* job = std::get_if<FinishJob>(&event)) {
            finish_exchange(c.state, std::move(*job));
        } else if (auto* spend = std::get_if<CoworkSpend>(&event)) {
            emit_cowork_exchange(c.state, c.tunnel, spend->delta, spend->method, spend->path);
        } else {
            // The session is open: the switched protocol's first bytes go to it.
            const Http1Upgrade& upgrade = std::get<Http1Upgrade>(event);
            if (upgrade.upgraded_from < plaintext.size()) c.upgraded.server(plaintext.substr(upgrade.upgraded_from));
        }
    }
}

// Runs the response pump until the upstream's end or until it parks; a
// resumed pump starts here again (see run_requests).
void run_responses(const ConnectionPtr& cp) {
    name_thread("quib-h1-resp");
    Connection& c = *cp;
    TlsDuplex& client = *c.legs.client;
    TlsDuplex& upstream = *c.legs.upstream;
    ResponsePumpHooks hooks{
        .on_plaintext = [&](std::string_view plaintext) {
            if (c.upgraded.active) {
                bool sent = client.send(plaintext).has_value();
                c.upgraded.server(plaintext);
                return sent;
            }
            std::vector<Http1Event> events;
            // A client that sees a 101 may send at once: the session opens
            // before the 101 goes out, so that the request pump hands it
            // every byte the client sends after the switch.
            bool observed = front_asks_upgrade(c.exchanges);
            if (observed) {
                events = c.pairing.observe(c.exchanges, plaintext, now_ms());
                open_upgrades(c, events);
            }
            bool sent = client.send(plaintext).has_value();
            if (!observed) {
                events = c.pairing.observe(c.exchanges, plaintext, now_ms());
                open_upgrades(c, events);
            }
            act(c, std::move(events), plaintext);
            return sent;
        },
        // The client has ended its side; from now on the silence limit runs.
        .on_woken = [] { return false; },
        .park = [&] {
            bool parked = park_pump(c.legs, Direction::ToClient, [cp] { run_responses(cp); });
            if (parked) log_parked(c, "response");
            return parked;
        },
        // A client that closed politely is answered at once when no response
        // is owed to it.
        .released = [&] { return client.peer_closed_cleanly() && c.pairing.awaits_nothing(c.exchanges); },
    };
    PumpExit exit = pump_responses(c.legs, c.client_gone, hooks);
    if (exit.end == PumpEnd::Parked) return;
    c.response_end = std::move(exit);
    act(c, c.pairing.connection_closed(c.exchanges, now_ms()), {});
    // The client learns of a truncated upstream the way the upstream told it:
    // close_notify only when the upstream sent one (a reset after it still
    // ends the stream cleanly), or in answer to the client's own when nothing
    // was owed to it.
    c.client_cut = true;
    client.close(SocketHalves::Both, upstream.peer_closed_cleanly() || c.response_end.end == PumpEnd::ClientClosed);
    ::shutdown(c.legs.upstream_socket, SHUT_RDWR);
    // The request pump, running or parked, sees the client's end.
    ::shutdown(c.legs.client_socket, SHUT_RDWR);
    pump_ended(cp);
}

}  // namespace

Status relay_http1(uint64_t conn_id, std::optional<Provider> provider, const std::string& host, TlsConn client,
                   TlsConn upstream, const ProxyState& state, RelayEnd& on_end) {
    auto legs = adopt_relay_legs(std::move(client), std::move(upstream));
    if (!legs) return std::unexpected(legs.error());
    auto c = std::make_shared<Connection>(ConnectionIdentity{conn_id, provider, host, is_dump_host(host)}, state,
                                          std::move(*legs), std::exchange(on_end, nullptr));
    if (!connection_workers().run([c] { run_requests(c); })) {
        on_end = std::exchange(c->end.on_end, nullptr);
        return std::unexpected(Error("failed to spawn thread"));
    }
    run_responses(c);
    return {};
}

}  // namespace quib
