// Stack pages a thread touched deep down go back to the system when it is
// about to wait, and the thread goes deep again unharmed.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "base/worker_pool.h"

namespace quib {
namespace {

constexpr size_t kDepthBytes = 512 * 1024;
constexpr size_t kFrameBytes = 4096;

// Recurses until `left` bytes of frames have been touched; records the
// lowest frame address and returns a sum over every frame's bytes.
[[gnu::noinline]] uint64_t go_deep(size_t left, uintptr_t& lowest) {
    volatile unsigned char frame[kFrameBytes];
    for (size_t i = 0; i < kFrameBytes; ++i) frame[i] = static_cast<unsigned char>(i + left);
    lowest = reinterpret_cast<uintptr_t>(&frame[0]);
    uint64_t below = left > kFrameBytes ? go_deep(left - kFrameBytes, lowest) : 0;
    uint64_t sum = below;
    for (size_t i = 0; i < kFrameBytes; ++i) sum += frame[i];
    return sum;
}

// How many pages of [low, high) are resident.
size_t resident_pages(uintptr_t low, uintptr_t high) {
    auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    low &= ~(page - 1);
    std::vector<unsigned char> residency((high - low + page - 1) / page);
    if (::mincore(reinterpret_cast<void*>(low), high - low, residency.data()) != 0) return SIZE_MAX;
    size_t resident = 0;
    for (unsigned char r : residency) resident += r & 1;
    return resident;
}

TEST(StackRelease, DeepPagesGoBackAndTheThreadGoesDeepAgain) {
    struct Case {
        const char* name;
        void (*release)();
    };
    static constexpr Case kCases[] = {
        {"between tasks", release_stack_between_tasks},
        {"first wait of a thread", release_idle_stack},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        size_t before = 0, after = 0;
        uint64_t first = 0, again = 0;
        std::thread worker([&] {
            uintptr_t lowest = 0;
            first = go_deep(kDepthBytes, lowest);
            uintptr_t deep_end = lowest + kDepthBytes / 2;  // well below this frame
            before = resident_pages(lowest, deep_end);
            c.release();
            after = resident_pages(lowest, deep_end);
            again = go_deep(kDepthBytes, lowest);
        });
        worker.join();
        EXPECT_GT(before, kDepthBytes / 2 / 4096 / 2);
        EXPECT_EQ(after, 0u);
        EXPECT_EQ(again, first);
    }
}

TEST(StackRelease, AnIdleWorkerHandsBackTheStackItsTaskTouched) {
    WorkerPool pool;
    std::atomic<uintptr_t> lowest{0};
    std::atomic<size_t> touched{0};
    ASSERT_TRUE(pool.run([&] {
        uintptr_t low = 0;
        (void)go_deep(kDepthBytes, low);
        touched = resident_pages(low, low + kDepthBytes / 2);
        lowest = low;
    }));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lowest == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_NE(lowest.load(), 0u);
    EXPECT_GT(touched.load(), kDepthBytes / 2 / 4096 / 2);
    // The worker stays for the next task, without those pages.
    while (resident_pages(lowest, lowest + kDepthBytes / 2) != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(resident_pages(lowest, lowest + kDepthBytes / 2), 0u);
    EXPECT_EQ(pool.idle_workers(), 1u);
}

TEST(StackRelease, MainThreadKeepsItsStack) {
    uintptr_t lowest = 0;
    uint64_t first = go_deep(64 * 1024, lowest);
    release_idle_stack();
    release_stack_between_tasks();
    EXPECT_EQ(go_deep(64 * 1024, lowest), first);
}

}  // namespace
}  // namespace quib
