#pragma once
// A small map from text keys to values with a fixed number of entries, the
// least recently used one dropped when a new key needs room. Linear search:
// meant for a few hundred entries at most. Guarded by its own mutex, which
// the caller holds around each call.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quib {

template <typename Value>
struct BoundedCache {
    struct Entry {
        std::string key;
        Value value;
        uint64_t used = 0;
    };
    explicit BoundedCache(size_t limit) : capacity(limit) {}
    const size_t capacity;
    std::mutex mutex;
    std::vector<Entry> entries;
    uint64_t clock = 0;
};

// The entry for `key`, now the most recently used, or null.
template <typename Value>
typename BoundedCache<Value>::Entry* cache_find(BoundedCache<Value>& cache, std::string_view key) {
    auto it = std::find_if(cache.entries.begin(), cache.entries.end(), [&](const auto& e) { return e.key == key; });
    if (it == cache.entries.end()) return nullptr;
    it->used = ++cache.clock;
    return &*it;
}

template <typename Value>
void cache_erase(BoundedCache<Value>& cache, typename BoundedCache<Value>::Entry* entry) {
    cache.entries.erase(cache.entries.begin() + (entry - cache.entries.data()));
}

// Stores `value` under `key`, replacing the key's entry, or the least
// recently used one when the cache is full.
template <typename Value>
void cache_store(BoundedCache<Value>& cache, std::string key, Value value) {
    auto* entry = cache_find(cache, key);
    if (entry == nullptr && cache.entries.size() >= cache.capacity && !cache.entries.empty()) {
        entry = &*std::min_element(cache.entries.begin(), cache.entries.end(),
                                   [](const auto& a, const auto& b) { return a.used < b.used; });
        entry->key = std::move(key);
    }
    if (entry == nullptr) {
        cache.entries.push_back({std::move(key), std::move(value), ++cache.clock});
        return;
    }
    entry->value = std::move(value);
    entry->used = ++cache.clock;
}

}  // namespace quib
