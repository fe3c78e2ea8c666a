#pragma once
// The assistant messages of one turn of a session event stream, and the spend
// a turn that did not end in success leaves beyond what its result reports.
// Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/cowork_delta.h"

namespace quib {

// Messages remembered per turn; a new one beyond this empties the table first.
inline constexpr size_t kMaxTurnMessages = 256;

struct MessageStats {
    std::optional<std::string> model;
    uint64_t input = 0;
    uint64_t output = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
    uint64_t chars = 0;  // streamed text, thinking and tool-input characters
};

// Message id → stats, in order of first appearance.
class TurnTable {
public:
    // The stats of `id`, created (empty) when new.
    MessageStats& take(std::string_view id);
    // The stats of `id` when present.
    MessageStats* find(std::string_view id);
    const std::vector<std::pair<std::string, MessageStats>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, MessageStats>> entries_;
};

// The spend of a failed turn beyond its reported usage: per counter the sum
// over its messages (output counts the larger of the reported output and the
// estimate from its characters) minus the reported value; the model of the
// last message that names one. Nothing when no sum exceeds its report.
std::optional<Delta> turn_excess(const TurnTable& turn, const TokenCounts& reported, std::string_view session);

}  // namespace quib
