/*
 * Checks how usage_from_json_body reads token counts, model and tool names from one JSON body for
 * each provider. It also checks extract_usage, extract_model and extract_tool_names on an already
 * parsed simdjson element, request_model on request bodies and paths, and detect_provider on
 * hosts. Across the tables, a key that is present with the wrong type or a bad value blocks the
 * fallback key behind it instead of being passed over. Counts must be non-negative integers that
 * fit in 64 bits. Any body that fails to parse gives an empty result.
 */
#include <gtest/gtest.h>

#include <span>

#include "quib/usage_extract.h"

namespace quib {
namespace {

using Count = std::optional<uint64_t>;
constexpr Count kAbsent = std::nullopt;

// One row holds a body and the four counts expected from it, with kAbsent where none should be
// read.
struct UsageCase {
    const char* name;
    std::string_view body;
    Count in, out, cache_read, cache_write;
};

// Runs every row for one provider. measured() must be true exactly when an input or output count
// was found, and a plain JSON body never yields a streamed text count.
void run_usage_cases(Provider provider, std::span<const UsageCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsageResult r = usage_from_json_body(provider, c.body);
        EXPECT_EQ(r.tokens_in, c.in);
        EXPECT_EQ(r.tokens_out, c.out);
        EXPECT_EQ(r.cache_read_tokens, c.cache_read);
        EXPECT_EQ(r.cache_write_tokens, c.cache_write);
        EXPECT_EQ(r.measured(), c.in.has_value() || c.out.has_value());
        EXPECT_FALSE(r.streamed_text_chars.has_value());
    }
}

TEST(ExtractUsage, Anthropic) {
    // For Anthropic, tokens_in is input plus cache read plus cache creation, 10 + 200 + 5 = 215 in
    // the first row, saturating at UINT64_MAX. Floats such as 1.0, negatives, strings and null are
    // not counts. 18446744073709551615 still is a count, while a larger number is dropped on its
    // own and the other counts stay.
    const UsageCase cases[] = {
        {"all four counts",
         R"({"usage":{"input_tokens":10,"cache_read_input_tokens":200,"cache_creation_input_tokens":5,"output_tokens":7}})",
         215, 7, 200, 5},
        {"message start event", R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})",
         10, 1, kAbsent, kAbsent},
        {"top-level usage null blocks message.usage",
         R"({"usage":null,"message":{"usage":{"input_tokens":10,"output_tokens":1}}})", kAbsent, kAbsent, kAbsent,
         kAbsent},
        {"only cache read", R"({"usage":{"cache_read_input_tokens":3}})", 3, kAbsent, 3, kAbsent},
        {"output 1.0", R"({"usage":{"input_tokens":1,"output_tokens":1.0}})", 1, kAbsent, kAbsent, kAbsent},
        {"output -1", R"({"usage":{"input_tokens":1,"output_tokens":-1}})", 1, kAbsent, kAbsent, kAbsent},
        {"string and null counts", R"({"usage":{"input_tokens":"4","output_tokens":null}})", kAbsent, kAbsent,
         kAbsent, kAbsent},
        {"count above i64", R"({"usage":{"output_tokens":18446744073709551615}})", kAbsent, 18446744073709551615u,
         kAbsent, kAbsent},
        {"sum saturates", R"({"usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":2}})",
         UINT64_MAX, kAbsent, 2, kAbsent},
        {"count beyond u64 does not spoil the rest",
         R"({"id":123456789012345678901234,"usage":{"input_tokens":1,"output_tokens":99999999999999999999}})", 1,
         kAbsent, kAbsent, kAbsent},
        {"no usage", R"({"type":"ping"})", kAbsent, kAbsent, kAbsent, kAbsent},
        {"top level not an object", R"([{"usage":{"input_tokens":1}}])", kAbsent, kAbsent, kAbsent, kAbsent},
        {"invalid json", R"({"usage":{"input_tokens":1})", kAbsent, kAbsent, kAbsent, kAbsent},
    };
    run_usage_cases(Provider::Anthropic, cases);
}

