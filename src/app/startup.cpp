#include "app/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include <openssl/ssl.h>

#include "claude/cowork_sessions.h"
#include "claude/cowork_taps.h"
#include "app/connect.h"
#include "app/metrics_server.h"
#include "base/price_file.h"
#include "base/memory.h"
#include "base/net.h"
#include "base/parking.h"
#include "exchange/proxy_state.h"
#include "base/settings.h"
#include "exchange/append_file.h"
#include "exchange/dump_config.h"
#include "exchange/usage_ledger.h"
#include "exchange/ws_session.h"
#include "exchange/finaliser.h"
#include "quib/clock.h"
#include "quib/env.h"
#include "quib/log.h"
#include "quib/reporter.h"
#include "quib/whitelist.h"
#include "tls/ca_startup.h"
#include "tls/trust_bundle.h"
#include "app/intercept.h"
#include "tls/upstream_sessions.h"

namespace quib {

namespace {

// Opens the traffic log for appending (created 0666 before the umask); a
// path that is not a regular file leaves the log off.
std::unique_ptr<AppendFile> open_traffic_log() {
    auto path = traffic_log_path();
    if (!path) return nullptr;
    auto log = AppendFile::open(*path, "traffic log", 0666);
    if (!log) {
        log_line("WARN: cannot open traffic log " + *path + ": " + log.error().text + "; no traffic log is written");
        return nullptr;
    }
    log_line("capture-all traffic log at " + *path);
    return std::move(*log);
}

// Raises the soft descriptor limit to the hard one: every blind tunnel holds
// two sockets (and a pipe per direction during a large burst) and an
// intercepted one more, so the usual soft limit of 1024
// would cap the proxy far below what the machine allows.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            log_line("WARN: cannot raise the descriptor limit from " + std::to_string(before) + ": " +
                     os_error_text(errno));
            limit.rlim_cur = before;
        }
    }
    log_line("descriptor limit " + (limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
                                                                     : std::to_string(limit.rlim_cur)));
}

// SIGTERM, SIGINT and SIGHUP are taken from a signalfd by the accept loop,
// so they are blocked in every thread; the mask is set before any thread
// starts.
UniqueFd block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
}

// Whether the accept error means "out of descriptors or memory": the
// pending connection stays queued and accepting again at once would fail
// the same way.
bool out_of_resources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Reads one signal from the signalfd: true for a stop signal; SIGHUP asks
// the log files to be opened again and returns false.
bool take_signal(int signals) {
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return false;
    if (info.ssi_signo != SIGHUP) return true;
    request_append_file_reopen();
    log_line("SIGHUP: log files are opened again");
    return false;
}

// Accepts connections until SIGTERM or SIGINT arrives, handing each to a
// thread of its own. Out of descriptors, it waits `kAcceptBackoff` between
// attempts (still answering signals) and logs one line per
// `kAcceptErrorLogInterval`.
void accept_until_stopped(int listener, int stop_signals, const std::shared_ptr<ProxyState>& state) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {stop_signals, POLLIN, 0}};
    nfds_t count = stop_signals >= 0 ? 2 : 1;
    int wait_ms = -1;
    uint64_t last_error_log = 0;
    uint64_t errors_unlogged = 0;
    for (;;) {
        int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log_line("accept error: " + os_error_text(errno));
            continue;
        }
        if (count == 2 && (fds[1].revents & POLLIN) && take_signal(stop_signals)) return;
        if (wait_ms >= 0) {
            // Backing off: the listener is polled again once the pause is over.
            if (ready == 0) {
                fds[0].events = POLLIN;
                wait_ms = -1;
            }
            continue;
        }
        if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
            uint64_t now = monotonic_ms();
            if (last_error_log == 0 || now - last_error_log >= kAcceptErrorLogInterval) {
                std::string repeats =
                    errors_unlogged > 0 ? " (" + std::to_string(errors_unlogged) + " more since the last line)" : "";
                log_line("accept error: " + os_error_text(err) + repeats);
                last_error_log = now;
                errors_unlogged = 0;
            } else {
                ++errors_unlogged;
            }
            if (out_of_resources(err)) {
                fds[0].events = 0;
                wait_ms = static_cast<int>(kAcceptBackoff);
            }
            continue;
        }
        // A connection worker takes it at once; when no thread can be had the
        // socket closes, the client sees its connection end and the next
        // accept goes on.
        if (!start_client_thread(UniqueFd(fd), state)) log_line("cannot start connection thread");
    }
}

}  // namespace

