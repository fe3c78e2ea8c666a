/*
 * Runs the upstream leg of an interception on a connection worker when one is free, or else inline
 * inside finish_upstream_dial. start_upstream_dial fills an UpstreamDial that the caller and the
 * worker share through a shared_ptr. The worker connects, then waits until
 * choose_upstream_protocol sets h2 or abandon_upstream_dial sets abandoned, then handshakes and
 * publishes the outcome through settle. finish_upstream_dial waits for that outcome and counts a
 * failure as a connect or a handshake failure by the connected flag. One mutex guards the fields
 * the two threads share, and changed is notified at each of those transitions.
 */
#include "app/upstream_dial.h"

#include <sys/socket.h>
#include <fcntl.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include <openssl/err.h>

#include "base/worker_pool.h"
#include "quib/metrics.h"
#include "app/intercept.h"
#include "tls/upstream_sessions.h"

namespace quib {

// Everything from mutex down is read and written under mutex while a dialling thread may be
// running; host, port, the contexts and the session cache are set before the thread starts and are
// only read after that.
struct UpstreamDial {
    std::string host;
    uint16_t port = 0;
    // Shared with the dialling thread, which may outlive the connection.
    SslCtxPtr ctx_h2;
    SslCtxPtr ctx_h1;
    std::shared_ptr<UpstreamSessionCache> sessions;

