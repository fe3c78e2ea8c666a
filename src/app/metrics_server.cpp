#include "app/metrics_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "base/net.h"
#include "quib/clock.h"
#include "quib/log.h"

namespace quib {
namespace {

std::string answer(std::string_view status, std::string_view extra_fields, std::string_view content_type,
                   std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out.append(status).append("\r\nContent-Type: ").append(content_type);
    out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
    out.append("\r\nConnection: close\r\n").append(extra_fields).append("\r\n").append(body);
    return out;
}

// One scrape connection: its head as read so far, then its answer as written
// so far.
struct ScrapeConnection {
    UniqueFd fd;
    uint64_t deadline_ms = 0;
    std::string head;
    std::string answer;
    size_t written = 0;
    bool answering = false;
};

bool head_complete(const ScrapeConnection& c) {
    return c.head.size() >= kMaxMetricsRequestHead || c.head.find("\r\n\r\n") != std::string::npos;
}

void start_answer(ScrapeConnection& c) {
    c.answer = metrics_answer(c.head, process_metrics());
    c.answering = true;
}

// Reads what is there; false when the connection is done with (error).
bool read_ready(ScrapeConnection& c) {
    char buffer[1024];
    while (!c.answering) {
        size_t room = std::min(sizeof buffer, kMaxMetricsRequestHead - c.head.size());
        ssize_t n = ::recv(c.fd.get(), buffer, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        // The end of the request: judge the head as read so far.
        if (n == 0) {
            start_answer(c);
            break;
        }
        c.head.append(buffer, static_cast<size_t>(n));
        if (head_complete(c)) start_answer(c);
    }
    return true;
}

// Writes what the socket takes; false when the connection is done with
// (answered whole, or failed).
bool write_ready(ScrapeConnection& c) {
    while (c.written < c.answer.size()) {
        ssize_t n = ::send(c.fd.get(), c.answer.data() + c.written, c.answer.size() - c.written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        c.written += static_cast<size_t>(n);
    }
    ::shutdown(c.fd.get(), SHUT_WR);
    return false;
}

// Accepts every waiting connection; the oldest open one is dropped to make
// room past kMaxMetricsConnections. Returns false when out of descriptors
// with nothing left to drop (the caller pauses the listener).
bool accept_waiting(int listener, std::deque<ScrapeConnection>& open) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return true;
            if ((err == EMFILE || err == ENFILE) && !open.empty()) {
                open.pop_front();
                continue;
            }
            return false;
        }
        if (open.size() >= kMaxMetricsConnections) open.pop_front();
        ScrapeConnection accepted;
        accepted.fd = UniqueFd(fd);
        accepted.deadline_ms = monotonic_ms() + kMetricsConnectionDeadline;
        open.push_back(std::move(accepted));
    }
}

// One poll loop serves every scrape connection at once, each with an overall
// deadline, so no client (silent, slow, or not speaking HTTP) holds up
// another's answer.
void serve(UniqueFd listener) {
    pthread_setname_np(pthread_self(), "quib-metrics");
    int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);
    std::deque<ScrapeConnection> open;
    std::vector<pollfd> fds;
    uint64_t listener_paused_until = 0;
    bool warned = false;
    for (;;) {
        uint64_t now = monotonic_ms();
        // Expired connections are dropped unanswered.
        std::erase_if(open, [now](const ScrapeConnection& c) { return c.deadline_ms <= now; });
        uint64_t wake = listener_paused_until > now ? listener_paused_until : UINT64_MAX;
        fds.clear();
        fds.push_back({listener.get(), static_cast<short>(listener_paused_until > now ? 0 : POLLIN), 0});
        for (const ScrapeConnection& c : open) {
            fds.push_back({c.fd.get(), static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
            wake = std::min(wake, c.deadline_ms);
        }
        int timeout = wake == UINT64_MAX ? -1 : static_cast<int>(wake - now);
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(kMetricsAcceptRetry);
            continue;
        }
        // Connections first (their slots in `fds` follow the deque's order),
        // then new ones.
        size_t slot = 1;
        for (auto it = open.begin(); it != open.end(); ++slot) {
            short revents = fds[slot].revents;
            bool keep = true;
            if (revents != 0) {
                if (!it->answering) keep = read_ready(*it);
                if (keep && it->answering) keep = write_ready(*it);
            }
            it = keep ? std::next(it) : open.erase(it);
        }
        if (fds[0].revents & POLLIN) {
            if (accept_waiting(listener.get(), open)) {
                warned = false;
            } else {
                if (!warned) log_line("metrics accept error: " + os_error_text(errno));
                warned = true;
                listener_paused_until = monotonic_ms() + static_cast<uint64_t>(kMetricsAcceptRetry.count());
            }
        }
    }
}

}  // namespace

std::string metrics_answer(std::string_view head, const Metrics& metrics) {
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (line_end == std::string_view::npos || second == std::string_view::npos) {
        return answer("400 Bad Request", "", "text/plain", "bad request\n");
    }
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    target = target.substr(0, target.find('?'));
    if (target != "/metrics") return answer("404 Not Found", "", "text/plain", "not found\n");
    if (method != "GET") return answer("405 Method Not Allowed", "Allow: GET\r\n", "text/plain", "method not allowed\n");
    return answer("200 OK", "", "text/plain; version=0.0.4; charset=utf-8", render_metrics(metrics));
}

void start_metrics_server(uint16_t port) {
    auto listener = bind_listener(port);
    if (!listener) {
        log_line("WARN: cannot bind metrics listener 127.0.0.1:" + std::to_string(port) + ": " +
                 listener.error().text);
        return;
    }
    try {
        std::thread(serve, std::move(*listener)).detach();
    } catch (const std::system_error& e) {
        log_line(std::string("WARN: cannot start metrics thread: ") + e.what());
        return;
    }
    log_line("metrics on 127.0.0.1:" + std::to_string(port) + "/metrics");
}

}  // namespace quib
