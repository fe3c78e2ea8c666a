/*
 * Estimates a token count by dividing a character count by a chars-per-token ratio chosen from the
 * tokenizer name and, for "claude", from the model name. The model name is passed through
 * ascii_lower and split on dashes. The first segment that is exactly a family word anchors the
 * search for one- or two-digit version segments, and the cutoff table then picks the older or
 * newer ratio. The quotient is rounded and held between 1 and the largest uint64_t for any nonzero
 * count.
 */
#include "quib/estimate.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quib/env.h"

namespace quib {
namespace {

// Matched against whole dash-separated segments, unlike the cutoff words, which may appear
// anywhere in the name.
constexpr std::array<std::string_view, 4> kFamilySegments = {"sonnet", "haiku", "fable", "opus"};

// A family word and the first version that uses the newer ratio.
struct FamilyCutoff {
    std::string_view word;
    ModelVersion newer_from;
};

// Tested in this order against the whole lower-cased name; the first word it
// contains decides.
constexpr std::array<FamilyCutoff, 4> kFamilyCutoffs = {{
    {"opus", {4, 7}},
    {"haiku", {4, 5}},
    {"sonnet", {5, 0}},
    {"fable", {5, 0}},
}};

// There is always at least one segment, and empty ones stay: "a--b" gives "a", "", "b".
std::vector<std::string_view> split_dashes(std::string_view text) {
    std::vector<std::string_view> segments;
    size_t start = 0;
    while (true) {
        size_t dash = text.find('-', start);
        if (dash == std::string_view::npos) {
            segments.push_back(text.substr(start));
            return segments;
        }
        segments.push_back(text.substr(start, dash - start));
        start = dash + 1;
    }
}

// One or two ASCII digits.
std::optional<unsigned> version_number(std::string_view segment) {
    // Longer segments are rejected, so an eight-digit segment like 20240620 is never read as a
    // version, and a value is at most 99.
    if (segment.empty() || segment.size() > 2) return std::nullopt;
    unsigned value = 0;
    for (char c : segment) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

bool version_below(ModelVersion version, ModelVersion bound) {
    return version.major < bound.major || (version.major == bound.major && version.minor < bound.minor);
}

std::optional<ModelVersion> version_of_segments(const std::vector<std::string_view>& segments) {
    // segments.size() marks that no family word was found.
    size_t family = segments.size();
    for (size_t i = 0; i < segments.size(); ++i) {
        bool is_family = false;
        for (std::string_view word : kFamilySegments) is_family = is_family || segments[i] == word;
        if (is_family) {
            family = i;
            break;
        }
    }
    if (family == segments.size()) return std::nullopt;

    auto segment_number = [&](size_t index) -> std::optional<unsigned> {
        if (index >= segments.size()) return std::nullopt;
        return version_number(segments[index]);
    };
    // After the family: "opus-4-1".
    if (auto major = segment_number(family + 1)) {
        // A missing or non-numeric minor reads as 0: "opus-4-20250514" gives 4.0.
        return ModelVersion{*major, segment_number(family + 2).value_or(0)};
    }
    // Before the family, two segments back: "3-5-sonnet".
    if (family >= 2) {
        // For example, in claude-3-5-sonnet-20240620 the segment after sonnet has eight digits, so
        // the segments 3 and 5 two back give 3.5.
        if (auto major = segment_number(family - 2)) {
            return ModelVersion{*major, segment_number(family - 1).value_or(0)};
        }
    }
    // Directly before the family: "3-opus".
    if (family >= 1) {
        if (auto major = segment_number(family - 1)) return ModelVersion{*major, 0};
    }
    return std::nullopt;
}

}  // namespace

std::optional<ModelVersion> claude_model_version(std::string_view model) {
    std::string lowered = ascii_lower(model);
    return version_of_segments(split_dashes(lowered));
}

// "claude-opus-4-1" reads as 4.1; "opus" is the first cutoff word it contains, and 4.1 is below
// 4.7, so the older ratio applies. A name with no readable version gets the newer ratio.
double claude_chars_per_token(std::string_view model) {
    std::string lowered = ascii_lower(model);
    std::optional<ModelVersion> version = version_of_segments(split_dashes(lowered));
    if (!version) return kClaudeNewerCharsPerToken;
    for (const FamilyCutoff& cutoff : kFamilyCutoffs) {
        if (lowered.find(cutoff.word) == std::string::npos) continue;
        return version_below(*version, cutoff.newer_from) ? kClaudeOlderCharsPerToken : kClaudeNewerCharsPerToken;
    }
    return kClaudeNewerCharsPerToken;
}

uint64_t estimate_tokens(uint64_t chars, std::string_view tokenizer, std::optional<std::string_view> model) {
    if (chars == 0) return 0;
    double ratio = kApproxCharsPerToken;
    if (tokenizer == "cl100k") {
        ratio = kCl100kCharsPerToken;
    } else if (tokenizer == "claude") {
        ratio = model ? claude_chars_per_token(*model) : kClaudeOlderCharsPerToken;
    }
    // std::round rounds halves away from zero.
    double tokens = std::round(static_cast<double>(chars) / ratio);
    // 2^64 as a double; anything at or above it is held at the maximum.
    constexpr double kTwoPow64 = 18446744073709551616.0;
    // Converting a double at or above 2^64 to uint64_t is undefined, so the check comes before the
    // cast.
    if (tokens >= kTwoPow64) return std::numeric_limits<uint64_t>::max();
    // A nonzero count never estimates zero: 1 char at a ratio of 4 gives 0.25, which rounds to 0
    // and is returned as 1.
    if (tokens < 1.0) return 1;
    return static_cast<uint64_t>(tokens);
}

}  // namespace quib
