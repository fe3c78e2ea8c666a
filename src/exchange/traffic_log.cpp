#include <nlohmann/json.hpp>

#include "exchange/finished.h"
#include "exchange/log_format.h"

namespace quib {

std::string traffic_log_line(const ExchangeOutcome& outcome, uint64_t ts_ms, uint64_t latency_ms) {
    nlohmann::ordered_json line;
    line["ts"] = ts_ms;
    line["host"] = outcome.host;
    line["method"] = outcome.method ? nlohmann::ordered_json(*outcome.method) : nlohmann::ordered_json(nullptr);
    line["path"] = outcome.path ? nlohmann::ordered_json(redact_path(*outcome.path)) : nlohmann::ordered_json(nullptr);
    line["status"] = outcome.status ? nlohmann::ordered_json(*outcome.status) : nlohmann::ordered_json(nullptr);
    line["tx"] = reported_tx(outcome);
    line["rx"] = reported_rx(outcome);
    line["ms"] = latency_ms;
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void write_traffic_log(const ProxyState& state, FinishedExchange& exchange) {
    if (!state.traffic_log) return;
    // One whole line per exchange under the file's lock, so concurrent
    // appenders never interleave; a failed write is dropped (one warning per
    // run of failures) and the next exchange tries again.
    state.traffic_log->append(traffic_log_line(exchange.outcome, exchange.finished_ms, exchange.latency_ms));
}

}  // namespace quib