TEST(ExtractUsage, OpenAi) {
    // OpenAI counts are taken as stated with cache reads not added, so 100 in with 30 cached. Chat
    // names are tried before Responses names, and a present but unusable chat key, like
    // prompt_tokens null or completion_tokens -1, blocks the other.
    const UsageCase cases[] = {
        {"chat completion",
         R"({"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30,"cache_write_tokens":6}}})",
         100, 20, 30, 6},
        {"prompt_tokens null blocks input_tokens", R"({"usage":{"prompt_tokens":null,"input_tokens":9}})", kAbsent,
         kAbsent, kAbsent, kAbsent},
        {"completion_tokens -1 blocks output_tokens", R"({"usage":{"completion_tokens":-1,"output_tokens":3}})",
         kAbsent, kAbsent, kAbsent, kAbsent},
        {"responses api under response",
         R"({"type":"response.completed","response":{"usage":{"input_tokens":50,"output_tokens":5,"input_tokens_details":{"cached_tokens":10}}}})",
         50, 5, 10, kAbsent},
        {"top-level usage of another type blocks response.usage",
         R"({"usage":"n/a","response":{"usage":{"input_tokens":50}}})", kAbsent, kAbsent, kAbsent, kAbsent},
        {"response.usage not an object", R"({"response":{"usage":[1]}})", kAbsent, kAbsent, kAbsent, kAbsent},
        {"prompt_tokens_details null blocks input_tokens_details",
         R"({"usage":{"input_tokens":5,"prompt_tokens_details":null,"input_tokens_details":{"cached_tokens":1}}})", 5,
         kAbsent, kAbsent, kAbsent},
        {"no usage", R"({"choices":[]})", kAbsent, kAbsent, kAbsent, kAbsent},
    };
    run_usage_cases(Provider::OpenAi, cases);
}

TEST(ExtractUsage, Gemini) {
    // Gemini reads only usageMetadata. cachedContentTokenCount is a cache read and is not added to
    // the prompt count, there is never a cache write, and a fractional prompt count is dropped
    // while the candidates count stays.
    const UsageCase cases[] = {
        {"no usageMetadata", R"({"candidates":[],"usage":{"promptTokenCount":3}})", kAbsent, kAbsent, kAbsent,
         kAbsent},
        {"usageMetadata, never a cache write",
         R"({"usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":4,"cachedContentTokenCount":2,"cacheWriteTokenCount":9}})",
         12, 4, 2, kAbsent},
        {"fractional prompt count", R"({"usageMetadata":{"promptTokenCount":1.5,"candidatesTokenCount":4}})", kAbsent,
         4, kAbsent, kAbsent},
    };
    run_usage_cases(Provider::Gemini, cases);
}

