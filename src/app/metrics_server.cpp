/*
 * Runs the metrics listener on a detached thread whose single poll loop watches the listener, the
 * usage thread's wake descriptor (when a ledger is configured) and every open connection. Each
 * connection reads its request head, is routed, and is either answered at once (metrics, routing
 * errors, or no usage service) or handed to the usage thread and marked waiting. Answers from the
 * usage thread come back by connection id when the wake descriptor is readable. The slots in the
 * poll array follow the deque's order, so connections are only appended after the slot walk, never
 * during it.
 */
#include "app/metrics_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "app/usage_page.h"
#include "app/usage_service.h"
#include "base/net.h"
#include "quib/clock.h"
#include "quib/log.h"

namespace quib {
namespace {

std::string answer(std::string_view status, std::string_view extra_fields, std::string_view content_type,
                   std::string_view body) {
    return http_answer(status, extra_fields, content_type, body);
}

// One scrape connection: its head as read so far, then (after waiting for
// the usage thread, for the page) its answer as written so far.
struct ScrapeConnection {
    UniqueFd fd;
    // Matched against the id the usage thread returns with an answer; ids start at 1 from
    // accept_waiting.
    uint64_t id = 0;
    // Absolute monotonic milliseconds; the loop erases the connection unanswered once this passes.
    uint64_t deadline_ms = 0;
    std::string head;
    std::string answer;
    // Offset into `answer` already sent.
    size_t written = 0;
    bool waiting = false;  // for the usage thread's answer
    // With `waiting`, this is the connection's state: neither means still reading the head,
    // `waiting` means the usage thread has it, `answering` means writing.
    bool answering = false;
};

// A head that reaches the size cap is judged even without its blank line, so routing then usually
// answers 400.
bool head_complete(const ScrapeConnection& c) {
    return c.head.size() >= kMaxMetricsRequestHead || c.head.find("\r\n\r\n") != std::string::npos;
}

// Sets either `waiting` or `answering`, so read_ready's loop always stops after this call.
void start_answer(ScrapeConnection& c, UsageService* usage) {
    auto routed = route_metrics_request(c.head);
    auto* request = std::get_if<MetricsRequest>(&routed);
    if (request && request->target != MetricsTarget::Metrics && usage) {
        UsageRequest job;
        job.connection = c.id;
        job.target = request->target == MetricsTarget::Page ? UsageTarget::Page : UsageTarget::Json;
        // Leaves kUsageAnswerReserve before the deadline for writing; the min keeps the
        // subtraction from wrapping, so a deadline smaller than the reserve gives 0.
        job.read_until_ms = c.deadline_ms - std::min(c.deadline_ms, kUsageAnswerReserve);
        bool queued = false;
        if (job.target == UsageTarget::Json) {
            auto query = parse_usage_query(request->query);
            if (!query) {
                // A bad query is answered here, before the job reaches the usage thread.
                c.answer = answer("400 Bad Request", "", "text/plain; charset=utf-8", query.error().text + "\n");
                c.answering = true;
                return;
            }
            job.query = *query;
        }
        queued = usage->submit(job);
        if (queued) {
            c.waiting = true;
            return;
        }
        // The usage thread refused the job, so the client is told to retry instead of waiting out
        // its deadline.
        c.answer = answer("503 Service Unavailable", "Retry-After: 1\r\n", "text/plain", "busy\n");
        c.answering = true;
        return;
    }
    // Reached for /metrics, for any routing error, and for the page or JSON when there is no usage
    // service; metrics_answer routes the head again.
    c.answer = metrics_answer(c.head, process_metrics());
    c.answering = true;
}

// Reads what is there; false when the connection is done with (error).
bool read_ready(ScrapeConnection& c, UsageService* usage) {
    char buffer[1024];
    while (!c.answering && !c.waiting) {
        // Caps the head at kMaxMetricsRequestHead: with 8000 bytes held, room is min(1024, 192) =
        // 192. At the cap head_complete is true and the loop ends, so recv never gets a room of
        // zero.
        size_t room = std::min(sizeof buffer, kMaxMetricsRequestHead - c.head.size());
        ssize_t n = ::recv(c.fd.get(), buffer, room, 0);
        if (n < 0 && errno == EINTR) continue;
        // No data yet keeps the connection for the next poll; any other error drops it.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        // The end of the request: judge the head as read so far.
        if (n == 0) {
            start_answer(c, usage);
            break;
        }
        c.head.append(buffer, static_cast<size_t>(n));
        if (head_complete(c)) start_answer(c, usage);
    }
    return true;
}

// Writes what the socket takes; false when the connection is done with
// (answered whole, or failed).
bool write_ready(ScrapeConnection& c) {
    while (c.written < c.answer.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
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
bool accept_waiting(int listener, std::deque<ScrapeConnection>& open, uint64_t& next_id) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return true;
            // Out of descriptors: dropping the oldest connection frees one, so accepting is tried
            // again.
            if ((err == EMFILE || err == ENFILE) && !open.empty()) {
                open.pop_front();
                continue;
            }
            return false;
        }
        // Keeps at most kMaxMetricsConnections open by dropping the oldest, possibly one still
        // unanswered.
        if (open.size() >= kMaxMetricsConnections) open.pop_front();
        ScrapeConnection accepted;
        accepted.fd = UniqueFd(fd);
        accepted.id = ++next_id;
        accepted.deadline_ms = monotonic_ms() + kMetricsConnectionDeadline;
        open.push_back(std::move(accepted));
    }
}

// One poll loop serves every scrape connection at once, each with an overall
// deadline, so no client (silent, slow, or not speaking HTTP) holds up
// another's answer.
void serve(UniqueFd listener, std::unique_ptr<UsageService> usage) {
    pthread_setname_np(pthread_self(), "quib-metrics");
    // A non-blocking listener lets accept_waiting stop on EAGAIN instead of blocking the loop.
    int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK);
    std::deque<ScrapeConnection> open;
    std::vector<pollfd> fds;
    uint64_t listener_paused_until = 0;
    uint64_t next_id = 0;
    bool warned = false;
    // Slots in `fds`: the listener, the usage thread's eventfd, then the
    // connections in the deque's order.
    const size_t first_connection = usage ? 2 : 1;
    for (;;) {
        uint64_t now = monotonic_ms();
        // Expired connections are dropped unanswered.
        std::erase_if(open, [now](const ScrapeConnection& c) { return c.deadline_ms <= now; });
        // The poll timeout is the earliest of the listener's pause end and every deadline. Expired
        // connections were just erased, so each deadline is later than now: with now 1000 and one
        // deadline at 1400, poll waits 400 ms.
        uint64_t wake = listener_paused_until > now ? listener_paused_until : UINT64_MAX;
        fds.clear();
        // A paused listener is still polled but with no events.
        fds.push_back({listener.get(), static_cast<short>(listener_paused_until > now ? 0 : POLLIN), 0});
        if (usage) fds.push_back({usage->wake_fd(), POLLIN, 0});
        for (const ScrapeConnection& c : open) {
            // A waiting connection asks for no events, yet poll still reports POLLHUP and POLLERR,
            // which the slot walk uses to drop it.
            short events = c.waiting ? 0 : c.answering ? POLLOUT : POLLIN;
            fds.push_back({c.fd.get(), events, 0});
            wake = std::min(wake, c.deadline_ms);
        }
        int timeout = wake == UINT64_MAX ? -1 : static_cast<int>(wake - now);
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            // A poll failure other than a signal is retried after a short sleep so the loop does
            // not spin.
            if (errno != EINTR) std::this_thread::sleep_for(kMetricsAcceptRetry);
            continue;
        }
        // Answers of the usage thread go to their connections (a dropped
        // connection's answer is dropped with it); those are written below.
        if (usage && (fds[1].revents & POLLIN)) {
            for (auto& [id, made] : usage->take_answers()) {
                auto it = std::find_if(open.begin(), open.end(), [id](const ScrapeConnection& c) { return c.id == id; });
                // Answers for connections dropped meanwhile, or no longer waiting, are discarded.
                if (it == open.end() || !it->waiting) continue;
                it->answer = std::move(made);
                it->waiting = false;
                it->answering = true;
                it->written = 0;
            }
        }
        // Connections first (their slots in `fds` follow the deque's order),
        // then new ones.
        size_t slot = first_connection;
        for (auto it = open.begin(); it != open.end(); ++slot) {
            short revents = fds[slot].revents;
            bool keep = true;
            if (it->waiting) {
                // Gone while its page was being made.
                keep = (revents & (POLLHUP | POLLERR)) == 0;
            } else if (revents != 0 || (it->answering && it->written == 0)) {
                if (!it->answering) keep = read_ready(*it, usage.get());
                // An answer started by the read is written at once.
                if (keep && it->answering) keep = write_ready(*it);
            }
            it = keep ? std::next(it) : open.erase(it);
        }
        // Accepting comes after the slot walk, so new connections do not shift the slots this pass
        // reads.
        if (fds[0].revents & POLLIN) {
            if (accept_waiting(listener.get(), open, next_id)) {
                warned = false;
            } else {
                if (!warned) log_line("metrics accept error: " + os_error_text(errno));
                warned = true;
                // Stops polling the listener for kMetricsAcceptRetry; `warned` keeps this to one
                // log line until an accept succeeds.
                listener_paused_until = monotonic_ms() + static_cast<uint64_t>(kMetricsAcceptRetry.count());
            }
        }
    }
}

}  // namespace

