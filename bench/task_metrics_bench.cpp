// Cost of task metrics on the reporter thread: one captured completion with
// all ten fields (and a few tools seen), one per-second tick over a number
// of active labels, and the worst tick the bounds allow (every label idle
// for two minutes, the metric buffer filling up and the rest counted).
#include <benchmark/benchmark.h>

#include <string>

#include "quib/sinks.h"
#include "quib/task_metrics.h"

namespace quib {
namespace {

constexpr uint64_t kStartSec = 1'700'000'000;

SinkState metric_sinks() {
    Descriptor d;
    d.api_server = "http://backend";
    d.task_id = "task-0f3c2a";
    d.report_task_metrics = true;
    return make_sink_state(d);
}

RequestCompleted completion(uint64_t sec, std::string chat) {
    RequestCompleted e;
    e.conn_id = 1;
    e.ts_ms = sec * 1000 + 417;
    e.status = 200;
    e.latency_ms = 2310;
    e.bytes_tx = 48'213;
    e.bytes_rx = 3'902;
    e.tokens_in = 16'615;
    e.tokens_out = 412;
    e.cache_read_tokens = 14'520;
    e.cache_write_tokens = 1'200;
    e.tool_calls = 2;
    e.tool_call_errors = 1;
    e.tool_call_names = {"str_replace_based_edit_tool", "bash"};
    e.tool_call_error_names = {"bash"};
    e.chat_id = std::move(chat);
    e.model = "claude-sonnet-4-5-20250929";
    return e;
}

// Emptying the buffer stands in for the sink flush, which takes the points.
void take_points(SinkState& sinks) {
    if (sinks.metrics.bytes >= kEarlyFlushBytes) sinks.metrics = {};
}

// Ten completions per second spread over four chats.
void BM_CaptureCompletion(benchmark::State& state) {
    SinkState sinks = metric_sinks();
    LogForwarder log = make_log_forwarder("task-0f3c2a", "");
    uint64_t n = 0;
    for (auto _ : state) {
        RequestCompleted e = completion(kStartSec + n / 10, "chat-" + std::to_string(n % 4));
        capture_task_metrics(sinks, log, e, "api.anthropic.com", 0);
        log.lines.clear();
        take_points(sinks);
        ++n;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CaptureCompletion);

// One tick closing a second in which every label had a completion.
void BM_RateTick(benchmark::State& state) {
    const auto labels = static_cast<size_t>(state.range(0));
    SinkState sinks = metric_sinks();
    LogForwarder log = make_log_forwarder("task-0f3c2a", "");
    uint64_t sec = kStartSec;
    rate_tick(sinks, log, sec);
    for (auto _ : state) {
        for (size_t i = 0; i < labels; ++i) {
            add_to_window(sinks.metric_state, "anthropic / m / chat " + std::to_string(i), completion(sec, ""), sec);
        }
        rate_tick(sinks, log, ++sec);
        log.lines.clear();
        take_points(sinks);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RateTick)->Arg(1)->Arg(16)->Arg(256);

// kMaxRateLabels labels, then a tick two minutes later into an empty buffer:
// about 0.9 million points, of which the buffer takes what fits in 15 MiB.
void BM_WorstTick(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        SinkState sinks = metric_sinks();
        LogForwarder log = make_log_forwarder("task-0f3c2a", "");
        rate_tick(sinks, log, kStartSec);
        for (size_t i = 0; i < kMaxRateLabels; ++i) {
            add_to_window(sinks.metric_state, "anthropic / m / chat " + std::to_string(i), completion(kStartSec, ""),
                          kStartSec);
        }
        state.ResumeTiming();
        rate_tick(sinks, log, kStartSec + kLabelIdleSeconds + 1);
        benchmark::DoNotOptimize(sinks.dropped);
        state.counters["kept"] = static_cast<double>(sinks.metrics.items.size());
        state.counters["dropped"] = static_cast<double>(sinks.dropped);
    }
}
BENCHMARK(BM_WorstTick)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quib
