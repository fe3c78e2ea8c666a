/*
 * Turns a metered exchange into two reporter events, a start and a completion, and sends both
 * through the process's event sender. Sending never waits: a full queue drops the event and counts
 * the drop in metrics. It runs last among the finaliser's outputs because it moves the tool names,
 * the tool-call error names and the model out of the record, so no output after it can rely on
 * them.
 */
#include "exchange/finished.h"
#include "quib/metrics.h"

namespace quib {
namespace {

void send(const EventSender& sender, ProxyEvent event) {
    // Never blocks: a full queue drops the event.
    if (!sender->try_send(std::move(event))) count_queue_drop(process_metrics());
}

}  // namespace

void send_reporter_events(const ProxyState& state, FinishedExchange& exchange) {
    // Unmetered exchanges, and processes without a reporter, send nothing.
    if (!exchange.metered || !state.event_sender) return;
    ExchangeOutcome& outcome = exchange.outcome;
    MeteredExchange& metered = *exchange.metered;
    // Both events are sent at finish time; the start event carries the exchange's start timestamp,
    // with an empty path and method.
    send(state.event_sender, RequestStarted{
                                 .conn_id = outcome.conn_id,
                                 .ts_ms = outcome.start_ms,
                                 .host = outcome.host,
                                 .path = "",
                                 .method = "",
                                 .whitelisted = metered.decision.whitelisted,
                                 .inject_headers = false,
                             });
    // Counted before the names are moved into the event below, because after the move the vector's
    // size can no longer be relied on.
    uint64_t tool_call_error_count = metered.tool_call_error_names.size();
    // The byte counts go through reported_tx and reported_rx: DATA payloads for HTTP/2, and wire
    // bytes for HTTP/1.1 and WebSocket.
    send(state.event_sender, RequestCompleted{
                                 .conn_id = outcome.conn_id,
                                 .ts_ms = exchange.finished_ms,
                                 .status = outcome.status,
                                 .latency_ms = exchange.latency_ms,
                                 .bytes_tx = reported_tx(outcome),
                                 .bytes_rx = reported_rx(outcome),
                                 .tokens_in = metered.tokens.tokens_in,
                                 .tokens_out = metered.tokens.tokens_out,
                                 .tokens_measured = metered.tokens.measured,
                                 .cache_read_tokens = metered.tokens.cache_read_tokens,
                                 .cache_write_tokens = metered.tokens.cache_write_tokens,
                                 .tool_calls = outcome.usage.tool_calls,
                                 .tool_call_errors = tool_call_error_count,
                                 .tool_call_names = std::move(outcome.usage.tools),
                                 .tool_call_error_names = std::move(metered.tool_call_error_names),
                                 .chat_id = std::nullopt,
                                 .model = std::move(metered.tokens.model),
                             });
}

}  // namespace quib
