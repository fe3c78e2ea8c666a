#pragma once
#include <cstdint>

namespace quib {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads
// before the epoch.
uint64_t now_ms();

// Monotonic milliseconds, for timers.
uint64_t monotonic_ms();

}  // namespace quib
