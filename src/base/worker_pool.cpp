#include "base/worker_pool.h"

#include <pthread.h>

#include <memory>
#include <system_error>
#include <thread>

#include "base/memory.h"

namespace quib {
namespace {

constexpr const char* kWorkerName = "quib-conn";

}  // namespace

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    ended_.wait(lock, [&] { return live_ == 0; });
}

bool WorkerPool::run(std::move_only_function<void()> task) { return run_or_keep(task); }

bool WorkerPool::run_or_keep(std::move_only_function<void()>& task) {
    {
        std::lock_guard lock(mutex_);
        if (idle_ > handed_.size()) {
            handed_.push_back(std::move(task));
            wake_.notify_one();
            return true;
        }
        ++live_;
    }
    // The new thread takes the task over only once it exists.
    auto held = std::make_unique<std::move_only_function<void()>>(std::move(task));
    try {
        std::thread([this, taken = held.get()] {
            std::unique_ptr<std::move_only_function<void()>> own(taken);
            work(std::move(*own));
        }).detach();
        held.release();
        return true;
    } catch (const std::system_error&) {
        task = std::move(*held);
        std::lock_guard lock(mutex_);
        --live_;
        ended_.notify_all();
        return false;
    }
}

size_t WorkerPool::idle_workers() {
    std::lock_guard lock(mutex_);
    return idle_;
}

void WorkerPool::work(std::move_only_function<void()> task) {
    pthread_setname_np(pthread_self(), kWorkerName);
    for (;;) {
        task();
        task = nullptr;
        // A task may have named the thread after its role.
        pthread_setname_np(pthread_self(), kWorkerName);
        restart_stack_release_pacing();
        std::unique_lock lock(mutex_);
        if (stopping_ || idle_ >= kMaxIdleWorkers) break;
        ++idle_;
        // The stack the task went down into is not kept while the worker
        // idles, but a task that follows at once reuses it as it is: handing
        // the pages back and faulting them in again costs more than the
        // handshake that touched them needs to wait.
        bool stack_kept = true;
        while (!stopping_ && handed_.empty()) {
            auto wait = stack_kept ? kStackKeptBetweenTasks : kMemoryTrimInterval;
            if (wake_.wait_for(lock, wait) == std::cv_status::timeout) {
                lock.unlock();
                if (stack_kept) {
                    release_stack_between_tasks();
                    stack_kept = false;
                }
                // An idle worker makes up a heap trim that connections ending
                // in a burst skipped, so that their memory goes back soon
                // after the last.
                trim_memory_if_owed();
                lock.lock();
            }
        }
        --idle_;
        if (handed_.empty()) break;
        task = std::move(handed_.front());
        handed_.pop_front();
    }
    std::lock_guard lock(mutex_);
    --live_;
    ended_.notify_all();
}

WorkerPool& connection_workers() {
    static WorkerPool& pool = *new WorkerPool;
    return pool;
}

}  // namespace quib
