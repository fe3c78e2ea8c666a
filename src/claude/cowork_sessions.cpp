/*
 * Turns each session object's cumulative usage into the spend since its last sighting. delta reads
 * the id and counters, updates the per-id entry and the recency list under mutex_, then builds the
 * Delta outside the lock. Each map entry holds an iterator to its list node, so a sighting moves
 * the node to the front and eviction drops the back one.
 */
#include "claude/cowork_sessions.h"

#include "claude/created_at.h"
#include "quib/json_read.h"

namespace quib {
namespace {

TokenCounts counters_of(simdjson::dom::element usage) {
    // A missing or unreadable counter reads as 0.
    auto count = [&](std::string_view key) { return json_token_count(json_field(usage, key)).value_or(0); };
    return {count("input_tokens"), count("output_tokens"), count("cache_read_tokens"), count("cache_write_tokens")};
}

std::optional<simdjson::dom::element> at_pointer(simdjson::dom::element value, std::string_view pointer) {
    simdjson::dom::element found;
    if (value.at_pointer(pointer).get(found) != simdjson::SUCCESS) return std::nullopt;
    return found;
}

bool went_backwards(const TokenCounts& now, const TokenCounts& before) {
    return now.input < before.input || now.output < before.output || now.cache_read < before.cache_read ||
           now.cache_write < before.cache_write;
}

std::optional<std::string> session_model(simdjson::dom::element session) {
    if (auto model = json_string(at_pointer(session, "/external_metadata/last_served_model"))) return std::string(*model);
    if (auto model = json_string(at_pointer(session, "/config/model"))) return std::string(*model);
    return std::nullopt;
}

}  // namespace

std::optional<Delta> CoworkSessions::delta(simdjson::dom::element session) {
    std::optional<std::string_view> id = json_string(json_field(session, "id"));
    std::optional<simdjson::dom::element> usage = at_pointer(session, "/external_metadata/usage");
    if (!id || !usage) return std::nullopt;
    TokenCounts now = counters_of(*usage);

    TokenCounts before;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(std::string(*id));
        if (it != sessions_.end()) {
            // The sighting refreshes recency even when its counters are then ignored.
            recency_.splice(recency_.begin(), recency_, it->second.recency);
            // A drop leaves the stored counters as they were, so later growth is measured against
            // the higher earlier values.
            if (went_backwards(now, it->second.counters)) return std::nullopt;
            before = std::exchange(it->second.counters, now);
        } else {
            std::optional<int64_t> created = json_string(json_field(session, "created_at")).and_then(parse_created_at);
            // With start_ms_ 1000, a session created at 1500 keeps its initial `before` and all
            // its usage is spend. One created at 900, or with no readable time, becomes a baseline
            // and yields nothing.
            bool born_while_running = created && *created >= 0 && static_cast<uint64_t>(*created) >= start_ms_;
            if (!born_while_running) before = now;
            // Eviction comes before insertion, so the map never holds more than kMaxCoworkSessions
            // entries.
            if (sessions_.size() >= kMaxCoworkSessions) {
                sessions_.erase(recency_.back());
                recency_.pop_back();
            }
            recency_.emplace_front(*id);
            sessions_.emplace(*id, Entry{now, recency_.begin()});
        }
    }

    Delta delta{std::string(*id), std::nullopt, now.input - before.input, now.output - before.output,
                now.cache_read - before.cache_read, now.cache_write - before.cache_write};
    // The model is looked up only for a delta that will be returned.
    if (delta.input == 0 && delta.output == 0 && delta.cache_read == 0 && delta.cache_write == 0) return std::nullopt;
    delta.model = session_model(session);
    return delta;
}

size_t CoworkSessions::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

CoworkSessions& process_cowork_sessions() {
    static CoworkSessions sessions;
    return sessions;
}

std::optional<Delta> session_delta(simdjson::dom::element session) { return process_cowork_sessions().delta(session); }

}  // namespace quib
