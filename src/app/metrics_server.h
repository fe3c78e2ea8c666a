#pragma once
// The metrics endpoint: a second listener on 127.0.0.1 answering
// "GET /metrics" with the counters in the Prometheus text format, on a thread
// of its own ("quib-metrics") that never touches a relay. One poll loop
// serves every open scrape connection at once: a client that is silent,
// slow or speaks something else holds up nobody else's scrape.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quib/metrics.h"

namespace quib {

// A scrape's request head is read up to this many bytes.
inline constexpr size_t kMaxMetricsRequestHead = 8192;
// A scrape connection is answered and closed within this time of its accept,
// or dropped unanswered.
inline constexpr uint64_t kMetricsConnectionDeadline = 1000;  // ms
// Scrape connections open at once; a new one past this drops the oldest.
inline constexpr size_t kMaxMetricsConnections = 64;
// Pause of the listener after an accept failed for want of descriptors
// (with no scrape connection left to drop).
inline constexpr std::chrono::milliseconds kMetricsAcceptRetry{100};

// The whole HTTP/1.1 answer to one request head: 200 with the exposition for
// GET /metrics, 405 for another method, 404 for another path, 400 for a head
// that does not parse.
std::string metrics_answer(std::string_view head, const Metrics& metrics);

// Binds 127.0.0.1:port and starts the thread; a bind failure is one warning
// line and no endpoint (the proxy itself goes on).
void start_metrics_server(uint16_t port);

}  // namespace quib
