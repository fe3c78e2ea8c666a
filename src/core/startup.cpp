#include "core/startup.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include <openssl/ssl.h>

#include "claude/cowork_sessions.h"
#include "core/connect.h"
#include "core/metrics_server.h"
#include "core/memory.h"
#include "core/net.h"
#include "core/proxy_state.h"
#include "core/settings.h"
#include "exchange/dump_config.h"
#include "exchange/finaliser.h"
#include "quib/clock.h"
#include "quib/env.h"
#include "quib/log.h"
#include "quib/reporter.h"
#include "quib/whitelist.h"
#include "tls/ca_startup.h"
#include "tls/trust_bundle.h"
#include "tls/intercept.h"
#include "tls/upstream_sessions.h"

namespace quib {

TrafficLog::~TrafficLog() {
    if (fd >= 0) ::close(fd);
}

namespace {

// Opens the traffic log for appending (created 0666 before the umask).
std::unique_ptr<TrafficLog> open_traffic_log() {
    auto path = traffic_log_path();
    if (!path) return nullptr;
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        log_line("WARN: cannot open traffic log " + *path + ": " + os_error_text(errno));
        return nullptr;
    }
    auto log = std::make_unique<TrafficLog>();
    log->fd = fd;
    log->path = *path;
    log_line("capture-all traffic log at " + *path);
    return log;
}

// SIGTERM and SIGINT are taken from a signalfd by the accept loop, so they
// are blocked in every thread; the mask is set before any thread starts.
UniqueFd block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
}

// Accepts connections until SIGTERM or SIGINT arrives, handing each to a
// thread of its own.
void accept_until_stopped(int listener, int stop_signals, const std::shared_ptr<ProxyState>& state) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {stop_signals, POLLIN, 0}};
    nfds_t count = stop_signals >= 0 ? 2 : 1;
    for (;;) {
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            log_line("accept error: " + os_error_text(errno));
            continue;
        }
        if (count == 2 && (fds[1].revents & POLLIN)) return;
        if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            log_line("accept error: " + os_error_text(errno));
            continue;
        }
        UniqueFd client(fd);
        try {
            std::thread(client_thread, std::move(client), state).detach();
        } catch (const std::system_error& e) {
            // The socket closes with the failed thread's arguments; the
            // client sees its connection end and the next accept goes on.
            log_line(std::string("cannot start connection thread: ") + e.what());
        }
    }
}

}  // namespace

int run_proxy() {
    // Writes to a closed peer must surface as errors, never as a signal.
    ::signal(SIGPIPE, SIG_IGN);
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
    // 5. Port.
    uint16_t port = parse_port(env_text("TOVARIN_QUIB_PROXY_PORT"), kDefaultPort);
    // 6. CA paths.
    CaPaths ca_paths = ca_paths_from_env();
    // 7–9. CA loaded or created, CA file rewritten, pin published.
    auto ca = install_ca(ca_paths);
    if (!ca) {
        log_line("FATAL: " + ca.error());
        return 1;
    }
    // 10–11. Upstream trust store and the two client configurations.
    auto upstream = build_upstream_tls_configs();
    if (!upstream) {
        log_line("FATAL: " + upstream.error());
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
    // 15. Whitelist.
    state->whitelist = load_whitelist();
    log_line(whitelist_summary(state->whitelist));

    // Finished exchanges are finalised on a thread of their own.
    state->finaliser = std::make_shared<Finaliser>(*state);

    // 17. Listener.
    auto listener = bind_listener(port);
    if (!listener) {
        log_line("FATAL: cannot bind 127.0.0.1:" + std::to_string(port) + ": " + listener.error().text);
        return 1;
    }
    // Metrics endpoint (only when configured), before the proxy reports itself ready.
    if (auto metrics = metrics_port()) start_metrics_server(*metrics);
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
