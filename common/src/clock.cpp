/*
 * Wall-clock and monotonic time, both in whole milliseconds.
 */
#include "quib/clock.h"

#include <chrono>

namespace quib {

uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before the epoch gives a negative count, returned as 0 rather than wrapping to a
    // huge unsigned value.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t monotonic_ms() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    // The steady clock's epoch is unspecified, so only differences between two calls mean
    // anything.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace quib
