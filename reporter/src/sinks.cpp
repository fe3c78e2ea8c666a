/*
 * Keeps the reporter's three outgoing buffers (usage records, task-metric points and aggregator
 * lines) and fills them from proxy events. A RequestStarted records the connection's host and
 * whitelist flag. The matching RequestCompleted goes to the aggregator buffer whenever an
 * aggregator URL is set. It reaches usage and task metrics only for a known, whitelisted
 * connection. sink_flush empties each buffer into its own backend call and logs dropped counts and
 * failures.
 */
#include "quib/sinks.h"

#include <algorithm>

#include "quib/event_wire.h"
#include "quib/log.h"
#include "quib/provider.h"

namespace quib {

SinkState make_sink_state(const Descriptor& descriptor) {
    SinkState sinks;
    sinks.task = descriptor.task_id;
    sinks.user = descriptor.user;
    sinks.project = descriptor.project;
    sinks.usage_on = descriptor.report_usage_events;
    sinks.metrics_on = descriptor.report_task_metrics;
    sinks.aggregator_url = descriptor.aggregator_url;
    sinks.metric_state = make_task_metric_state(descriptor.task_metrics_fields);
    return sinks;
}

bool sinks_active(const SinkState& sinks) { return sinks.usage_on || sinks.metrics_on || sinks.aggregator_url; }

bool buffer_item(SinkState& sinks, SinkBuffer& buffer, std::string item) {
    // An item costs its size plus one byte, so a 99-byte item costs 100. An item that would take
    // the buffer past kSinkBufferLimit is refused and counted as dropped.
    size_t cost = item.size() + 1;
    if (buffer.bytes + cost > kSinkBufferLimit) {
        ++sinks.dropped;
        return false;
    }
    buffer.bytes += cost;
    buffer.items.push_back(std::move(item));
    return true;
}

bool sinks_need_flush(const SinkState& sinks) {
    return sinks.usage.bytes >= kEarlyFlushBytes || sinks.metrics.bytes >= kEarlyFlushBytes ||
           sinks.aggregator.bytes >= kEarlyFlushBytes;
}

std::string provider_for_host(std::string_view host) {
    // The fixed web host is checked first, then the API host table, then the raw host. An empty
    // host becomes "unknown".
    if (host == kClaudeWebHost) return std::string(provider_info(Provider::Anthropic).key);
    if (auto provider = provider_by_api_host(host)) return std::string(provider_info(*provider).key);
    if (host.empty()) return "unknown";
    return std::string(host);
}

uint64_t fresh_prompt_tokens(const RequestCompleted& e) {
    // Fresh prompt tokens are input minus cache reads minus cache writes, with each step floored
    // at zero. For example, in 1000, read 300, write 200 gives 500, and in 100, read 300 gives 0.
    uint64_t after_read = e.tokens_in > e.cache_read_tokens ? e.tokens_in - e.cache_read_tokens : 0;
    return after_read > e.cache_write_tokens ? after_read - e.cache_write_tokens : 0;
}

bool has_metered_tokens(const RequestCompleted& e) {
    return (e.tokens_in != 0 || e.tokens_out != 0) && e.model && !e.model->empty();
}

namespace {

void on_started(SinkState& sinks, const RequestStarted& e) {
    auto& entries = sinks.conns.entries;
    // At the limit, the entry at the table's beginning is erased to make room; a connection id
    // already present is just overwritten.
    if (entries.size() >= kMaxOpenConnections && !entries.contains(e.conn_id)) entries.erase(entries.begin());
    entries[e.conn_id] = ConnEntry{e.host, e.whitelisted};
}

void on_completed(SinkState& sinks, LogForwarder& log, const RequestCompleted& e, uint64_t now_ms) {
    if (sinks.aggregator_url) buffer_item(sinks, sinks.aggregator, to_wire_json(e));
    auto found = sinks.conns.entries.find(e.conn_id);
    if (found == sinks.conns.entries.end()) return;
    ConnEntry entry = std::move(found->second);
    // The entry is removed here, so a second completion for the same connection id skips usage and
    // metrics.
    sinks.conns.entries.erase(found);
    if (!entry.whitelisted) return;
    if (sinks.usage_on && has_metered_tokens(e)) {
        push_line(log, "[QUIB-USAGE] queued report_llm_usage provider=" + provider_for_host(entry.host) +
                           " model=" + *e.model + " prompt_tokens(fresh)=" + std::to_string(fresh_prompt_tokens(e)) +
                           " cache_read=" + std::to_string(e.cache_read_tokens) +
                           " cache_write=" + std::to_string(e.cache_write_tokens) +
                           " completion_tokens=" + std::to_string(e.tokens_out));
        if (auto record = usage_record(sinks, e, entry.host, now_ms)) buffer_item(sinks, sinks.usage, std::move(*record));
    }
    if (sinks.metrics_on) capture_task_metrics(sinks, log, e, entry.host, now_ms);
}

}  // namespace

std::optional<std::string> usage_record(const SinkState& sinks, const RequestCompleted& e, std::string_view host,
                                        uint64_t now_ms) {
    if (!has_metered_tokens(e)) return std::nullopt;
    nlohmann::json record = {
        {"cache_read_tokens", e.cache_read_tokens},
        {"cache_write_tokens", e.cache_write_tokens},
        {"completion_tokens", e.tokens_out},
        {"model", *e.model},
        {"prompt_tokens", fresh_prompt_tokens(e)},
        {"provider", provider_for_host(host)},
        {"source", "external"},
        {"task", sinks.task},
        {"timestamp", e.ts_ms != 0 ? e.ts_ms : now_ms},
    };
    if (!sinks.project.empty()) record["project"] = sinks.project;
    if (!sinks.user.empty()) record["user"] = sinks.user;
    return compact_json(record);
}

void sink_input(SinkState& sinks, LogForwarder& log, const ProxyEvent& event, uint64_t now_ms) {
    if (const auto* started = std::get_if<RequestStarted>(&event)) {
        on_started(sinks, *started);
    } else {
        on_completed(sinks, log, std::get<RequestCompleted>(event), now_ms);
    }
}

void sink_flush(SinkState& sinks, ApiClient& client, LogForwarder& log) {
    // The dropped count is logged and reset, so each drop is reported once.
    if (sinks.dropped > 0) {
        push_line(log, "[QUIB-WARN] sink buffer overflow, dropped " + std::to_string(sinks.dropped) + " events");
        sinks.dropped = 0;
    }
    if (!sinks.usage.items.empty()) {
        std::vector<std::string> records = std::move(sinks.usage.items);
        // The buffer is reset before the send, so a failed send drops its records rather than
        // keeping them for another try.
        sinks.usage = {};
        if (auto sent = report_usage(client, records); !sent) {
            write_stderr_line("WARNING: QUIB usage-events POST failed: " + sent.error().text);
            push_line(log, "[QUIB-USAGE] ERR (dropped " + std::to_string(records.size()) + ") " + sent.error().text);
        }
    }
    if (!sinks.metrics.items.empty()) deliver_task_metrics(sinks, client, log);
    if (!sinks.aggregator.items.empty()) {
        std::vector<std::string> lines = std::move(sinks.aggregator.items);
        sinks.aggregator = {};
        // With no aggregator URL set, the drained lines are discarded.
        if (!sinks.aggregator_url) return;
        if (auto sent = post_aggregator(client, *sinks.aggregator_url, lines); sent) {
            push_line(log, "[QUIB-AGG] OK (" + std::to_string(lines.size()) + " events)");
        } else {
            write_stderr_line("WARNING: QUIB aggregator POST failed: " + sent.error().text);
            push_line(log, "[QUIB-AGG] ERR (dropped " + std::to_string(lines.size()) + ") " + sent.error().text);
        }
    }
}

}  // namespace quib
