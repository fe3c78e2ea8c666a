/*
 * Serves the metrics endpoint on one detached thread. The thread accepts one client at a time,
 * reads its request head, writes metrics_answer's reply, then shuts down the write side.
 * metrics_answer parses only the request line and builds each reply through answer, which always
 * sends Content-Length and Connection: close.
 */
#include "core/metrics_server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <thread>

#include "core/net.h"
#include "quib/log.h"

namespace quib {
namespace {

std::string answer(std::string_view status, std::string_view extra_fields, std::string_view content_type,
                   std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out.append(status).append("\r\nContent-Type: ").append(content_type);
    out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
    // extra_fields goes between the fixed fields and the blank line, so each field in it must end
    // in CRLF, as "Allow: GET\r\n" does.
    out.append("\r\nConnection: close\r\n").append(extra_fields).append("\r\n").append(body);
    return out;
}

std::string read_head(int fd) {
    std::string head;
    char buffer[1024];
    // Stops at the blank line, at end of input, on a failed read, or once 8192 bytes are held. The
    // size is checked before each 1024-byte read, so the head can reach 9215 bytes.
    while (head.size() < kMaxMetricsRequestHead && head.find("\r\n\r\n") == std::string::npos) {
        auto n = read_some(fd, buffer, sizeof buffer);
        if (!n || *n == 0) break;
        head.append(buffer, *n);
    }
    return head;
}

void serve(UniqueFd listener) {
    pthread_setname_np(pthread_self(), "quib-metrics");
    for (;;) {
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            log_line("metrics accept error: " + os_error_text(errno));
            // Out of descriptors or memory: let the relays have them for a
            // moment instead of spinning on the same error.
            std::this_thread::sleep_for(kMetricsAcceptRetry);
            continue;
        }
        UniqueFd client(fd);
        // The timeouts keep a silent or non-reading client from holding the only serving thread
        // longer than kMetricsIoTimeoutSeconds.
        timeval limit{.tv_sec = kMetricsIoTimeoutSeconds, .tv_usec = 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        (void)write_all(fd, metrics_answer(read_head(fd), process_metrics()));
        ::shutdown(fd, SHUT_WR);
    }
}

}  // namespace

std::string metrics_answer(std::string_view head, const Metrics& metrics) {
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // A head with no CRLF, or a request line with fewer than two spaces, gets 400.
    if (line_end == std::string_view::npos || second == std::string_view::npos) {
        return answer("400 Bad Request", "", "text/plain", "bad request\n");
    }
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    target = target.substr(0, target.find('?'));
    // The path is checked before the method, so "POST /other" gets 404, not 405, and "GET
    // /metrics?x=1" gets 200.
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
        // std::thread throws std::system_error when it cannot start a thread; the listener is
        // moved into the thread, which holds it from then on.
        std::thread(serve, std::move(*listener)).detach();
    } catch (const std::system_error& e) {
        log_line(std::string("WARN: cannot start metrics thread: ") + e.what());
        return;
    }
    log_line("metrics on 127.0.0.1:" + std::to_string(port) + "/metrics");
}

}  // namespace quib
