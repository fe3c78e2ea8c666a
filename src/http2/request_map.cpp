/*
 * Keeps per-stream request state behind one mutex that each public method holds for its whole
 * body. entry_locked is the only place entries are created, so for a remembered closed id or a
 * full map, add_data and add_header_block do nothing. close moves an entry out and remembers its
 * id in a bounded set that evicts the oldest closed id first.
 */
#include "http2/request_map.h"

#include <utility>

namespace quib {

// Checked before the lookup, so a remembered closed id never gets a new entry.
RequestEntry* RequestMap::entry_locked(uint32_t id) {
    if (closed_.contains(id)) return nullptr;
    if (auto it = entries_.find(id); it != entries_.end()) return &it->second;
    if (entries_.size() >= kMaxRequestEntries) return nullptr;
    return &entries_[id];
}

void RequestMap::add_data(uint32_t id, std::string_view payload) {
    std::lock_guard lock(mutex_);
    RequestEntry* entry = entry_locked(id);
    if (entry == nullptr) return;
    if (entry->body.size() < kMaxH2RequestBody) {
        // Only what fits under the cap is kept: with 10 bytes of room, a 100-byte payload adds 10,
        // while request_bytes still grows by 100.
        entry->body.append(payload.substr(0, kMaxH2RequestBody - entry->body.size()));
    }
    entry->request_bytes += payload.size();
}

void RequestMap::add_header_block(uint32_t id, const RequestLine& line, uint64_t seen_ms) {
    std::lock_guard lock(mutex_);
    RequestEntry* entry = entry_locked(id);
    if (entry == nullptr) return;
    if (line.method) entry->method = line.method;
    if (line.path) entry->path = line.path;
    // Later blocks of the stream, such as trailers, leave the start time as it is.
    if (!entry->start_ms) entry->start_ms = seen_ms;
}

bool RequestMap::queue_client_reset(uint32_t id) {
    std::lock_guard lock(mutex_);
    if (client_resets_.size() >= kMaxPendingResets) return false;
    client_resets_.push_back(id);
    return true;
}

RequestLine RequestMap::request_line(uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return {};
    return RequestLine{it->second.method, it->second.path};
}

bool RequestMap::closed(uint32_t id) const {
    std::lock_guard lock(mutex_);
    return closed_.contains(id);
}

RequestEntry RequestMap::close(uint32_t id) {
    std::lock_guard lock(mutex_);
    RequestEntry entry;
    if (auto it = entries_.find(id); it != entries_.end()) {
        entry = std::move(it->second);
        entries_.erase(it);
    }
    // insert is false for an id already remembered, so closing it twice neither duplicates it in
    // closed_order_ nor renews its age.
    if (closed_.insert(id).second) {
        closed_order_.push_back(id);
        // Eviction removes the same id from both containers, so closed_ and closed_order_ always
        // hold the same ids.
        if (closed_order_.size() > kMaxRecentlyClosedStreams) {
            closed_.erase(closed_order_.front());
            closed_order_.pop_front();
        }
    }
    return entry;
}

std::vector<uint32_t> RequestMap::take_client_resets() {
    std::lock_guard lock(mutex_);
    return std::exchange(client_resets_, {});
}

size_t RequestMap::entries() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace quib
