/*
 * Bumps and renders the process-wide counters declared in metrics.h. Counting functions add to
 * relaxed atomics in fixed arrays indexed by enum values or by a provider row. Only model token
 * counts need a lookup: tokens_for finds or claims a slot under model_mutex, and the counts are
 * then added without the lock. render_metrics reads each counter into Prometheus exposition text
 * in a fixed order of families, with label values escaped by label_value and model names shaped by
 * model_label.
 */
#include "quib/metrics.h"

#include <cmath>
#include <cstdio>

#include "quib/env.h"

namespace quib {
namespace {

// Counters are independent totals read only for display, so no ordering between them is needed.
constexpr auto kRelaxed = std::memory_order_relaxed;
// Row for exchanges with no provider: one past the last provider, which is why exchanges has
// kProviders.size() + 1 rows.
constexpr size_t kNoProvider = kProviders.size();
constexpr std::array<std::string_view, kStatusClasses> kStatusClassNames = {"1xx", "2xx", "3xx", "4xx",
                                                                              "5xx", "other", "none"};
constexpr std::array<std::string_view, kTokenKinds> kTokenKindNames = {"fresh_input", "cache_read", "cache_write",
                                                                        "output"};
constexpr std::array<std::string_view, 2> kTunnelKindNames = {"blind", "intercepted"};
constexpr std::array<std::string_view, 2> kDirectionNames = {"to_upstream", "to_client"};
constexpr std::array<std::string_view, 2> kFailureNames = {"connect", "handshake"};
constexpr std::array<std::string_view, 3> kEndpointNames = {"events", "usage", "aggregator"};
constexpr std::array<std::string_view, 2> kResultNames = {"ok", "error"};

size_t status_class(std::optional<uint16_t> status) {
    if (!status) return 6;
    if (*status < 100 || *status > 599) return 5;
    // Maps 100..599 to indexes 0..4 by hundreds: 404 gives 4 - 1 = 3, which is "4xx". A status of
    // 99 or 600 gives 5, and a missing status gives 6.
    return *status / 100 - 1;
}

std::string_view provider_label(size_t row) { return row == kNoProvider ? "none" : kProviders[row].key; }

// A label value as the exposition format writes it: backslash, double quote
// and line feed escaped.
std::string label_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The model's label text: valid UTF-8, at most kMaxModelLabelBytes before the lossy repair.
std::string model_label(std::optional<std::string_view> model) {
    if (!model || model->empty()) return "unknown";
    // The cut can fall inside a multi-byte character; utf8_lossy then replaces the remaining bytes
    // of that character with one replacement character.
    return utf8_lossy(model->substr(0, kMaxModelLabelBytes));
}

// Finds the counters for a (provider, model) pair. It uses an existing slot with that name if
// there is one. Otherwise it claims a new slot while one is free and the caller may claim.
// Otherwise it falls back to the provider's "other" entry.
ModelTokens& tokens_for(Metrics& metrics, Provider provider, const std::string& model, bool claims_label) {
    // Search and claim happen under one lock, so two threads counting the same new model cannot
    // claim two slots for it.
    std::lock_guard lock(metrics.model_mutex);
    // An existing slot is used even when claims_label is false, so once a name has its own label,
    // all of its tokens go there.
    for (size_t i = 0; i < metrics.model_slots_used; ++i) {
        Metrics::ModelSlot& slot = metrics.model_slots[i];
        if (slot.provider == provider && slot.model == model) return slot.tokens;
    }
    // Tokens that may not claim a label, and tokens for a new model once all 64 slots are taken,
    // go to the provider's "other" entry, indexed by the Provider value.
    if (!claims_label || metrics.model_slots_used == kMaxModelLabels) {
        return metrics.other_models[static_cast<size_t>(provider)];
    }
    // Slots are filled in order and never released, so the returned reference stays valid after
    // the lock is dropped, and callers add to its atomics unlocked.
    Metrics::ModelSlot& slot = metrics.model_slots[metrics.model_slots_used++];
    slot.provider = provider;
    slot.model = model;
    return slot.tokens;
}

// Every family gets its HELP and TYPE lines before its samples, even when it ends up with no
// samples.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// One sample line; `labels` is the text between the braces (empty: none).
void sample(std::string& out, std::string_view name, std::string_view labels, uint64_t value) {
    out.append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.append(" ").append(std::to_string(value)).append("\n");
}

// Builds name="value" with the value escaped: the model a"b becomes model="a\"b".
std::string label(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + label_value(value) + "\"";
}

// Calls `visit(provider key, model, tokens)` for every model label: the
// claimed (provider, model) slots under the slot lock, then each provider's
// "other".
template <class Visit>
void for_each_model_label(const Metrics& metrics, Visit&& visit) {
    {
        // Claimed slots are read under the lock, since model_slots_used and a slot's name change
        // only under it; the fixed other_models entries are read unlocked.
        std::lock_guard lock(metrics.model_mutex);
        for (size_t i = 0; i < metrics.model_slots_used; ++i) {
            const Metrics::ModelSlot& slot = metrics.model_slots[i];
            visit(provider_info(slot.provider).key, slot.model, slot.tokens);
        }
    }
    for (size_t row = 0; row < kProviders.size(); ++row) visit(kProviders[row].key, "other", metrics.other_models[row]);
}

void token_samples(std::string& out, std::string_view provider, std::string_view model, const ModelTokens& tokens) {
    for (size_t kind = 0; kind < kTokenKinds; ++kind) {
        for (size_t measured = 0; measured < 2; ++measured) {
            uint64_t value = tokens.counts[kind][measured].load(kRelaxed);
            // Zero counts are left out, so a model shows only the kinds and sources it has.
            if (value == 0) continue;
            sample(out, "quib_tokens_total",
                   label("provider", provider) + "," + label("model", model) + "," +
                       label("kind", kTokenKindNames[kind]) + "," +
                       label("source", measured ? "measured" : "estimated"),
                   value);
        }
    }
}

void cost_sample(std::string& out, std::string_view provider, std::string_view model, const ModelTokens& tokens) {
    // Unpriced entries print no cost line; the priced flag set by count_tokens makes a line appear
    // even when the cost is 0.
    if (!tokens.priced.load(kRelaxed)) return;
    uint64_t nano = tokens.cost_nano_usd.load(kRelaxed);
    char text[64];
    // Integer formatting avoids floating-point rounding: 1500000000 billionths prints as
    // "1.500000000".
    std::snprintf(text, sizeof text, "%llu.%09llu", static_cast<unsigned long long>(nano / 1000000000),
                  static_cast<unsigned long long>(nano % 1000000000));
    out.append("quib_cost_usd_total{")
        .append(label("provider", provider) + "," + label("model", model))
        .append("} ")
        .append(text)
        .append("\n");
}

// Dollars as billionths, rounded; beyond the 64-bit range, its largest value.
uint64_t nano_usd(double usd) {
    double nano = usd * 1e9;
    // Negative, zero and NaN costs all fail this test and add nothing.
    if (!(nano > 0)) return 0;
    if (nano >= 18446744073709549568.0) return UINT64_MAX;
    // Rounded to the nearest billionth: 0.0000000016 dollars is 1.6 billionths, rounded to 2.
    return static_cast<uint64_t>(std::round(nano));
}

// Milliseconds as seconds with three decimals.
std::string seconds_text(uint64_t ms) {
    // The millisecond part is padded to three digits: 50 gives "0.050" and 2500 gives "2.500".
    std::string frac = std::to_string(ms % 1000);
    return std::to_string(ms / 1000) + "." + std::string(3 - frac.size(), '0') + frac;
}

}  // namespace

Metrics& process_metrics() {
    // One instance for the process, built on first use.
    static Metrics metrics;
    return metrics;
}

OpenTunnel::OpenTunnel(Metrics& metrics, TunnelKind kind) : metrics_(metrics) {
    metrics_.tunnels_opened[static_cast<size_t>(kind)].fetch_add(1, kRelaxed);
    metrics_.tunnels_open.fetch_add(1, kRelaxed);
}

// Undoes only the open gauge; tunnels_opened stays a running total.
OpenTunnel::~OpenTunnel() { metrics_.tunnels_open.fetch_sub(1, kRelaxed); }

void count_bytes_relayed(Metrics& metrics, uint64_t to_upstream, uint64_t to_client) {
    metrics.bytes_relayed[0].fetch_add(to_upstream, kRelaxed);
    metrics.bytes_relayed[1].fetch_add(to_client, kRelaxed);
}

void count_upstream_failure(Metrics& metrics, UpstreamFailure reason) {
    metrics.upstream_failures[static_cast<size_t>(reason)].fetch_add(1, kRelaxed);
}

void count_reporter_post(Metrics& metrics, ReporterEndpoint endpoint, bool ok) {
    // Column 0 counts successes and column 1 failures, the order of kResultNames.
    metrics.reporter_posts[static_cast<size_t>(endpoint)][ok ? 0 : 1].fetch_add(1, kRelaxed);
}

void count_queue_drop(Metrics& metrics) { metrics.reporter_queue_drops.fetch_add(1, kRelaxed); }

void count_exchange(Metrics& metrics, std::optional<Provider> provider, std::optional<uint16_t> status,
                    uint64_t latency_ms, uint64_t bytes_tx, uint64_t bytes_rx) {
    // Exchanges without a provider count in the extra last row.
    size_t row = provider ? static_cast<size_t>(*provider) : kNoProvider;
    metrics.exchanges[row][status_class(status)].fetch_add(1, kRelaxed);
    count_bytes_relayed(metrics, bytes_tx, bytes_rx);
    // Each bound is inclusive, as the le label requires: 100 ms lands in the 100 bucket, 101 ms in
    // the 250 bucket, and anything above 300000 in the last slot.
    size_t bucket = 0;
    while (bucket < kLatencyBucketsMs.size() && latency_ms > kLatencyBucketsMs[bucket]) ++bucket;
    metrics.latency_buckets[bucket].fetch_add(1, kRelaxed);
    metrics.latency_sum_ms.fetch_add(latency_ms, kRelaxed);
}

void count_tokens(Metrics& metrics, Provider provider, std::optional<std::string_view> model,
                  const TokenFigures& tokens) {
    const std::array<uint64_t, kTokenKinds> values = {tokens.fresh, tokens.cache_read, tokens.cache_write,
                                                      tokens.output};
    // True when any of the four counts is non-zero, found by comparing against a zero-filled
    // array.
    bool any_tokens = values != std::array<uint64_t, kTokenKinds>{};
    // Returning here skips tokens_for, so an empty call never claims a model label.
    if (!any_tokens && !tokens.cost_usd) return;
    ModelTokens& slot = tokens_for(metrics, provider, model_label(model), tokens.claims_label);
    // Index 1 holds counts the provider reported, index 0 estimated ones.
    size_t measured = tokens.measured ? 1 : 0;
    for (size_t kind = 0; kind < kTokenKinds; ++kind) {
        if (values[kind] != 0) slot.counts[kind][measured].fetch_add(values[kind], kRelaxed);
    }
    if (tokens.cost_usd) {
        slot.cost_nano_usd.fetch_add(nano_usd(*tokens.cost_usd), kRelaxed);
        slot.priced.store(true, kRelaxed);
    }
}

std::string render_metrics(const Metrics& metrics) {
    std::string out;

    family(out, "quib_tunnels_opened_total", "counter", "Tunnels opened after a CONNECT, by kind.");
    for (size_t kind = 0; kind < 2; ++kind) {
        sample(out, "quib_tunnels_opened_total", label("kind", kTunnelKindNames[kind]),
               metrics.tunnels_opened[kind].load(kRelaxed));
    }

    family(out, "quib_tunnels_open", "gauge", "Tunnels open now.");
    int64_t open = metrics.tunnels_open.load(kRelaxed);
    // A negative gauge reading is shown as 0, since sample takes an unsigned value.
    sample(out, "quib_tunnels_open", "", open > 0 ? static_cast<uint64_t>(open) : 0);

    family(out, "quib_exchanges_total", "counter", "Finished decrypted exchanges, by provider and status class.");
    for (size_t row = 0; row <= kNoProvider; ++row) {
        for (size_t cls = 0; cls < kStatusClasses; ++cls) {
            uint64_t value = metrics.exchanges[row][cls].load(kRelaxed);
            // Zero classes are skipped except 2xx (index 1), so every provider row, "none"
            // included, always has at least one sample.
            if (value == 0 && cls != 1) continue;
            sample(out, "quib_exchanges_total",
                   label("provider", provider_label(row)) + "," + label("status_class", kStatusClassNames[cls]), value);
        }
    }

    family(out, "quib_tokens_total", "counter",
           "Tokens of metered exchanges, by provider, model, kind and whether the provider reported them.");
    // The model labels are walked once per family, because each family's samples must follow its
    // own HELP and TYPE lines.
    for_each_model_label(metrics, [&](std::string_view provider, std::string_view model, const ModelTokens& tokens) {
        token_samples(out, provider, model, tokens);
    });

    family(out, "quib_cost_usd_total", "counter",
           "Cost in US dollars of metered completions of priced models, by provider and model.");
    for_each_model_label(metrics, [&](std::string_view provider, std::string_view model, const ModelTokens& tokens) {
        cost_sample(out, provider, model, tokens);
    });

    family(out, "quib_relayed_bytes_total", "counter",
           "Bytes relayed, by direction: decrypted exchanges and blind tunnels.");
    for (size_t direction = 0; direction < 2; ++direction) {
        sample(out, "quib_relayed_bytes_total", label("direction", kDirectionNames[direction]),
               metrics.bytes_relayed[direction].load(kRelaxed));
    }

    family(out, "quib_upstream_failures_total", "counter", "Upstream connections that failed, by reason.");
    for (size_t reason = 0; reason < 2; ++reason) {
        sample(out, "quib_upstream_failures_total", label("reason", kFailureNames[reason]),
               metrics.upstream_failures[reason].load(kRelaxed));
    }

    family(out, "quib_reporter_posts_total", "counter", "Reporter posts to the backend, by endpoint and result.");
    for (size_t endpoint = 0; endpoint < 3; ++endpoint) {
        for (size_t result = 0; result < 2; ++result) {
            sample(out, "quib_reporter_posts_total",
                   label("endpoint", kEndpointNames[endpoint]) + "," + label("result", kResultNames[result]),
                   metrics.reporter_posts[endpoint][result].load(kRelaxed));
        }
    }

    family(out, "quib_reporter_queue_dropped_events_total", "counter",
           "Events dropped because the reporter queue was full.");
    sample(out, "quib_reporter_queue_dropped_events_total", "", metrics.reporter_queue_drops.load(kRelaxed));

    family(out, "quib_exchange_duration_seconds", "histogram", "Time from the start of an exchange to its end.");
    // Buckets are stored per range but written cumulatively, as the histogram type needs: each le
    // line counts every exchange at or below its bound.
    uint64_t cumulative = 0;
    for (size_t bucket = 0; bucket < kLatencyBucketsMs.size(); ++bucket) {
        cumulative += metrics.latency_buckets[bucket].load(kRelaxed);
        sample(out, "quib_exchange_duration_seconds_bucket", label("le", seconds_text(kLatencyBucketsMs[bucket])),
               cumulative);
    }
    // Adding the overflow slot makes the +Inf line equal the total number of exchanges, which is
    // reused as _count.
    cumulative += metrics.latency_buckets[kLatencyBucketsMs.size()].load(kRelaxed);
    sample(out, "quib_exchange_duration_seconds_bucket", label("le", "+Inf"), cumulative);
    // The sum is written in seconds like the bounds, so it goes through seconds_text rather than
    // sample.
    out.append("quib_exchange_duration_seconds_sum ").append(seconds_text(metrics.latency_sum_ms.load(kRelaxed)));
    out.append("\n");
    sample(out, "quib_exchange_duration_seconds_count", "", cumulative);
    return out;
}

}  // namespace quib
