#include "quib/estimate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace quib {
namespace {

TEST(EstimateTokens, RatiosAndRounding) {
    struct Case {
        uint64_t chars;
        std::string_view tokenizer;
        std::optional<std::string_view> model;
        uint64_t expected;
    };
    const Case kCases[] = {
        {0, "approx", std::nullopt, 0},
        {0, "claude", "claude-opus-4-7", 0},
        {1, "approx", std::nullopt, 1},
        {1000, "approx", std::nullopt, 368},
        {1000, "cl100k", std::nullopt, 250},
        {7, "claude", std::nullopt, 2},
        {9, "claude", "claude-sonnet-4-x", 3},
        // Tokenizer names are compared exactly: anything else is 2.72.
        {1000, "Claude", std::nullopt, 368},
        {1000, "", std::nullopt, 368},
        {1000, "CL100K", "claude-sonnet-4-5", 368},
        // 21 chars tell the two Claude ratios apart: 6 at 3.5, 7 at 3.0.
        {21, "claude", "claude-sonnet-4-5", 6},
        {21, "claude", "claude-opus-4-7", 7},
        {21, "claude", "claude-instant", 7},
        // The model only matters for "claude".
        {21, "cl100k", "claude-opus-4-7", 5},
        // Halves round away from zero: 10 / 4 = 2.5 → 3, 2 / 4 = 0.5 → 1.
        {10, "cl100k", std::nullopt, 3},
        {2, "cl100k", std::nullopt, 1},
        {6, "cl100k", std::nullopt, 2},
        {9, "cl100k", std::nullopt, 2},
        {std::numeric_limits<uint64_t>::max(), "cl100k", std::nullopt, uint64_t{1} << 62},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.chars << " chars, tokenizer '" << c.tokenizer << "', model '"
                                        << c.model.value_or("<none>") << "'");
        EXPECT_EQ(estimate_tokens(c.chars, c.tokenizer, c.model), c.expected);
    }
}

TEST(EstimateTokens, ClaudeVersionAndRatio) {
    struct Case {
        std::string_view model;
        std::optional<ModelVersion> version;
        double ratio;
    };
    const Case kCases[] = {
        {"claude-opus-4-1-x", ModelVersion{4, 1}, 3.5},
        {"claude-3-5-sonnet-x", ModelVersion{3, 5}, 3.5},
        {"claude-3-opus-x", ModelVersion{3, 0}, 3.5},
        {"claude-haiku-4-5", ModelVersion{4, 5}, 3.0},
        {"claude-sonnet-5", ModelVersion{5, 0}, 3.0},
        {"claude-sonnet-x", std::nullopt, 3.0},
        {"claude-instant", std::nullopt, 3.0},
        {"claude-sonnet-4-5", ModelVersion{4, 5}, 3.5},
        {"claude-opus-4-7", ModelVersion{4, 7}, 3.0},
        {"claude-opus-4-6", ModelVersion{4, 6}, 3.5},
        {"claude-opus-5", ModelVersion{5, 0}, 3.0},
        {"CLAUDE-Opus-4-1", ModelVersion{4, 1}, 3.5},
        // A date is no version: the minor falls back to 0, or the search
        // moves to the segments before the family.
        {"claude-haiku-4-20250101", ModelVersion{4, 0}, 3.5},
        {"claude-3-haiku-20240307", ModelVersion{3, 0}, 3.5},
        {"claude-3-7-sonnet-20250219", ModelVersion{3, 7}, 3.5},
        {"claude-fable-4", ModelVersion{4, 0}, 3.5},
        {"claude-fable-5-1", ModelVersion{5, 1}, 3.0},
        // The family must be a whole segment to give a version.
        {"claude-sonnetx-4", std::nullopt, 3.0},
        {"sonnet-123", std::nullopt, 3.0},
        {"", std::nullopt, 3.0},
        // The first family word the whole name contains decides the cutoff.
        {"claude-sonnet-4-7-opus", ModelVersion{4, 7}, 3.0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.model);
        std::optional<ModelVersion> version = claude_model_version(c.model);
        EXPECT_EQ(version.has_value(), c.version.has_value());
        if (version && c.version) {
            EXPECT_EQ(version->major, c.version->major);
            EXPECT_EQ(version->minor, c.version->minor);
        }
        EXPECT_EQ(claude_chars_per_token(c.model), c.ratio);
    }
}

}  // namespace
}  // namespace quib
