#pragma once
// The reporter: a thread named "quib-reporter" that takes proxy events from
// the bounded queue, turns them into log lines, usage records, aggregator
// lines and metric points, and flushes them to the backend at least every
// 5 seconds. Proxy threads never wait on it: they only try_send.
//
// Loop: wait up to 1 second for an event, take every further queued event,
// tick the metric rate clock, flush when 50 lines are pending, a buffer holds
// 1 MiB or 5 seconds have passed, and check the token once a minute. A flush
// holds the client's mutex for all of its network waits.
//
// Stopping: ReporterHandle::shutdown sets the stop flag (which also ends the
// client's retry waits), lets the thread take what is still queued, run one
// final flush within the given time and end.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "quib/api_client.h"
#include "quib/descriptor.h"
#include "quib/event_queue.h"
#include "quib/event_wire.h"
#include "quib/log_forwarder.h"
#include "quib/sinks.h"

namespace quib {

inline constexpr size_t kFlushLineCount = 50;
// Events handled in one loop pass before the flush check, so that a steady
// stream of events cannot hold back the flushes.
inline constexpr size_t kMaxEventsPerPass = kEventQueueCapacity;
// Time for the final flush when the loop ends without an explicit shutdown.
inline constexpr milliseconds kShutdownFlushLimit{5'000};

// Timings of the reporter; the defaults are the production values.
struct ReporterOptions {
    ClientTiming client;
    milliseconds receive_wait{1'000};
    milliseconds flush_interval{5'000};
    milliseconds token_check_interval{60'000};
    // Unset: the process-wide switch (TOVARIN_QUIB_DEBUG_LOG or TOVARIN_QUIB_H2_DEBUG).
    std::optional<bool> debug_forwarding;
};

// The backend client behind the mutex the reporter thread holds for every
// backend operation.
struct SharedClient {
    std::mutex mutex;
    ApiClient client;
};

// Everything the reporter thread owns apart from the client.
struct ReporterState {
    LogForwarder log;
    SinkState sinks;
    ForwardedConnections forwarded;
    bool debug_forwarding = false;
};

ReporterState make_reporter_state(const Descriptor& descriptor, bool debug_forwarding);

// The per-event work: forwarding, then the sinks when any is active.
void handle_event(ReporterState& state, const ProxyEvent& event, uint64_t now_ms);

// One flush: the log lines, then the sinks.
void flush_reporter(ReporterState& state, ApiClient& client);

class ReporterHandle {
public:
    ReporterHandle(std::shared_ptr<AbortSignal> stop, std::thread thread);
    ReporterHandle(ReporterHandle&&) noexcept = default;
    ReporterHandle& operator=(ReporterHandle&&) = delete;
    // Shuts down with kShutdownFlushLimit when still running.
    ~ReporterHandle();

    // Sets the stop flag, lets the thread take the queued events and run one
    // final flush that ends within `limit` (waits are cut, requests in flight
    // are stopped at the limit), then joins the thread. Later calls do nothing.
    void shutdown(milliseconds limit);

    // Whether the reporter thread was started and has not been joined.
    bool running() const { return thread_.joinable(); }

private:
    std::shared_ptr<AbortSignal> stop_;
    std::thread thread_;
};

// Starts the reporter thread on `queue`. A thread that cannot be started is
// left out of the handle without a report.
ReporterHandle start_reporter(Descriptor descriptor, std::shared_ptr<EventQueue> queue, ReporterOptions options = {});

struct StartedReporter {
    ReporterHandle handle;
    // The proxy's sending end of the queue.
    EventSender sender;
};

// Start-up's reporter step: reads TOVARIN_QUIB_CRED and either logs one of
// the log-only lines and returns nothing, or creates the 8192-event queue,
// starts the reporter, logs "reporter started (backend usage reporting
// enabled)" and returns the handle with the sending end.
std::optional<StartedReporter> start_reporter_from_env(ReporterOptions options = {});

}  // namespace quib
