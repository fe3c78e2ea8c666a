#include "base/memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>

#include "quib/clock.h"

namespace quib {
namespace {

std::atomic<int64_t> last_trim_ms{0};

}  // namespace

void limit_malloc_arenas() { (void)::mallopt(M_ARENA_MAX, kMallocArenas); }

void trim_memory_after_connection() {
    auto now = static_cast<int64_t>(monotonic_ms());
    int64_t last = last_trim_ms.load(std::memory_order_relaxed);
    if (now - last < kMemoryTrimInterval.count()) return;
    // One thread trims; the others go on.
    if (!last_trim_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    (void)::malloc_trim(0);
}

}  // namespace quib
