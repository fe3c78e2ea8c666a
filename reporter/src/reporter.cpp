/*
 * Runs the reporter on its own thread. Events from the shared queue go to the log forwarder and
 * the sinks, the rate clock is ticked on each pass, and buffers are flushed when enough is pending
 * or the flush interval has passed. A shared abort signal ends the loop; it is set by the handle's
 * shutdown or when this thread holds the queue's last reference. final_flush then drains the
 * queue, closes the open second and sends the rest under a deadline. The API client is guarded by
 * SharedClient's mutex during flushes and token refreshes.
 */
#include "quib/reporter.h"

#include <pthread.h>

#include <system_error>

#include "quib/clock.h"
#include "quib/env.h"
#include "quib/log.h"

namespace quib {
namespace {

struct ReporterThread {
    std::shared_ptr<EventQueue> queue;
    std::shared_ptr<AbortSignal> stop;
    std::shared_ptr<SharedClient> client;
    ReporterState state;
    ReporterOptions options;
};

bool flush_due(const ReporterThread& t, std::chrono::steady_clock::time_point last_flush,
               std::chrono::steady_clock::time_point now) {
    return t.state.log.lines.size() >= kFlushLineCount || sinks_need_flush(t.state.sinks) ||
           now - last_flush >= t.options.flush_interval;
}

// Takes what is still queued and flushes once more, within the stop deadline.
void final_flush(ReporterThread& t) {
    t.queue->close();
    while (auto event = t.queue->try_receive()) handle_event(t.state, *event, now_ms());
    // The second still open is closed as if it had ended: its completions
    // would otherwise never become rate points.
    if (t.state.sinks.metrics_on && rate_clock_started(t.state.sinks)) {
        // One second past the current one closes the window still open. For example, at 12.3 s it
        // ticks second 13, so second 12's completions become points.
        rate_tick(t.state.sinks, t.state.log, now_ms() / 1000 + 1);
    }
    // The compare-exchange sets a deadline only when none is set yet, so a deadline already stored
    // by shutdown is kept.
    uint64_t no_deadline = 0;
    t.stop->deadline_ms.compare_exchange_strong(no_deadline,
                                                monotonic_ms() + static_cast<uint64_t>(kShutdownFlushLimit.count()));
    t.stop->abort.store(true);
    std::lock_guard lock(t.client->mutex);
    flush_reporter(t.state, t.client->client);
    // Lines the sink flush itself wrote.
    flush_logs(t.state.log, t.client->client);
}

void run_loop(ReporterThread& t) {
    pthread_setname_np(pthread_self(), "quib-reporter");
    auto last_flush = std::chrono::steady_clock::now();
    auto last_token_check = last_flush;
    while (true) {
        if (auto event = t.queue->receive(t.options.receive_wait)) {
            handle_event(t.state, *event, now_ms());
        } else if (t.queue.use_count() == 1) {
            t.stop->abort.store(true);  // every sending end is gone
        }
        // At most kMaxEventsPerPass extra events are handled per pass, so ticks and flushes still
        // run under steady load.
        for (size_t n = 0; n < kMaxEventsPerPass; ++n) {
            auto event = t.queue->try_receive();
            if (!event) break;
            handle_event(t.state, *event, now_ms());
        }
        if (t.state.sinks.metrics_on && rate_clock_started(t.state.sinks)) {
            rate_tick(t.state.sinks, t.state.log, now_ms() / 1000);
        }
        auto now = std::chrono::steady_clock::now();
        if (flush_due(t, last_flush, now)) {
            std::lock_guard lock(t.client->mutex);
            flush_reporter(t.state, t.client->client);
            // last_flush is read after the flush, so a slow flush's time is not counted toward the
            // next interval.
            last_flush = std::chrono::steady_clock::now();
        }
        if (std::chrono::steady_clock::now() - last_token_check >= t.options.token_check_interval) {
            std::lock_guard lock(t.client->mutex);
            refresh_if_due(t.client->client);
            last_token_check = std::chrono::steady_clock::now();
        }
        // Abort is checked only at the end of a pass, so the pass in progress finishes before
        // final_flush runs.
        if (t.stop->abort.load()) break;
    }
    final_flush(t);
}

}  // namespace

ReporterState make_reporter_state(const Descriptor& descriptor, bool debug_forwarding) {
    ReporterState state;
    state.log = make_log_forwarder(descriptor.task_id, descriptor.worker_id);
    state.sinks = make_sink_state(descriptor);
    state.debug_forwarding = debug_forwarding;
    return state;
}

void handle_event(ReporterState& state, const ProxyEvent& event, uint64_t now) {
    forward_event(state.forwarded, state.log, event, state.debug_forwarding);
    if (sinks_active(state.sinks)) sink_input(state.sinks, state.log, event, now);
}

void flush_reporter(ReporterState& state, ApiClient& client) {
    flush_logs(state.log, client);
    sink_flush(state.sinks, client, state.log);
}

ReporterHandle::ReporterHandle(std::shared_ptr<AbortSignal> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

ReporterHandle::~ReporterHandle() { shutdown(kShutdownFlushLimit); }

void ReporterHandle::shutdown(milliseconds limit) {
    // A handle without a running thread, or one already shut down, returns at once; the destructor
    // calls this with kShutdownFlushLimit.
    if (!thread_.joinable()) return;
    // A negative limit counts as zero, which makes the deadline the current time.
    uint64_t deadline = monotonic_ms() + static_cast<uint64_t>(std::max<int64_t>(limit.count(), 0));
    stop_->deadline_ms.store(deadline);
    stop_->abort.store(true);
    thread_.join();
}

ReporterHandle start_reporter(Descriptor descriptor, std::shared_ptr<EventQueue> queue, ReporterOptions options) {
    auto stop = std::make_shared<AbortSignal>();
    auto shared = std::make_shared<SharedClient>();
    shared->client = make_api_client(descriptor, stop, options.client);
    bool forward = options.debug_forwarding.value_or(debug_forwarding());
    auto context = std::make_shared<ReporterThread>(
        ReporterThread{std::move(queue), stop, std::move(shared), make_reporter_state(descriptor, forward), options});
    std::thread thread;
    try {
        // The lambda holds the context by shared_ptr, so the reporter state lives as long as the
        // thread.
        thread = std::thread([context] { run_loop(*context); });
    } catch (const std::system_error&) {
        // Without a thread the reporter does nothing; the proxy goes on.
    }
    // If the thread failed to start, the handle holds an unjoinable thread and its shutdown does
    // nothing.
    return ReporterHandle(std::move(stop), std::move(thread));
}

std::optional<StartedReporter> start_reporter_from_env(ReporterOptions options) {
    auto descriptor = descriptor_from_credentials(env_text(kCredentialsVariable));
    // Without a descriptor, no reporter and no queue are created.
    if (!descriptor) {
        log_line(descriptor.error().text);
        return std::nullopt;
    }
    auto queue = std::make_shared<EventQueue>(kEventQueueCapacity);
    ReporterHandle handle = start_reporter(std::move(*descriptor), queue, options);
    log_line("reporter started (backend usage reporting enabled)");
    return StartedReporter{std::move(handle), std::move(queue)};
}

}  // namespace quib
