/*
 * Bounded set of ids: insert checks the set under the mutex, evicts the deque's front id once
 * kMaxSeenResults are held, then records the new id in both containers.
 */
#include "claude/seen_results.h"

namespace quib {

bool SeenResults::insert(std::string_view id) {
    std::lock_guard lock(mutex_);
    std::string key(id);
    if (ids_.contains(key)) return false;
    if (ids_.size() >= kMaxSeenResults) {
        ids_.erase(order_.front());
        order_.pop_front();
    }
    ids_.insert(key);
    order_.push_back(std::move(key));
    return true;
}

SeenResults& process_seen_results() {
    static SeenResults seen;
    return seen;
}

}  // namespace quib
