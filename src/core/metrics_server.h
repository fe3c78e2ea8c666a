#pragma once
// The metrics endpoint: a second listener on 127.0.0.1 answering
// "GET /metrics" with the counters in the Prometheus text format, on a thread
// of its own ("quib-metrics") that serves one scrape at a time and never
// touches a relay.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quib/metrics.h"

namespace quib {

// A scrape's request head is read up to this many bytes.
inline constexpr size_t kMaxMetricsRequestHead = 8192;
// A scrape client that stays silent (or stops reading) this long is dropped.
inline constexpr int kMetricsIoTimeoutSeconds = 5;
// Pause after a failed accept before the next one.
inline constexpr std::chrono::milliseconds kMetricsAcceptRetry{100};

// The whole HTTP/1.1 answer to one request head: 200 with the exposition for
// GET /metrics, 405 for another method, 404 for another path, 400 for a head
// that does not parse.
std::string metrics_answer(std::string_view head, const Metrics& metrics);

// Binds 127.0.0.1:port and starts the thread; a bind failure is one warning
// line and no endpoint (the proxy itself goes on).
void start_metrics_server(uint16_t port);

}  // namespace quib
