#include "exchange/finalize.h"

#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "quib/clock.h"

namespace quib {
namespace {

void append_traffic_log(TrafficLog& log, const std::string& line) {
    std::lock_guard lock(log.mutex);
    // One write per line so that concurrent appenders never interleave;
    // a failed write is dropped and the next exchange tries again.
    (void)::write(log.fd, line.data(), line.size());
}

}  // namespace

std::string traffic_log_line(const ExchangeOutcome& outcome, uint64_t ts_ms, uint64_t latency_ms) {
    nlohmann::ordered_json line;
    line["ts"] = ts_ms;
    line["host"] = outcome.host;
    line["method"] = outcome.method ? nlohmann::ordered_json(*outcome.method) : nlohmann::ordered_json(nullptr);
    line["path"] = outcome.path ? nlohmann::ordered_json(*outcome.path) : nlohmann::ordered_json(nullptr);
    line["status"] = outcome.status ? nlohmann::ordered_json(*outcome.status) : nlohmann::ordered_json(nullptr);
    line["tx"] = outcome.bytes_tx;
    line["rx"] = outcome.bytes_rx;
    line["ms"] = latency_ms;
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void finalize_exchange(const ProxyState& state, ExchangeOutcome outcome) {
    uint64_t finished_ms = now_ms();
    uint64_t latency_ms = finished_ms >= outcome.start_ms ? finished_ms - outcome.start_ms : 0;

    if (state.traffic_log && state.traffic_log->fd >= 0) {
        append_traffic_log(*state.traffic_log, traffic_log_line(outcome, now_ms(), latency_ms));
    }

    if (!outcome.provider) return;
    // Metering, the debug summary and the reporter events follow here.
}

}  // namespace quib
