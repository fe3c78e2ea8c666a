#pragma once
// Process-wide counters for the metrics endpoint. Every counter is a plain
// atomic bumped where the data already is (the finished-exchange record, a
// tunnel's start and end, a reporter post); nothing here blocks a relay
// except the short lock taken once per metered exchange to find its model's
// slot. The exposition text is built on the metrics thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quib/provider.h"

namespace quib {

// Distinct (provider, model) label pairs; later models count as model="other".
inline constexpr size_t kMaxModelLabels = 64;
// Longer model names are cut to this many bytes for their label.
inline constexpr size_t kMaxModelLabelBytes = 128;

enum class TunnelKind { Blind, Intercepted };
enum class UpstreamFailure { Connect, Handshake };
enum class ReporterEndpoint { Events, Usage, Aggregator };

// Upper bounds of the exchange latency histogram, in milliseconds.
inline constexpr std::array<uint64_t, 11> kLatencyBucketsMs = {50,   100,   250,   500,   1000, 2500,
                                                                5000, 10000, 30000, 60000, 300000};

// Response status classes 1xx..5xx, then "other" (outside 100..599), then "none".
inline constexpr size_t kStatusClasses = 7;
// Token counts per model: fresh input, cache read, cache write, output; each
// measured and estimated.
inline constexpr size_t kTokenKinds = 4;

using Count = std::atomic<uint64_t>;

struct ModelTokens {
    std::array<std::array<Count, 2>, kTokenKinds> counts{};  // [kind][measured]
    // Cost of the priced completions, in billionths of a US dollar.
    Count cost_nano_usd{0};
    // A priced completion was counted: the cost is shown, even when 0.
    std::atomic<bool> priced{false};
};

struct Metrics {
    std::array<Count, 2> tunnels_opened{};  // by TunnelKind
    std::atomic<int64_t> tunnels_open{0};
    // [provider row, or kProviders.size() for none][status class]
    std::array<std::array<Count, kStatusClasses>, kProviders.size() + 1> exchanges{};
    std::array<Count, 2> bytes_relayed{};  // to upstream, to client
    std::array<Count, 2> upstream_failures{};  // by UpstreamFailure
    std::array<std::array<Count, 2>, 3> reporter_posts{};  // [ReporterEndpoint][ok, error]
    Count reporter_queue_drops{0};
    std::array<Count, kLatencyBucketsMs.size() + 1> latency_buckets{};  // last: above every bound
    Count latency_sum_ms{0};

    // Model slots: claimed under the mutex, counted without it.
    struct ModelSlot {
        Provider provider = Provider::Anthropic;
        std::string model;
        ModelTokens tokens;
    };
    mutable std::mutex model_mutex;
    std::array<ModelSlot, kMaxModelLabels> model_slots;
    size_t model_slots_used = 0;  // guarded by model_mutex
    std::array<ModelTokens, kProviders.size()> other_models{};
};

// The process's counters.
Metrics& process_metrics();

// One tunnel opened; the returned guard keeps it in tunnels_open until it ends.
class OpenTunnel {
public:
    OpenTunnel(Metrics& metrics, TunnelKind kind);
    ~OpenTunnel();
    OpenTunnel(const OpenTunnel&) = delete;
    OpenTunnel& operator=(const OpenTunnel&) = delete;

private:
    Metrics& metrics_;
};

void count_bytes_relayed(Metrics& metrics, uint64_t to_upstream, uint64_t to_client);
void count_upstream_failure(Metrics& metrics, UpstreamFailure reason);
void count_reporter_post(Metrics& metrics, ReporterEndpoint endpoint, bool ok);
void count_queue_drop(Metrics& metrics);

// A finished exchange: its status class, latency and bytes.
void count_exchange(Metrics& metrics, std::optional<Provider> provider, std::optional<uint16_t> status,
                    uint64_t latency_ms, uint64_t bytes_tx, uint64_t bytes_rx);

struct TokenFigures {
    uint64_t fresh = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
    uint64_t output = 0;
    bool measured = false;
    // A completion the provider answered under this model name: only such a
    // completion claims one of the model labels; other tokens count under
    // model="other", so that made-up names in rejected requests cannot use
    // up the labels.
    bool claims_label = true;
    // The completion's cost in US dollars when its model has a price.
    std::optional<double> cost_usd = std::nullopt;
};
// Tokens of one metered exchange; an absent or empty model counts as
// "unknown". An exchange with no tokens and no cost counts nothing.
void count_tokens(Metrics& metrics, Provider provider, std::optional<std::string_view> model,
                  const TokenFigures& tokens);

// The Prometheus text exposition of every counter, HELP and TYPE included.
std::string render_metrics(const Metrics& metrics);

}  // namespace quib
