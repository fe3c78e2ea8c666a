#pragma once
// Keeps the resident set of a process with one thread per connection flat:
// few malloc arenas, freed memory handed back to the system after
// connections end, and the stack pages a thread touched deep down (a TLS
// handshake goes far deeper than relaying) handed back before it waits.
#include <chrono>
#include <cstddef>

namespace quib {

// A burst of connection ends gives its memory back at once: whenever the
// open connections fall to half of the most seen since the last trim (and
// that was at least this many), the heap is trimmed without waiting for
// kMemoryTrimInterval. A burst of n ends costs about log2(n) trims.
inline constexpr size_t kBurstTrimMinConnections = 4;
// Malloc arenas for the whole process (glibc's default is eight per core,
// each keeping its own free memory).
inline constexpr int kMallocArenas = 2;
// Freed memory is handed back at most this often; a trim skipped for it is
// made up once the interval has passed (`trim_memory_if_owed`).
inline constexpr std::chrono::milliseconds kMemoryTrimInterval{1000};
// A thread hands back the stack pages below its current frame at the first
// kEagerStackReleases waits of a task (they follow the handshakes and the
// first exchange), later at most once per kStackReleaseInterval.
inline constexpr int kEagerStackReleases = 2;
inline constexpr std::chrono::milliseconds kStackReleaseInterval{1000};
// A pooled thread hands its stack pages back once it has waited this long
// for its next task; one that comes sooner finds them as they were.
inline constexpr std::chrono::milliseconds kStackKeptBetweenTasks{50};
// Bytes below the caller's frame that are never handed back: room for the
// system call itself and a signal frame.
inline constexpr size_t kStackReleaseMargin = 1024;

// Caps the arenas; called at start-up before any thread exists.
void limit_malloc_arenas();

// Called when a client connection starts; counts it as open.
void note_connection_started();

// Called when a connection has ended (after `note_connection_started`):
// returns free heap memory to the system, unless that was done less than
// kMemoryTrimInterval ago (then the trim is owed) and the open connections
// have not fallen by half (see kBurstTrimMinConnections).
void trim_memory_after_connection();

// Called when a thread gave back buffers while connections stay open (a
// pump waiting on a slow client): the heap is trimmed by an idle thread once
// kMemoryTrimInterval has passed since the last trim.
void owe_memory_trim();

// Makes up a trim that was skipped for the interval, once the interval has
// passed; does nothing when none is owed. Called by idle threads.
void trim_memory_if_owed();

// Called by a pump just before it waits for its peer: hands the stack pages
// this thread touched below the caller's frame back to the system (as
// limited by kEagerStackReleases and kStackReleaseInterval). The pages come
// back zero-filled when the thread goes deeper again. Does nothing on the
// main thread.
void release_idle_stack();

// Called by a pooled thread when a task ends: the next task's first waits
// release stack pages again (see kEagerStackReleases).
void restart_stack_release_pacing();

// Called by a pooled thread that has idled kStackKeptBetweenTasks after a
// task: hands the stack pages below the caller's frame back at once, and
// lets the next task's first waits release theirs.
void release_stack_between_tasks();

}  // namespace quib
