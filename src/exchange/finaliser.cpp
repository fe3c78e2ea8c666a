/*
 * Finalises finished exchanges either on one background thread, fed through a bounded FIFO, or on
 * the caller's thread. submit and run share the queue and the flags stopping_, held_ and
 * running_job_ under mutex_. run takes one job at a time and drops the lock while it runs that
 * job. drain sets stopping_ and clears held_, so the thread empties the queue before it exits, and
 * every later submit runs in place.
 */
#include "exchange/finaliser.h"

#include <pthread.h>

#include <utility>

#include "exchange/proxy_state.h"
#include "exchange/taps.h"
#include "quib/clock.h"
#include "quib/log.h"

namespace quib {

void run_finish_job(const ProxyState& state, FinishJob job) {
    if (job.complete) job.complete(job.outcome, job.capture);
    if (job.capture) run_end_taps(state, job.outcome, *job.capture);
    finalize_exchange(state, std::move(job.outcome));
}

Finaliser::Finaliser(const ProxyState& state, size_t bound) : state_(state), bound_(bound) {
    thread_ = std::thread([this] { run(); });
}

Finaliser::~Finaliser() { drain(); }

void Finaliser::submit(FinishJob job) {
    // The end time is stamped before queueing, so a job's end is its hand-over time, not the
    // moment the thread reaches it.
    if (job.outcome.end_ms == 0) job.outcome.end_ms = now_ms();
    {
        std::lock_guard lock(mutex_);
        // running_job_ counts as busy too, so a small job is not finalised while the thread is
        // still working on an earlier one.
        bool idle = queue_.empty() && !running_job_ && !held_;
        bool in_place = idle && job.work_bytes <= kMaxInPlaceFinishBytes;
        if (!stopping_ && !in_place && queue_.size() < bound_) {
            queue_.push_back(std::move(job));
            wake_.notify_one();
            return;
        }
    }
    // Small while the thread idles, or the queue is full (or draining): the
    // caller finalises this one itself.
    run_finish_job(state_, std::move(job));
}

void Finaliser::drain() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        held_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Finaliser::hold_for_test(bool held) {
    {
        std::lock_guard lock(mutex_);
        held_ = held;
    }
    wake_.notify_all();
}

size_t Finaliser::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void Finaliser::run() {
    pthread_setname_np(pthread_self(), "quib-finaliser");
    std::unique_lock lock(mutex_);
    for (;;) {
        // The thread wakes for work only while not held; it wakes to stop once held_ is cleared,
        // which drain does.
        wake_.wait(lock, [&] { return (!held_ && !queue_.empty()) || (stopping_ && !held_); });
        // Reached only when stopping_ let the wait pass with nothing queued; jobs queued before
        // the stop are all run first.
        if (queue_.empty()) return;  // stopping, all done
        FinishJob job = std::move(queue_.front());
        queue_.pop_front();
        running_job_ = true;
        // Unlocked while the job runs, so submit and queued never wait for a job to finish.
        lock.unlock();
        run_finish_job(state_, std::move(job));
        lock.lock();
        running_job_ = false;
    }
}

void finish_exchange(const ProxyState& state, FinishJob job) {
    if (state.finaliser) {
        state.finaliser->submit(std::move(job));
        return;
    }
    // Stamped the same way as in submit, because without a finaliser the job goes straight to
    // run_finish_job.
    if (job.outcome.end_ms == 0) job.outcome.end_ms = now_ms();
    run_finish_job(state, std::move(job));
}

}  // namespace quib