// Sends Content-Length and Connection: close. Each extra field must end in CRLF, because the lone
// CRLF appended after them ends the head.
std::string http_answer(std::string_view status, std::string_view extra_fields, std::string_view content_type,
                        std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out.append(status).append("\r\nContent-Type: ").append(content_type);
    out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
    out.append("\r\nConnection: close\r\n").append(extra_fields).append("\r\n").append(body);
    return out;
}

// Only the request line up to the first CRLF is read; it needs two spaces. "GET /usage.json?from=1
// HTTP/1.1" gives UsageJson with query "from=1", a view into `head`.
std::variant<MetricsRequest, std::string> route_metrics_request(std::string_view head) {
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (line_end == std::string_view::npos || second == std::string_view::npos) {
        return answer("400 Bad Request", "", "text/plain", "bad request\n");
    }
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    size_t mark = target.find('?');
    MetricsRequest request;
    if (mark != std::string_view::npos) request.query = target.substr(mark + 1);
    target = target.substr(0, mark);
    if (target == "/metrics") {
        request.target = MetricsTarget::Metrics;
    } else if (target == "/") {
        request.target = MetricsTarget::Page;
    } else if (target == "/usage.json") {
        request.target = MetricsTarget::UsageJson;
    } else {
        return answer("404 Not Found", "", "text/plain", "not found\n");
    }
    // The path is checked before the method, so a POST to an unknown path is answered 404, not
    // 405.
    if (method != "GET") return answer("405 Method Not Allowed", "Allow: GET\r\n", "text/plain", "method not allowed\n");
    return request;
}