TEST(ExtractModel, Table) {
    struct Case {
        const char* name;
        Provider provider;
        std::string_view body;
        std::optional<std::string> model;
    };
    // Models are trimmed of Unicode whitespace such as no-break space, ideographic space and
    // newline, and a blank model gives nothing. Anthropic falls back to message.model and OpenAI
    // to response.model, but only when the top-level model is absent. Gemini reads modelVersion
    // only.
    const Case cases[] = {
        {"trimmed", Provider::Anthropic, R"({"model":"  claude-x  "})", "claude-x"},
        {"unicode whitespace trimmed", Provider::Anthropic, "{\"model\":\"\\u00a0claude-x\\u3000\\n\"}", "claude-x"},
        {"only spaces", Provider::Anthropic, R"({"model":"   "})", std::nullopt},
        {"message.model fallback", Provider::Anthropic, R"({"message":{"model":"claude-y"}})", "claude-y"},
        {"non-string top level blocks fallback", Provider::Anthropic, R"({"model":5,"message":{"model":"claude-y"}})",
         std::nullopt},
        {"null top level blocks fallback", Provider::Anthropic, R"({"model":null,"message":{"model":"claude-y"}})",
         std::nullopt},
        {"openai top level", Provider::OpenAi, R"({"model":"gpt-4o","response":{"model":"other"}})", "gpt-4o"},
        {"openai response.model", Provider::OpenAi, R"({"response":{"model":"gpt-5"}})", "gpt-5"},
        {"openai ignores message.model", Provider::OpenAi, R"({"message":{"model":"gpt-5"}})", std::nullopt},
        {"gemini modelVersion", Provider::Gemini, R"({"modelVersion":"gemini-2.0-flash","model":"x"})",
         "gemini-2.0-flash"},
        {"gemini ignores model", Provider::Gemini, R"({"model":"gemini-pro"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(usage_from_json_body(c.provider, c.body).model, c.model);
    }
}

TEST(ExtractToolNames, Table) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        Provider provider;
        std::string_view body;
        Names tools;
    };
    // Names stay in order with duplicates, and tool_calls equals their count. Anthropic needs a
    // type of exactly tool_use. OpenAI takes each entry of a tool_calls array under
    // choices[].message and skips a tool_calls object. Gemini takes each part with a functionCall
    // key, even a null one. A missing or non-string name becomes unknown.
    const Case cases[] = {
        {"anthropic tool_use blocks", Provider::Anthropic,
         R"({"content":[{"type":"text","text":"hi"},{"type":"tool_use","name":"grep"},{"type":"tool_use"},
                        {"type":"TOOL_USE","name":"no"},{"type":"tool_use","name":7},{"type":"tool_use","name":"grep"}]})",
         {"grep", "unknown", "unknown", "grep"}},
        {"anthropic content not an array", Provider::Anthropic, R"({"content":"text"})", {}},
        {"openai tool calls", Provider::OpenAi,
         R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"search"}},{"function":{}},{"id":"x"}]}},
                        {"message":{"content":"no tools"}},
                        {"message":{"tool_calls":{"function":{"name":"skipped"}}}},
                        {"message":{"tool_calls":[{"function":{"name":"search"}}]}}]})",
         {"search", "unknown", "unknown", "search"}},
        {"openai choices missing", Provider::OpenAi, R"({"tool_calls":[{"function":{"name":"x"}}]})", {}},
        {"gemini function calls", Provider::Gemini,
         R"({"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{"name":"lookup"}},{"functionCall":null}]}},
                           {"content":{}},
                           {"content":{"parts":[{"functionCall":{"name":"fetch","args":{}}}]}}]})",
         {"lookup", "unknown", "fetch"}},
        {"gemini candidates not an array", Provider::Gemini, R"({"candidates":{}})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsageResult r = usage_from_json_body(c.provider, c.body);
        EXPECT_EQ(r.tools, c.tools);
        EXPECT_EQ(r.tool_calls, c.tools.size());
    }
}

TEST(UsageFromJsonBody, InvalidJsonGivesEmptyResult) {
    // An empty body, plain text, data trailing the value and invalid UTF-8 inside a string all
    // count as unparsable and leave every field empty.
    for (std::string_view body : {"", "not json", R"({"usage":{"input_tokens":1}} trailing)", "{\"model\":\"\xff\"}"}) {
        SCOPED_TRACE(std::string(body));
        UsageResult r = usage_from_json_body(Provider::Anthropic, body);
        EXPECT_FALSE(r.measured());
        EXPECT_FALSE(r.cache_read_tokens || r.cache_write_tokens || r.model || r.streamed_text_chars);
        EXPECT_TRUE(r.tools.empty());
        EXPECT_EQ(r.tool_calls, 0u);
    }
}

TEST(UsageFromJsonBody, WholeAnthropicResponse) {
    // Whitespace around the body is allowed, and one response gives counts, model and tool names
    // together.
    UsageResult r = usage_from_json_body(Provider::Anthropic, R"(
        {"id":"msg_1","model":"claude-sonnet-4-5","content":[{"type":"tool_use","id":"t","name":"bash","input":{}}],
         "usage":{"input_tokens":3,"output_tokens":9}}
    )");
    EXPECT_EQ(r.tokens_in, 3u);
    EXPECT_EQ(r.tokens_out, 9u);
    EXPECT_EQ(r.model, "claude-sonnet-4-5");
    EXPECT_EQ(r.tools, std::vector<std::string>{"bash"});
    EXPECT_EQ(r.tool_calls, 1u);
}

