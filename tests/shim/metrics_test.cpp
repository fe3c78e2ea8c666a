// The metrics counters and their exposition text: the bound on model
// labels, label escaping, status classes and the latency histogram.
#include "quib/metrics.h"

#include <gtest/gtest.h>

#include <memory>

namespace quib {
namespace {

// Requiring the trailing newline pins the end of the sample, so an expected value of 7 does not
// match a line ending in 70.
bool has_line(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

TEST(Metrics, ModelsPastTheBoundCountAsOther) {
    auto metrics = std::make_unique<Metrics>();
    // Each of kMaxModelLabels+3 distinct models adds 2 output tokens. The last 3 find no free
    // label and go to "other": 3 × 2 = 6.
    for (size_t i = 0; i < kMaxModelLabels + 3; ++i) {
        count_tokens(*metrics, Provider::OpenAi, "model-" + std::to_string(i), TokenFigures{.output = 2, .measured = true});
    }
    // A model already seen keeps its own label after the bound is reached.
    count_tokens(*metrics, Provider::OpenAi, "model-0", TokenFigures{.output = 5, .measured = true});
    std::string text = render_metrics(*metrics);
    EXPECT_TRUE(has_line(text, R"(quib_tokens_total{provider="openai",model="model-0",kind="output",source="measured"} 7)"));
    EXPECT_TRUE(has_line(text, R"(quib_tokens_total{provider="openai",model="other",kind="output",source="measured"} 6)"));
    // The first model past the bound must not get a label of its own anywhere in the text.
    EXPECT_EQ(text.find("model=\"model-" + std::to_string(kMaxModelLabels) + "\""), std::string::npos);
}

TEST(Metrics, OnlyCompletionsClaimModelLabels) {
    auto metrics = std::make_unique<Metrics>();
    // Rejected requests with made-up names, as many as there are labels:
    // with tokens (an estimate) they count under "other", without none at all.
    for (size_t i = 0; i < kMaxModelLabels; ++i) {
        std::string name = "made-up-" + std::to_string(i);
        count_tokens(*metrics, Provider::Anthropic, name, TokenFigures{.claims_label = false});
        count_tokens(*metrics, Provider::Anthropic, name, TokenFigures{.fresh = 1, .claims_label = false});
        count_tokens(*metrics, Provider::OpenAi, name, TokenFigures{});
    }
    // The real model still gets its own label, which shows that the rejected names used up none of
    // the slots.
    count_tokens(*metrics, Provider::Anthropic, "claude-real", TokenFigures{.output = 9, .measured = true});
    std::string text = render_metrics(*metrics);
    EXPECT_TRUE(has_line(text, R"(quib_tokens_total{provider="anthropic",model="claude-real",kind="output",source="measured"} 9)"))
        << text;
    EXPECT_TRUE(has_line(text, R"(quib_tokens_total{provider="anthropic",model="other",kind="fresh_input",source="estimated"} )" +
                                   std::to_string(kMaxModelLabels)))
        << text;
    EXPECT_EQ(text.find("made-up"), std::string::npos);
    EXPECT_EQ(text.find("quib_tokens_total{provider=\"openai\""), std::string::npos);
}

TEST(Metrics, CostOfPricedModelsOnly) {
    auto metrics = std::make_unique<Metrics>();
    for (int i = 0; i < 2; ++i) {
        // 0.0105 twice renders as 0.021000000, with nine decimals.
        count_tokens(*metrics, Provider::Anthropic, "claude-haiku-4-5",
                     TokenFigures{.fresh = 1000, .output = 500, .measured = true, .cost_usd = 0.0105});
    }
    count_tokens(*metrics, Provider::OpenAi, "free-model", TokenFigures{.fresh = 5, .cost_usd = 0.0});
    count_tokens(*metrics, Provider::OpenAi, "no-price", TokenFigures{.fresh = 5});
    // Beyond what the counter holds: its largest value, not a wrapped one.
    count_tokens(*metrics, Provider::Gemini, "huge", TokenFigures{.fresh = 1, .cost_usd = 1e30});
    std::string text = render_metrics(*metrics);
    for (const char* line : {
             R"(quib_cost_usd_total{provider="anthropic",model="claude-haiku-4-5"} 0.021000000)",
             R"(quib_cost_usd_total{provider="openai",model="free-model"} 0.000000000)",
             R"(quib_cost_usd_total{provider="gemini",model="huge"} 18446744073.709551615)",
         }) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(has_line(text, line)) << text;
    }
    // A zero cost still writes a line; an absent cost writes none.
    EXPECT_EQ(text.find("quib_cost_usd_total{provider=\"openai\",model=\"no-price\"}"), std::string::npos);
}

TEST(Metrics, ModelLabelsAreEscapedAndBounded) {
    struct Case {
        const char* name;
        std::optional<std::string> model;
        std::string label;
    };
    // Quote, backslash and line feed are escaped. A missing or empty model becomes "unknown". A
    // long name is cut to kMaxModelLabelBytes. An invalid byte is replaced by the three-byte
    // sequence shown.
    const Case cases[] = {
        {"quote, backslash, line feed", "a\"b\\c\nd", R"(a\"b\\c\nd)"},
        {"absent", std::nullopt, "unknown"},
        {"empty", "", "unknown"},
        {"too long", std::string(kMaxModelLabelBytes + 50, 'm'), std::string(kMaxModelLabelBytes, 'm')},
        {"invalid UTF-8", std::string("x\xff"), "x\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto metrics = std::make_unique<Metrics>();
        std::optional<std::string_view> model;
        if (c.model) model = *c.model;
        // Without measured, the tokens are reported with source "estimated".
        count_tokens(*metrics, Provider::Gemini, model, TokenFigures{.fresh = 3});
        EXPECT_TRUE(has_line(render_metrics(*metrics), "quib_tokens_total{provider=\"gemini\",model=\"" + c.label +
                                                           "\",kind=\"fresh_input\",source=\"estimated\"} 3"));
    }
}

TEST(Metrics, ExchangesByStatusClassAndLatencyBuckets) {
    auto metrics = std::make_unique<Metrics>();
    struct Case {
        std::optional<Provider> provider;
        std::optional<uint16_t> status;
        uint64_t latency_ms;
    };
    const Case cases[] = {
        {Provider::Anthropic, 200, 50}, {Provider::Anthropic, 429, 51}, {std::nullopt, 99, 1000},
        {std::nullopt, std::nullopt, 400000},
    };
    // The last two arguments add 10 bytes to upstream and 100 to the client per exchange, so four
    // exchanges give 40 and 400.
    for (const Case& c : cases) count_exchange(*metrics, c.provider, c.status, c.latency_ms, 10, 100);
    std::string text = render_metrics(*metrics);
    // 99 has no status class, so it counts as "other", and no status counts as "none". Buckets are
    // cumulative with inclusive bounds: 50 ms lands in 0.050, 51 ms in 0.100, 1000 ms in 1.000,
    // and 400000 ms only in +Inf. The sum is 50 + 51 + 1000 + 400000 ms = 401.101 s.
    for (const char* line : {
             R"(quib_exchanges_total{provider="anthropic",status_class="2xx"} 1)",
             R"(quib_exchanges_total{provider="anthropic",status_class="4xx"} 1)",
             R"(quib_exchanges_total{provider="none",status_class="other"} 1)",
             R"(quib_exchanges_total{provider="none",status_class="none"} 1)",
             R"(quib_relayed_bytes_total{direction="to_upstream"} 40)",
             R"(quib_relayed_bytes_total{direction="to_client"} 400)",
             R"(quib_exchange_duration_seconds_bucket{le="0.050"} 1)",
             R"(quib_exchange_duration_seconds_bucket{le="0.100"} 2)",
             R"(quib_exchange_duration_seconds_bucket{le="1.000"} 3)",
             R"(quib_exchange_duration_seconds_bucket{le="300.000"} 3)",
             R"(quib_exchange_duration_seconds_bucket{le="+Inf"} 4)",
             R"(quib_exchange_duration_seconds_sum 401.101)",
             R"(quib_exchange_duration_seconds_count 4)",
         }) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(has_line(text, line)) << text;
    }
}

TEST(Metrics, EveryFamilyHasHelpAndType) {
    auto metrics = std::make_unique<Metrics>();
    count_tokens(*metrics, Provider::Anthropic, "m", TokenFigures{.output = 1, .measured = true});
    std::string text = render_metrics(*metrics);
    std::string last_type;
    // The loop walks the text line by line; any text after the last newline is not checked.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = text.substr(at, nl - at);
        if (line.starts_with("# HELP ")) continue;
        if (line.starts_with("# TYPE ")) {
            // The family name runs from after "# TYPE " up to the next space. Histogram samples
            // such as _bucket and _count pass the prefix check because they start with their base
            // name.
            last_type = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_NE(text.find("# HELP " + last_type + " "), std::string::npos) << last_type;
            continue;
        }
        SCOPED_TRACE(line);
        // A sample that comes before any TYPE line fails here.
        ASSERT_FALSE(last_type.empty());
        EXPECT_TRUE(line.starts_with(last_type)) << "sample outside its family";
    }
}

}  // namespace
}  // namespace quib
