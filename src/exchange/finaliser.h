#pragma once
// The finaliser thread: finished exchanges leave the pumps through one
// bounded queue and are finalised (taps at the end of the exchange, metering,
// the traffic log and every other output) by one thread, in the order they
// were handed over. A pump never waits for it: when the queue is full the
// pump finalises that job itself, so nothing is lost and bytes keep flowing.
//
// How it works: `submit` stamps the job's end time, then either queues it
// (waking the thread) or runs it on the caller's thread: with the queue full
// or the finaliser draining, or when the job is small and the thread idle
// (see kMaxInPlaceFinishBytes). `drain` finishes every queued job, stops
// the thread and makes every later `submit` run in place; the destructor
// drains.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "exchange/finalize.h"

namespace quib {

struct ProxyState;

// Finished exchanges waiting for the finaliser thread.
inline constexpr size_t kMaxQueuedFinishes = 1024;
// A job that reads at most this many bytes (the request body, the part of
// the response its usage reading still parses, and the capture for the end
// taps; none of them compressed) is finalised by the pump that hands it over
// when the finaliser has nothing else to do: that costs less than waking the
// thread, and the order of jobs stays the same. An event stream, read as it
// came, leaves little: a long one is finalised in place too.
inline constexpr size_t kMaxInPlaceFinishBytes = 16 * 1024;

// One finished exchange as a pump hands it over.
struct FinishJob {
    ExchangeOutcome outcome;
    // Work left to the finaliser that fills in the rest of the outcome and
    // the capture (reading a buffered response body, decoding the capture,
    // say); runs first.
    std::move_only_function<void(ExchangeOutcome&, std::optional<std::string>&)> complete;
    // The decoded response body kept for the end-of-exchange taps.
    std::optional<std::string> capture;
    // How many bytes `complete` and the taps may read (SIZE_MAX: a body to
    // decompress, or not known).
    size_t work_bytes = SIZE_MAX;
};

// Runs one job to the end: `complete`, the end-of-exchange taps, then
// `finalize_exchange`. Never fails.
void run_finish_job(const ProxyState& state, FinishJob job);

class Finaliser {
public:
    // `state` must outlive the finaliser. `bound` is the queue's capacity.
    explicit Finaliser(const ProxyState& state, size_t bound = kMaxQueuedFinishes);
    ~Finaliser();
    Finaliser(const Finaliser&) = delete;
    Finaliser& operator=(const Finaliser&) = delete;

    // Hands a job over; never waits for the finaliser thread.
    void submit(FinishJob job);
    // Finishes every queued job and stops the thread; later jobs run in place.
    void drain();

    // Test hook: while held, the thread takes no job from the queue.
    void hold_for_test(bool held);
    size_t queued() const;

private:
    void run();

    const ProxyState& state_;
    const size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<FinishJob> queue_;
    bool stopping_ = false;
    bool held_ = false;
    bool running_job_ = false;  // the thread is finalising a job
    std::thread thread_;
};

// The finished exchange of a pump: through the process's finaliser when
// there is one, else finalised in place.
void finish_exchange(const ProxyState& state, FinishJob job);

}  // namespace quib
