#pragma once
// The cowork session tracker: the cumulative usage counters last seen per
// code session, and the growth since then as a Delta. One per process, behind
// one lock taken for one comparison.
//
// A session first seen after start-up counts from zero when it was created
// while the proxy runs; an older one is a baseline without spend. Counters
// that go backwards are ignored until they pass the stored values again. At
// kMaxCoworkSessions the least recently seen session is forgotten (emptying
// the whole map would count the spend of every session born after start-up
// a second time).
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <simdjson.h>

#include "exchange/cowork_delta.h"

namespace quib {

inline constexpr size_t kMaxCoworkSessions = 4096;

class CoworkSessions {
public:
    explicit CoworkSessions(uint64_t start_ms = 0) : start_ms_(start_ms) {}

    // Set once at start-up, before any connection.
    void set_start_ms(uint64_t start_ms) { start_ms_ = start_ms; }

    // The spend a session object shows since it was last seen: needs a string
    // "id" and "/external_metadata/usage"; the model is
    // "/external_metadata/last_served_model", else "/config/model".
    std::optional<Delta> delta(simdjson::dom::element session);

    size_t size() const;

private:
    struct Entry {
        TokenCounts counters;
        std::list<std::string>::iterator recency;
    };

    uint64_t start_ms_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> sessions_;
    std::list<std::string> recency_;  // most recently seen first
};

// The process-wide tracker.
CoworkSessions& process_cowork_sessions();

// `process_cowork_sessions().delta(session)`.
std::optional<Delta> session_delta(simdjson::dom::element session);

}  // namespace quib
