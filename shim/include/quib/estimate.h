#pragma once
// Token estimates from character counts, for exchanges whose response
// reported no usage. Pure functions.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quib {

// Characters per token of each tokenizer kind. A rule's tokenizer is compared
// exactly: "claude", "cl100k", anything else is the approximate default.
inline constexpr double kApproxCharsPerToken = 2.72;
inline constexpr double kCl100kCharsPerToken = 4.0;
inline constexpr double kClaudeOlderCharsPerToken = 3.5;
inline constexpr double kClaudeNewerCharsPerToken = 3.0;

// A Claude model generation, e.g. 4.5 for "claude-haiku-4-5".
struct ModelVersion {
    unsigned major = 0;
    unsigned minor = 0;
    bool operator==(const ModelVersion&) const = default;
};

// The version of a Claude model name: the one- or two-digit segments next to
// the first family segment ("sonnet", "haiku", "fable", "opus") of the
// lower-cased name split on "-". Nothing when the name has no family segment
// or no version beside it.
std::optional<ModelVersion> claude_model_version(std::string_view model);

// Characters per token for a Claude model: 3.5 for the older generations of
// each family, 3.0 for newer ones and for names without a version.
double claude_chars_per_token(std::string_view model);

// Estimated tokens for `chars` characters: 0 for 0 characters, otherwise
// chars / ratio rounded half away from zero, at least 1, at most UINT64_MAX.
// "claude" without a model uses 3.5.
uint64_t estimate_tokens(uint64_t chars, std::string_view tokenizer, std::optional<std::string_view> model);

}  // namespace quib
