#pragma once
// The "result" event ids of session event streams already accounted, so a
// turn replayed by a reconnecting stream is not counted twice. One per
// process, behind one lock. At kMaxSeenResults the oldest id is forgotten
// first (emptying the set would let every remembered result count again).
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quib {

inline constexpr size_t kMaxSeenResults = 4096;

class SeenResults {
public:
    // Remembers `id`; false when it was remembered already.
    bool insert(std::string_view id);

private:
    std::mutex mutex_;
    std::unordered_set<std::string> ids_;
    std::deque<std::string> order_;  // oldest first
};

SeenResults& process_seen_results();

}  // namespace quib
