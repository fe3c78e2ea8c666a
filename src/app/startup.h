#pragma once

#include <cstdint>

namespace quib {

// Pause of the accept loop after an accept failed for want of descriptors or
// memory (the connection stays queued until then).
inline constexpr uint64_t kAcceptBackoff = 50;  // ms
// At most one accept-error line per this interval; the next line counts the
// errors in between.
inline constexpr uint64_t kAcceptErrorLogInterval = 5000;  // ms

// The start-up sequence, then the accept loop. Returns the process exit
// status; in practice it returns only on a fatal start-up error.
int run_proxy();

}  // namespace quib
