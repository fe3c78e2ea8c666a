#pragma once
// Idle connections without threads. A pump that has waited kParkAfter for
// its peer parks: one process-wide thread ("quib-parker") watches the
// descriptors it waited on, and the pump's thread goes back to the worker
// pool (or ends). When a descriptor turns readable (or reports an error or
// hang-up), the pump's resume task runs on a connection worker. An idle
// connection then holds its sockets and TLS state, but no stack, no
// per-thread heap cache and no per-thread OpenSSL state.
#include <chrono>
#include <functional>
#include <initializer_list>

namespace quib {

// How long a pump waits for its peer before it parks.
inline constexpr std::chrono::milliseconds kParkAfter{100};
// A resume that found no thread is tried again this often.
inline constexpr std::chrono::milliseconds kResumeRetryInterval{50};

// Starts the parker thread (else the first `park` does); called at start-up
// so that the process's threads are there from the start.
void start_parker();

// Watches `fds` (open, and not closed until `resume` has run) and runs
// `resume` once on a connection worker when any of them is readable.
// `resume` may run before this returns, so the caller must not touch what
// `resume` owns once this succeeds. Returns false when the descriptors cannot
// be watched; `resume` is then dropped unrun and the caller waits itself.
bool park(std::initializer_list<int> fds, std::move_only_function<void()> resume);

}  // namespace quib
