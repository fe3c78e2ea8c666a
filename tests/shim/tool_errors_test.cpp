/*
 * Checks tool_call_errors, which reads an Anthropic request body and returns, in order, the tool
 * name behind each tool_result in the last message whose is_error is the JSON literal true. Names
 * come from a map of tool_use id to name, built over every message including the last one, where a
 * later id replaces an earlier one. An unmatched or non-string id, or a non-string name, gives
 * "unknown". Bodies that are not JSON or lack a messages array give an empty list, and so does any
 * provider but Anthropic.
 */
#include <gtest/gtest.h>

#include "quib/tool_errors.h"

namespace quib {
namespace {

using Names = std::vector<std::string>;

TEST(ToolCallErrors, Table) {
    struct Case {
        const char* name;
        std::string_view body;
        Names errors;
    };
    // Expected names follow the order of the results. Type is compared exactly, so Tool_Result is
    // skipped, and results in earlier messages never count.
    const Case cases[] = {
        {"known and unknown ids",
         R"({"messages":[
              {"role":"assistant","content":[{"type":"tool_use","id":"a","name":"grep","input":{}}]},
              {"role":"user","content":[
                 {"type":"tool_result","tool_use_id":"a","is_error":true},
                 {"type":"tool_result","tool_use_id":"zz","is_error":true}]}]})",
         {"grep", "unknown"}},
        {"is_error must be the literal true",
         R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"grep"}]},
                         {"role":"user","content":[
                            {"type":"tool_result","tool_use_id":"a","is_error":"true"},
                            {"type":"tool_result","tool_use_id":"a","is_error":1},
                            {"type":"tool_result","tool_use_id":"a","is_error":false},
                            {"type":"tool_result","tool_use_id":"a"}]}]})",
         {}},
        {"later tool_use with the same id replaces the earlier",
         R"({"messages":[{"content":[{"type":"tool_use","id":"a","name":"first"}]},
                         {"content":[{"type":"tool_use","id":"a","name":"second"},{"type":"tool_use","id":"b","name":3}]},
                         {"content":[{"type":"tool_result","tool_use_id":"a","is_error":true},
                                     {"type":"tool_result","tool_use_id":"b","is_error":true},
                                     {"type":"tool_result","tool_use_id":7,"is_error":true}]}]})",
         {"second", "unknown", "unknown"}},
        {"only the last message counts",
         R"({"messages":[{"content":[{"type":"tool_use","id":"a","name":"grep"},
                                     {"type":"tool_result","tool_use_id":"a","is_error":true}]},
                         {"content":[{"type":"text","text":"ok"}]}]})",
         {}},
        {"tool_use ids from the last message itself",
         R"({"messages":[{"content":[{"type":"tool_result","tool_use_id":"a","is_error":true},
                                     {"type":"tool_use","id":"a","name":"grep"}]}]})",
         {"grep"}},
        {"non-array content and non-object messages skipped for the map",
         R"({"messages":[1,{"content":"text"},{"content":[{"type":"tool_use","id":"a","name":"ls"}]},
                         {"content":[{"type":"Tool_Result","tool_use_id":"a","is_error":true},
                                     {"type":"tool_result","tool_use_id":"a","is_error":true}]}]})",
         {"ls"}},
        {"last content not an array",
         R"({"messages":[{"content":[{"type":"tool_use","id":"a","name":"ls"}]},{"content":"plain"}]})", {}},
        {"empty messages", R"({"messages":[]})", {}},
        {"messages not an array", R"({"messages":{"content":[]}})", {}},
        {"not json", "\x1f\x8b\x08\x00", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as vectors, so both order and duplicates matter.
        EXPECT_EQ(tool_call_errors(Provider::Anthropic, c.body), c.errors);
    }
}

TEST(ToolCallErrors, OnlyAnthropicRequests) {
    constexpr std::string_view body =
        R"({"messages":[{"content":[{"type":"tool_result","tool_use_id":"a","is_error":true}]}]})";
    // No tool_use precedes the result, so Anthropic reports unknown, while OpenAI and Gemini
    // return nothing for the same body.
    EXPECT_EQ(tool_call_errors(Provider::Anthropic, body), Names{"unknown"});
    EXPECT_TRUE(tool_call_errors(Provider::OpenAi, body).empty());
    EXPECT_TRUE(tool_call_errors(Provider::Gemini, body).empty());
}

}  // namespace
}  // namespace quib
