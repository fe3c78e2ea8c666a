/*
 * Keeps a turn's per-message counters in a vector kept in order of first appearance and searched
 * linearly. turn_excess sums these counters against a result's reported usage to find spend the
 * result left out.
 */
#include "claude/turn_usage.h"

#include <algorithm>
#include <cstdint>

#include "quib/estimate.h"

namespace quib {
namespace {

// Clamps at UINT64_MAX instead of wrapping, so huge counts cannot turn a sum small.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

MessageStats& TurnTable::take(std::string_view id) {
    if (MessageStats* found = find(id)) return *found;
    // A new id that arrives while kMaxTurnMessages entries are held empties the whole table, so
    // the turn's sum then covers only later messages.
    if (entries_.size() >= kMaxTurnMessages) entries_.clear();
    return entries_.emplace_back(std::string(id), MessageStats{}).second;
}

MessageStats* TurnTable::find(std::string_view id) {
    for (auto& [key, stats] : entries_) {
        if (key == id) return &stats;
    }
    return nullptr;
}

std::optional<Delta> turn_excess(const TurnTable& turn, const TokenCounts& reported, std::string_view session) {
    TokenCounts sum;
    std::optional<std::string> model;
    for (const auto& [id, stats] : turn.entries()) {
        std::optional<std::string_view> stats_model;
        if (stats.model) stats_model = *stats.model;
        sum.input = saturating_add(sum.input, stats.input);
        sum.cache_read = saturating_add(sum.cache_read, stats.cache_read);
        sum.cache_write = saturating_add(sum.cache_write, stats.cache_write);
        sum.output = saturating_add(sum.output, std::max(stats.output, estimate_tokens(stats.chars, "claude", stats_model)));
        if (stats.model) model = stats.model;
    }
    // Each counter clamps at zero: with sum.input 1200 and a reported 1000 the delta input is 200,
    // and with a sum of 900 it is 0.
    auto excess = [](uint64_t total, uint64_t told) { return total > told ? total - told : 0; };
    Delta delta{std::string(session), std::move(model), excess(sum.input, reported.input),
                excess(sum.output, reported.output), excess(sum.cache_read, reported.cache_read),
                excess(sum.cache_write, reported.cache_write)};
    if (delta.input == 0 && delta.output == 0 && delta.cache_read == 0 && delta.cache_write == 0) return std::nullopt;
    return delta;
}

}  // namespace quib
