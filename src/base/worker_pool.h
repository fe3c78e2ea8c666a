#pragma once
// Threads for connection work, kept for reuse once idle. Starting a thread
// per connection costs the kernel a fresh stack and OpenSSL a fresh
// per-thread random generator and error state; a worker that has run one
// connection keeps both for the next.
//
// Every task gets a thread at once: an idle worker when there is one, else a
// new thread, so no task ever waits behind another. Up to kMaxIdleWorkers
// workers wait for the next task after finishing one; the others end.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quib {

inline constexpr size_t kMaxIdleWorkers = 8;

class WorkerPool {
public:
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Waits for every worker to end: the idle ones end at once, the busy
    // ones when their task returns.
    ~WorkerPool();

    // Runs `task` on an idle worker or on a new thread. Returns false when no
    // thread can be started; `task` is then destroyed without running.
    bool run(std::move_only_function<void()> task);
    // Like `run`, but a task that found no thread stays in `task`.
    bool run_or_keep(std::move_only_function<void()>& task);

    // Workers now waiting for a task (at most kMaxIdleWorkers).
    size_t idle_workers();

private:
    void work(std::move_only_function<void()> task);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    // Tasks handed over but not yet taken; never more than idle_ of them.
    std::deque<std::move_only_function<void()>> handed_;
    size_t idle_ = 0;
    size_t live_ = 0;
    bool stopping_ = false;
};

// The process's pool for client connections and upstream dials; never
// destroyed, so detached workers may outlive main().
WorkerPool& connection_workers();

}  // namespace quib
