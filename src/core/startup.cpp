#include "core/startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include <openssl/ssl.h>

#include "core/connect.h"
#include "core/net.h"
#include "core/proxy_state.h"
#include "core/settings.h"
#include "quib/clock.h"
#include "quib/env.h"
#include "quib/log.h"
#include "tls/ca_startup.h"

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

// Binds the listener on 127.0.0.1:port.
ConnResult<UniqueFd> bind_listener(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(os_error(errno));
    int one = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(os_error(errno));
    if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(os_error(errno));
    return fd;
}

[[noreturn]] void accept_forever(int listener, const std::shared_ptr<ProxyState>& state) {
    for (;;) {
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

    // 1. TLS library defaults.
    OPENSSL_init_ssl(0, nullptr);
    // 2. Debug switch.
    set_debug_enabled(env_flag("TOVARIN_QUIB_DEBUG_LOG"));
    // 3. Exchange dumps: configured here when dumps land.
    // 4. Process start time for the cowork session tracker.
    [[maybe_unused]] uint64_t process_start_ms = now_ms();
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

    auto state = std::make_shared<ProxyState>();
    state->ca = std::move(*ca);
    state->upstream_tls_h2 = std::move(upstream->h2);
    state->upstream_tls_h1 = std::move(upstream->h1);

    // 12. Reporter.
    auto cred = env_text("TOVARIN_QUIB_CRED");
    if (!cred || cred->empty()) log_line("no TOVARIN_QUIB_CRED: running in log-only mode (no backend reporting)");

    // 13. Decrypt-all.
    state->decrypt_all = env_flag("TOVARIN_QUIB_PROXY_DECRYPT_ALL");
    log_line(state->decrypt_all ? "decrypt-all ON: decrypt every host"
                                : "decrypt-all OFF: decrypt known providers only (blind-tunnel the rest)");
    // 14. Traffic log.
    state->traffic_log = open_traffic_log();
    // 15. Whitelist: loaded here when the rules land; the built-in default
    // applies until then.

    // 17. Listener.
    auto listener = bind_listener(port);
    if (!listener) {
        log_line("FATAL: cannot bind 127.0.0.1:" + std::to_string(port) + ": " + listener.error().text);
        return 1;
    }
    log_line("listening on 127.0.0.1:" + std::to_string(port));
    // 18. Accept forever.
    accept_forever(listener->get(), state);
}

}  // namespace quib
