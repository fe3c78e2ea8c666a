#include "quib/task_metrics.h"

#include <limits>

#include "quib/log.h"
#include "quib/sinks.h"

namespace quib {
namespace {

// The member as a signed 64-bit integer, when it is one.
std::optional<int64_t> int64_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        uint64_t value = it->get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(value);
    }
    return it->get<int64_t>();
}

}  // namespace

void capture_task_metrics(SinkState&, LogForwarder&, const RequestCompleted&, std::string_view, uint64_t) {}

bool rate_clock_started(const SinkState&) { return false; }

void rate_tick(SinkState&, LogForwarder&, uint64_t) {}

void deliver_task_metrics(SinkState& sinks, ApiClient& client, LogForwarder& log) {
    std::vector<std::string> points = std::move(sinks.metrics.items);
    sinks.metrics = {};
    if (points.empty()) return;
    auto sent = send_events(client, points);
    if (!sent) {
        write_stderr_line("WARNING: QUIB task-metrics send failed: " + sent.error());
        push_line(log, "[QUIB-METRICS] ERR (dropped " + std::to_string(points.size()) + ") " + sent.error());
        return;
    }
    const nlohmann::json& answer = *sent;
    const nlohmann::json& data = answer.is_object() && answer.contains("data") ? answer["data"] : answer;
    int64_t added = int64_member(data, "added").value_or(-1);
    int64_t errors = int64_member(data, "errors").value_or(0);
    std::string line = "[QUIB-METRICS] add_batch sent=" + std::to_string(points.size()) +
                       " added=" + std::to_string(added);
    if (errors >= 1) {
        std::string info;
        if (data.is_object() && data.contains("errors_info")) info = compact_json(data["errors_info"]);
        line += " errors=" + std::to_string(errors) + " info=" + info;
    } else {
        line += " errors=0";
    }
    push_line(log, line);
}

}  // namespace quib
