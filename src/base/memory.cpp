#include "base/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "quib/clock.h"

namespace quib {
namespace {

std::atomic<int64_t> last_trim_ms{0};
std::atomic<bool> trim_owed{false};
std::atomic<size_t> open_connections{0};
// The most connections open at once since the last trim.
std::atomic<size_t> open_peak{0};

// The lowest address of this thread's stack (0: not looked up yet, 1: none
// to release, as on the main thread), and the pacing of its releases.
thread_local uintptr_t stack_low = 0;
thread_local int stack_releases = 0;
thread_local int64_t next_stack_release_ms = 0;

uintptr_t lowest_stack_address() {
    if (stack_low != 0) return stack_low;
    stack_low = 1;
    if (::gettid() == ::getpid()) return stack_low;  // the main thread's stack grows on demand
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return stack_low;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        stack_low = reinterpret_cast<uintptr_t>(addr);
    }
    pthread_attr_destroy(&attr);
    return stack_low;
}

// Hands back the whole pages of this thread's stack more than
// kStackReleaseMargin below this frame. Never inlined, so that the frame it
// measures from is its own and lies below the caller's.
[[gnu::noinline]] void release_stack_below_here() {
    uintptr_t low = lowest_stack_address();
    if (low <= 1) return;
    volatile char here = 0;
    auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    uintptr_t end = (reinterpret_cast<uintptr_t>(&here) - kStackReleaseMargin) & ~(page - 1);
    if (end <= low) return;
    // Nothing below the frame is in use: the pages read back as zeros.
    (void)::madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
}

void trim_now(int64_t now) {
    last_trim_ms.store(now, std::memory_order_relaxed);
    trim_owed.store(false, std::memory_order_relaxed);
    (void)::malloc_trim(0);
}

}  // namespace

void limit_malloc_arenas() { (void)::mallopt(M_ARENA_MAX, kMallocArenas); }

void note_connection_started() {
    size_t open = open_connections.fetch_add(1, std::memory_order_relaxed) + 1;
    size_t peak = open_peak.load(std::memory_order_relaxed);
    while (peak < open && !open_peak.compare_exchange_weak(peak, open, std::memory_order_relaxed)) {
    }
}

void trim_memory_after_connection() {
    size_t open = open_connections.fetch_sub(1, std::memory_order_relaxed) - 1;
    size_t peak = open_peak.load(std::memory_order_relaxed);
    if (peak >= kBurstTrimMinConnections && open * 2 <= peak) {
        // One thread claims this halving; the peak starts over from here.
        if (open_peak.compare_exchange_strong(peak, open, std::memory_order_relaxed)) {
            trim_now(static_cast<int64_t>(monotonic_ms()));
            return;
        }
    }
    auto now = static_cast<int64_t>(monotonic_ms());
    int64_t last = last_trim_ms.load(std::memory_order_relaxed);
    if (now - last < kMemoryTrimInterval.count()) {
        trim_owed.store(true, std::memory_order_relaxed);
        return;
    }
    // One thread trims; the others go on.
    if (!last_trim_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    trim_now(now);
}

void owe_memory_trim() {
    if (!trim_owed.load(std::memory_order_relaxed)) trim_owed.store(true, std::memory_order_relaxed);
}

void trim_memory_if_owed() {
    if (!trim_owed.load(std::memory_order_relaxed)) return;
    auto now = static_cast<int64_t>(monotonic_ms());
    int64_t last = last_trim_ms.load(std::memory_order_relaxed);
    if (now - last < kMemoryTrimInterval.count()) return;
    if (!last_trim_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    trim_now(now);
}

void release_idle_stack() {
    if (stack_releases >= kEagerStackReleases) {
        auto now = static_cast<int64_t>(monotonic_ms());
        if (now < next_stack_release_ms) return;
        next_stack_release_ms = now + kStackReleaseInterval.count();
    } else {
        ++stack_releases;
    }
    release_stack_below_here();
}

void restart_stack_release_pacing() {
    stack_releases = 0;
    next_stack_release_ms = 0;
}

void release_stack_between_tasks() {
    restart_stack_release_pacing();
    release_stack_below_here();
}

}  // namespace quib
