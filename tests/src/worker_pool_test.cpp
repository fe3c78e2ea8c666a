// The connection workers: every task gets a thread at once, a finished
// worker takes the next task, and only kMaxIdleWorkers of them stay.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/net.h"
#include "base/worker_pool.h"

namespace quib {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// Polls `done` until it holds or the deadline passes.
template <typename Pred>
bool eventually(Pred done) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Tasks that block until all of them have started: they finish only when
// none waits behind another.
struct Gathering {
    std::mutex mutex;
    std::condition_variable changed;
    size_t started = 0;
    size_t expected = 0;
    size_t met = 0;
    size_t finished = 0;

    void arrive() {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        if (changed.wait_for(lock, kDeadline, [&] { return started == expected; })) ++met;
        ++finished;
    }

    size_t finished_count() {
        std::lock_guard lock(mutex);
        return finished;
    }
};

TEST(WorkerPool, FinishedWorkerRunsTheNextTask) {
    WorkerPool pool;
    std::mutex mutex;
    std::thread::id first, second;
    ASSERT_TRUE(pool.run([&] {
        std::lock_guard lock(mutex);
        first = std::this_thread::get_id();
    }));
    ASSERT_TRUE(eventually([&] { return pool.idle_workers() == 1; }));
    ASSERT_TRUE(pool.run([&] {
        std::lock_guard lock(mutex);
        second = std::this_thread::get_id();
    }));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return second != std::thread::id();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(first, second);
}

TEST(WorkerPool, EveryTaskRunsAtOnceAndOnlyTheBoundStaysIdle) {
    constexpr size_t kTasks = kMaxIdleWorkers + 4;
    WorkerPool pool;
    // Two rounds: the second one runs partly on the idle workers of the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto gathering = std::make_shared<Gathering>();
        gathering->expected = kTasks;
        for (size_t i = 0; i < kTasks; ++i) ASSERT_TRUE(pool.run([gathering] { gathering->arrive(); }));
        ASSERT_TRUE(eventually(
            [&] { return gathering->finished_count() == kTasks && pool.idle_workers() == kMaxIdleWorkers; }));
        std::lock_guard lock(gathering->mutex);
        EXPECT_EQ(gathering->met, kTasks);
    }
}

TEST(WorkerPool, TaskOwnsWhatItCapturesUntilItEnds) {
    // A socket moved into a task is closed when the task has run, even by a
    // worker that stays for the next one.
    WorkerPool pool;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd read_end(fds[0]);
    ASSERT_TRUE(pool.run([write_end = UniqueFd(fds[1])] {}));
    char byte;
    EXPECT_EQ(::read(read_end.get(), &byte, 1), 0);  // end of stream: the write end was closed
}

}  // namespace
}  // namespace quib