TEST(ExtractUsage, WorksOnParsedElements) {
    simdjson::dom::parser parser;
    simdjson::dom::element value;
    // get returns an error code, so false means the parse succeeded.
    ASSERT_FALSE(parser.parse(std::string_view(R"({"usageMetadata":{"promptTokenCount":1}})")).get(value));
    EXPECT_EQ(extract_usage(Provider::Gemini, value).tokens_in, 1u);
    // The same element gives nothing for Anthropic, no model because there is no modelVersion, and
    // no tools because there are no candidates.
    EXPECT_FALSE(extract_usage(Provider::Anthropic, value).tokens_in.has_value());
    EXPECT_FALSE(extract_model(Provider::Gemini, value).has_value());
    EXPECT_TRUE(extract_tool_names(Provider::Gemini, value).empty());
}

TEST(RequestModel, Table) {
    struct Case {
        const char* name;
        Provider provider;
        std::string_view body;
        std::optional<std::string_view> path;
        std::optional<std::string> model;
    };
    // Anthropic and OpenAI take the trimmed top-level model of the body, and a non-string or empty
    // one gives nothing. Gemini ignores the body and reads the path: the query is cut off, then
    // the last segment up to its colon is taken. So gemini-pro with no colon gives nothing, m is
    // found despite slashes in the query, and a blank model or no path gives nothing.
    const Case cases[] = {
        {"anthropic body", Provider::Anthropic, R"({"model":" claude-3-opus ","messages":[]})", "/v1/messages",
         "claude-3-opus"},
        {"openai body", Provider::OpenAi, R"({"model":"gpt-4o"})", std::nullopt, "gpt-4o"},
        {"unparsable body", Provider::Anthropic, "\x1f\x8b\x08", "/v1/messages", std::nullopt},
        {"model not a string", Provider::OpenAi, R"({"model":["gpt"]})", "/", std::nullopt},
        {"empty model", Provider::OpenAi, R"({"model":""})", "/", std::nullopt},
        {"nested model ignored", Provider::Anthropic, R"({"message":{"model":"x"}})", "/", std::nullopt},
        {"gemini path with query", Provider::Gemini, R"({"model":"ignored"})",
         "/v1beta/models/gemini-pro:generateContent?alt=sse", "gemini-pro"},
        {"gemini streaming path", Provider::Gemini, "", "/v1beta/models/gemini-2.0-flash:streamGenerateContent",
         "gemini-2.0-flash"},
        {"gemini last segment without colon", Provider::Gemini, "", "/v1beta/models/gemini-pro", std::nullopt},
        {"gemini colon only in query", Provider::Gemini, "", "/v1beta/models/gemini-pro?x=a:b", std::nullopt},
        {"gemini slash in query", Provider::Gemini, "", "/v1beta/models/m:generate?next=/a/b", "m"},
        {"gemini empty model", Provider::Gemini, "", "/v1beta/models/ :generate", std::nullopt},
        {"gemini path without slash", Provider::Gemini, "", "gemini-pro:generate", "gemini-pro"},
        {"gemini no path", Provider::Gemini, R"({"model":"gemini-pro"})", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request_model(c.provider, c.body, c.path), c.model);
    }
}

TEST(DetectProvider, BuiltInHostsAndOverrides) {
    Whitelist plain;
    auto with_override = parse_whitelist_json(
        R"({"version":1,"rules":[{"host":"api.openai.com","provider":"anthropic"},{"host":"*.corp.test","provider":"gemini"}]})");
    ASSERT_TRUE(with_override.has_value());
    struct Case {
        const Whitelist& whitelist;
        std::string_view host;
        std::optional<Provider> provider;
    };
    // Without rules only the three built-in hosts are known, matched exactly, so upper case or a
    // trailing dot misses. A rule's provider overrides the built-in one and globs like *.corp.test
    // work, while a host that no rule matches keeps its built-in provider.
    const Case cases[] = {
        {plain, "api.anthropic.com", Provider::Anthropic},
        {plain, "api.openai.com", Provider::OpenAi},
        {plain, "generativelanguage.googleapis.com", Provider::Gemini},
        {plain, "API.anthropic.com", std::nullopt},
        {plain, "api.anthropic.com.", std::nullopt},
        {plain, "example.com", std::nullopt},
        {*with_override, "api.openai.com", Provider::Anthropic},
        {*with_override, "llm.corp.test", Provider::Gemini},
        {*with_override, "api.anthropic.com", Provider::Anthropic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host));
        EXPECT_EQ(detect_provider(c.whitelist, c.host), c.provider);
    }
}

}  // namespace
}  // namespace quib