int run_proxy() {
    // Writes to a closed peer must surface as errors, never as a signal.
    ::signal(SIGPIPE, SIG_IGN);
    // A file-size limit must fail the write that crosses it (the outputs cut
    // the line back), not kill the process.
    ::signal(SIGXFSZ, SIG_IGN);
    raise_descriptor_limit();
    limit_malloc_arenas();
    UniqueFd stop_signals = block_stop_signals();

    // 1. TLS library defaults.
    OPENSSL_init_ssl(0, nullptr);
    // 2. Debug switch.
    set_debug_enabled(env_flag("TOVARIN_QUIB_DEBUG_LOG"));
    // 3. Exchange dumps.
    load_dump_config();
    // 4. Process start time for the cowork session tracker.
    process_cowork_sessions().set_start_ms(now_ms());
    register_cowork_taps();
    // 5. Port.
    uint16_t port = parse_port(env_text("TOVARIN_QUIB_PROXY_PORT"), kDefaultPort);
    // 6. CA paths.
    CaPaths ca_paths = ca_paths_from_env();
    // 7–9. CA loaded or created, CA file rewritten, pin published.
    auto ca = install_ca(ca_paths);
    if (!ca) {
        log_line("FATAL: " + ca.error().text);
        return 1;
    }
    // 10–11. Upstream trust store and the two client configurations.
    auto upstream = build_upstream_tls_configs();
    if (!upstream) {
        log_line("FATAL: " + upstream.error().text);
        return 1;
    }
    // The client trust bundle beside the CA: the roots trusted upstream, then the CA.
    write_trust_bundle(derive_bundle_path(ca_paths.ca), upstream->extra_anchor_der, (*ca)->pem);

    auto state = std::make_shared<ProxyState>();
    state->ca = std::move(*ca);
    state->upstream_tls_h2 = std::move(upstream->h2);
    state->upstream_tls_h1 = std::move(upstream->h1);
    state->upstream_sessions = std::make_shared<UpstreamSessionCache>();
    state->client_facing = std::make_shared<ClientFacingContexts>();

    // 12. Reporter: started when a valid descriptor is configured; it logs
    // the line saying which.
    std::optional<StartedReporter> reporter = start_reporter_from_env();
    if (reporter) state->event_sender = reporter->sender;

    // 13. Decrypt-all.
    state->decrypt_all = env_flag("TOVARIN_QUIB_PROXY_DECRYPT_ALL");
    log_line(state->decrypt_all ? "decrypt-all ON: decrypt every host"
                                : "decrypt-all OFF: decrypt known providers only (blind-tunnel the rest)");
    // 14. Traffic log.
    state->traffic_log = open_traffic_log();
    // Usage ledger (only when configured; says so in one line).
    if (auto path = usage_ledger_path()) state->usage_ledger = open_usage_ledger(*path);
    // Prices for the cost counter: a file that cannot be read is one error
    // line and the proxy runs without prices.
    std::string prices_file;
    if (auto prices = find_price_file(std::nullopt)) {
        auto table = read_price_file(prices->path);
        if (table) {
            state->prices = *table;
            prices_file = prices->path;
            log_line("prices from " + prices->path);
        } else {
            log_line("WARN: cannot use price file " + prices->path + ": " + table.error().text + "; costs are not counted");
        }
    } else {
        log_line("no price file found; costs are not counted");
    }
    // 15. Whitelist.
    state->whitelist = load_whitelist();
    log_line(whitelist_summary(state->whitelist));

    // Finished exchanges are finalised on a thread of their own.
    state->finaliser = std::make_shared<Finaliser>(*state);
    // WebSocket sessions to the model APIs are metered per response.
    register_ws_session_reader();

    // 17. Listener.
    auto listener = bind_listener(port);
    if (!listener) {
        log_line("FATAL: cannot bind 127.0.0.1:" + std::to_string(port) + ": " + listener.error().text);
        return 1;
    }
    // Metrics endpoint (only when configured), before the proxy reports itself ready.
    if (auto metrics = metrics_port()) {
        start_metrics_server(*metrics, UsagePageSetup{.ledger_path = usage_ledger_path(),
                                                      .prices = state->prices,
                                                      .prices_file = prices_file});
    }
    // Idle intercepted connections hand their pumps to the parker.
    start_parker();
    log_line("listening on 127.0.0.1:" + std::to_string(port));
    // 18. Accept until asked to stop. Connection threads are detached and
    // die with the process.
    accept_until_stopped(listener->get(), stop_signals.get(), state);
    listener->reset();
    // Stopping: exchanges still waiting for the finaliser are finalised
    // first, so that their events reach the reporter; usage still held in
    // memory would be lost, so the reporter takes what is queued and flushes
    // once, bounded in time.
    state->finaliser->drain();
    if (reporter) reporter->handle.shutdown(kShutdownFlushLimit);
    ::_exit(0);
}

}  // namespace quib