    std::mutex mutex;
    std::condition_variable changed;
    // Whether the upstream is offered h2, once the client's choice is known.
    std::optional<bool> h2;
    bool abandoned = false;
    // A duplicate of the socket while its handshake runs, so that abandoning
    // can cut it; closed only under the mutex, so its number is never stale.
    UniqueFd handshaking;
    // Set once, by settle; finish_upstream_dial waits for it and moves the result out.
    std::optional<Result<TlsConn>> outcome;
    // Whether the TCP connection stood before the outcome: a failure after it
    // is the handshake's.
    bool connected = false;
    // False means no worker took run_dial, and finish_upstream_dial then does the whole dial
    // itself.
    bool threaded = false;
};

namespace {

// Adds a reference before wrapping, so the dial's pointer holds its own reference to the context
// alongside the state's; a null context passes through unchanged.
SslCtxPtr share(SSL_CTX* ctx) {
    if (ctx != nullptr) SSL_CTX_up_ref(ctx);
    return SslCtxPtr(ctx);
}

// Closes the duplicate under the mutex before publishing, so abandon_upstream_dial never shuts
// down a descriptor number that may since have been reused. notify_all wakes finish_upstream_dial.
void settle(UpstreamDial& dial, Result<TlsConn> outcome) {
    std::lock_guard lock(dial.mutex);
    dial.handshaking.reset();
    dial.outcome = std::move(outcome);
    dial.changed.notify_all();
}

Result<TlsConn> handshake_chosen(UpstreamDial& dial, UniqueFd fd, bool h2) {
    SSL_CTX* ctx = h2 ? dial.ctx_h2.get() : dial.ctx_h1.get();
    return upstream_handshake(std::move(fd), ctx, dial.host, dial.port, h2, dial.sessions);
}

// If the dial is abandoned while this waits for the protocol, it returns without settling, and the
// connected socket closes when fd goes out of scope.
void run_dial(const std::shared_ptr<UpstreamDial>& dial) {
    auto fd = connect_tcp(dial->host, dial->port);
    if (!fd) return settle(*dial, std::unexpected(fd.error()));
    set_nodelay(fd->get());
    bool h2;
    {
        std::unique_lock lock(dial->mutex);
        dial->changed.wait(lock, [&] { return dial->h2.has_value() || dial->abandoned; });
        if (dial->abandoned) return;
        h2 = *dial->h2;
        dial->connected = true;
        // The duplicate is made while the lock is still held, so an abandon that comes after the
        // choice always finds it and can cut the handshake below.
        dial->handshaking = UniqueFd(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
    }
    // The handshake runs outside the lock because it blocks; settle takes the lock again to
    // publish.
    settle(*dial, handshake_chosen(*dial, std::move(*fd), h2));
}

}  // namespace

// IP literals are checked by address and sent no SNI; names get SNI and hostname verification. The
// session key includes h2, so h2 and http/1.1 sessions for one host stay apart.
Result<TlsConn> upstream_handshake(UniqueFd fd, SSL_CTX* ctx, const std::string& host, uint16_t port, bool h2,
                                       const std::shared_ptr<UpstreamSessionCache>& sessions) {
    bool ip = is_ip_address(host);
    if (!ip && !is_valid_dns_name(host)) return std::unexpected(Error("bad sni"));
    // Cleared first so that openssl_error_text reports only errors raised by the calls below.
    ERR_clear_error();
    SslPtr ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return std::unexpected(Error("cconn: " + openssl_error_text()));
    bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1
                    : SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 && SSL_set1_host(ssl.get(), host.c_str()) == 1;
    if (!named) return std::unexpected(Error("cconn: " + openssl_error_text()));
    if (sessions) remember_upstream_sessions(ssl.get(), sessions, upstream_session_key(host, port, h2));
    SSL_set_connect_state(ssl.get());
    TlsConn conn{std::move(fd), std::move(ssl)};
    if (auto done = tls_handshake(conn); !done) return std::unexpected(done.error());
    return conn;
}

std::shared_ptr<UpstreamDial> start_upstream_dial(const ProxyState& state, const std::string& host, uint16_t port) {
    auto dial = std::make_shared<UpstreamDial>();
    dial->host = host;
    dial->port = port;
    dial->ctx_h2 = share(state.upstream_tls_h2.get());
    dial->ctx_h1 = share(state.upstream_tls_h1.get());
    dial->sessions = state.upstream_sessions;
    // Without a thread, finish_upstream_dial dials on the caller's thread instead.
    dial->threaded = connection_workers().run([dial] { run_dial(dial); });
    return dial;
}

void choose_upstream_protocol(UpstreamDial& dial, bool h2) {
    std::lock_guard lock(dial.mutex);
    // Later calls return here, so the first choice stands.
    if (dial.h2) return;
    dial.h2 = h2;
    dial.changed.notify_all();
}

void abandon_upstream_dial(UpstreamDial& dial) {
    std::lock_guard lock(dial.mutex);
    dial.abandoned = true;
    // Shutting the duplicate down makes the blocked handshake on the original socket fail;
    // run_dial then settles with that error.
    if (dial.handshaking.valid()) ::shutdown(dial.handshaking.get(), SHUT_RDWR);
    dial.changed.notify_all();
}

// Without a thread, this connects and handshakes now; if no protocol was chosen, http/1.1 alone is
// offered. With a thread, it waits for settle, which run_dial skips when the dial was abandoned
// before its handshake began, so only an unabandoned dial is to be finished.
Result<TlsConn> finish_upstream_dial(UpstreamDial& dial) {
    if (!dial.threaded) {
        auto fd = connect_tcp(dial.host, dial.port);
        if (!fd) {
            count_upstream_failure(process_metrics(), UpstreamFailure::Connect);
            return std::unexpected(fd.error());
        }
        set_nodelay(fd->get());
        auto upstream = handshake_chosen(dial, std::move(*fd), dial.h2.value_or(false));
        if (!upstream) count_upstream_failure(process_metrics(), UpstreamFailure::Handshake);
        return upstream;
    }
    std::unique_lock lock(dial.mutex);
    dial.changed.wait(lock, [&] { return dial.outcome.has_value(); });
    if (!*dial.outcome) {
        count_upstream_failure(process_metrics(),
                               dial.connected ? UpstreamFailure::Handshake : UpstreamFailure::Connect);
    }
    return std::move(*dial.outcome);
}

}  // namespace quib
