#pragma once
// The metrics endpoint: a second listener on 127.0.0.1 answering
// "GET /metrics" with the counters in the Prometheus text format, on a thread
// of its own ("quib-metrics") that never touches a relay. One poll loop
// serves every open scrape connection at once: a client that is silent,
// slow or speaks something else holds up nobody else's scrape. The same
// listener serves the usage page ("GET /") and "GET /usage.json"; their
// ledger reading runs on the usage thread (app/usage_service.h), and the
// loop only hands requests over and collects answers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "quib/metrics.h"
#include "quib/prices.h"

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

// One whole HTTP/1.1 answer that closes the connection; `extra_fields` are
// complete header lines.
std::string http_answer(std::string_view status, std::string_view extra_fields, std::string_view content_type,
                        std::string_view body);

enum class MetricsTarget { Metrics, Page, UsageJson };
struct MetricsRequest {
    MetricsTarget target = MetricsTarget::Metrics;
    std::string_view query;  // after "?", a view into the head
};
// A GET of one of the listener's paths, or the whole answer when the head is
// anything else: 405 for another method, 404 for another path, 400 for a
// head that does not parse.
std::variant<MetricsRequest, std::string> route_metrics_request(std::string_view head);

// The whole HTTP/1.1 answer to one request head without a ledger: 200 with
// the exposition for GET /metrics, the page saying how to turn a ledger on
// for GET /, 404 for GET /usage.json, and the errors of route_metrics_request.
std::string metrics_answer(std::string_view head, const Metrics& metrics);

// What the usage page reads: the ledger (none: the page says how to turn one
// on) and the prices it is costed with.
struct UsagePageSetup {
    std::optional<std::string> ledger_path;
    std::shared_ptr<const PriceTable> prices;
    std::string prices_file;
};

// Binds 127.0.0.1:port and starts the thread (and the usage thread when a
// ledger is configured); a bind failure is one warning line and no endpoint
// (the proxy itself goes on).
void start_metrics_server(uint16_t port, UsagePageSetup usage = {});

}  // namespace quib