std::string metrics_answer(std::string_view head, const Metrics& metrics) {
    auto routed = route_metrics_request(head);
    // Routing errors are already complete answers.
    if (auto* error = std::get_if<std::string>(&routed)) return std::move(*error);
    switch (std::get<MetricsRequest>(routed).target) {
        case MetricsTarget::Metrics:
            return answer("200 OK", "", "text/plain; version=0.0.4; charset=utf-8", render_metrics(metrics));
        case MetricsTarget::Page: {
            UsagePageData data;
            data.live = read_live_counters(metrics);
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            // Wall-clock milliseconds: tv_sec 2 with tv_nsec 500000000 gives 2500.
            data.now_ms = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
            return answer("200 OK",
                          "Content-Security-Policy: " + usage_page_csp() +
                              "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n",
                          "text/html; charset=utf-8", usage_page_html(data));
        }
        // This function is the answer when no ledger is read, so the JSON asks for one to be
        // configured.
        case MetricsTarget::UsageJson:
            return answer("404 Not Found", "", "text/plain",
                          "no usage ledger: start the proxy with TOVARIN_QUIB_USAGE_LOG=PATH\n");
    }
    // Reached only by a target value outside the three cases.
    return answer("404 Not Found", "", "text/plain", "not found\n");
}

void start_metrics_server(uint16_t port, UsagePageSetup usage) {
    auto listener = bind_listener(port);
    if (!listener) {
        log_line("WARN: cannot bind metrics listener 127.0.0.1:" + std::to_string(port) + ": " +
                 listener.error().text);
        return;
    }
    std::unique_ptr<UsageService> service;
    // If the usage thread cannot start, the service stays empty and the page is served through
    // metrics_answer.
    if (usage.ledger_path) {
        auto started = UsageService::start(
            UsageSource{.ledger_path = *usage.ledger_path, .prices = usage.prices, .prices_file = usage.prices_file},
            process_metrics());
        if (started) {
            service = std::move(*started);
        } else {
            log_line("WARN: cannot start usage page thread: " + started.error().text + "; the page shows no usage");
        }
    }
    try {
        // The thread takes ownership of the listener and the service. If it cannot start,
        // std::thread throws system_error, and nothing is served.
        std::thread(serve, std::move(*listener), std::move(service)).detach();
    } catch (const std::system_error& e) {
        log_line(std::string("WARN: cannot start metrics thread: ") + e.what());
        return;
    }
    log_line("metrics on 127.0.0.1:" + std::to_string(port) + "/metrics");
}

}  // namespace quib
