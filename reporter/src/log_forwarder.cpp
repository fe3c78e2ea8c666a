/*
 * Buffers log lines for one task and worker and sends them to the backend as JSON log events.
 * push_line keeps up to kMaxPendingLogLines lines and counts the rest as dropped. take_log_events
 * drains the buffer and adds one warning line carrying the dropped count. flush_logs sends the
 * drained events and reports a failed send on stderr.
 */
#include "quib/log_forwarder.h"

#include "quib/clock.h"
#include "quib/log.h"

namespace quib {

LogForwarder make_log_forwarder(std::string task, std::string_view worker_id) {
    LogForwarder log;
    log.task = std::move(task);
    // An empty worker id falls back to a fixed worker name.
    log.worker = worker_id.empty() ? "tovarin-quib-reporter" : std::string(worker_id);
    return log;
}

void push_line(LogForwarder& log, std::string_view line) {
    if (log.lines.size() < kMaxPendingLogLines) {
        log.lines.emplace_back(line);
    } else {
        ++log.dropped;
    }
}

std::vector<std::string> take_log_events(LogForwarder& log, uint64_t now_ms) {
    if (log.lines.empty() && log.dropped == 0) return {};
    std::vector<std::string> lines = std::move(log.lines);
    log.lines.clear();
    if (log.dropped > 0) {
        lines.push_back("[QUIB-WARN] reporter buffer overflow, dropped " + std::to_string(log.dropped) + " lines");
        log.dropped = 0;
    }
    std::vector<std::string> events;
    events.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        // The timestamp is now_ms plus the line's index, so lines drained together keep their
        // order. For example, three lines at now_ms 5000 get 5000, 5001 and 5002, and the warning
        // line comes last.
        nlohmann::json event = {
            {"level", "INFO"}, {"msg", std::move(lines[i])}, {"task", log.task},
            {"timestamp", now_ms + i}, {"type", "log"}, {"worker", log.worker},
        };
        events.push_back(compact_json(event));
    }
    return events;
}

void flush_logs(LogForwarder& log, ApiClient& client) {
    std::vector<std::string> events = take_log_events(log, now_ms());
    if (events.empty()) return;
    if (auto sent = send_events(client, events); !sent) {
        write_stderr_line("WARNING: QUIB reporter log forwarding failed: " + sent.error().text);
    }
}

}  // namespace quib
