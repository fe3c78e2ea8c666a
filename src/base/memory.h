#pragma once
// Keeps the resident set of a process with one thread per connection flat:
// few malloc arenas, and freed memory handed back to the system after
// connections end.
#include <chrono>

namespace quib {

// Malloc arenas for the whole process (glibc's default is eight per core,
// each keeping its own free memory).
inline constexpr int kMallocArenas = 2;
// Freed memory is handed back at most this often.
inline constexpr std::chrono::milliseconds kMemoryTrimInterval{1000};

// Caps the arenas; called at start-up before any thread exists.
void limit_malloc_arenas();

// Called when a connection has ended: returns free heap memory to the
// system, unless that was done less than kMemoryTrimInterval ago.
void trim_memory_after_connection();

}  // namespace quib
