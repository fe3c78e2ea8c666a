/*
 * Lists the names of tools whose results in the newest message of a request body are marked as
 * errors. Only Provider::Anthropic bodies are inspected. Every message is scanned first to map
 * each tool_use id to its tool name. Then the last message's tool_result blocks with is_error true
 * are resolved through that map, with "unknown" when no name is found.
 */
#include "quib/tool_errors.h"

#include <unordered_map>

#include <simdjson.h>

#include "quib/json_read.h"

namespace quib {
namespace {

using simdjson::dom::element;

constexpr std::string_view kUnknownTool = "unknown";

std::vector<std::string> anthropic_tool_errors(std::string_view request_body) {
    simdjson::dom::parser parser;
    auto value = parse_json(parser, request_body);
    if (!value) return {};
    auto messages = json_array(json_field(*value, "messages"));
    if (!messages) return {};

    // Tool-use id → tool name over every message; a later block replaces an earlier one.
    std::unordered_map<std::string_view, std::string_view> names;
    // Set before the content check, so the final message is the one examined even when it has no
    // content array.
    std::optional<element> last;
    for (element message : *messages) {
        last = message;
        auto content = json_array(json_field(message, "content"));
        if (!content) continue;
        for (element block : *content) {
            if (json_string(json_field(block, "type")) != "tool_use") continue;
            auto id = json_string(json_field(block, "id"));
            if (!id) continue;
            // Keys and values are string_views into the parser's document, so names must not
            // outlive parser.
            names[*id] = json_string(json_field(block, "name")).value_or(kUnknownTool);
        }
    }

    auto content = json_array(json_field(last, "content"));
    if (!content) return {};
    std::vector<std::string> failed;
    for (element block : *content) {
        if (json_string(json_field(block, "type")) != "tool_result") continue;
        if (!json_is_true(json_field(block, "is_error"))) continue;
        std::string_view name = kUnknownTool;
        if (auto id = json_string(json_field(block, "tool_use_id"))) {
            if (auto it = names.find(*id); it != names.end()) name = it->second;
        }
        // Example: tool_use ids a→search and b→fetch, with error results for b and c, give
        // {"fetch", "unknown"}.
        failed.emplace_back(name);
    }
    return failed;
}

}  // namespace

std::vector<std::string> tool_call_errors(Provider provider, std::string_view request_body) {
    switch (provider) {
        case Provider::Anthropic: return anthropic_tool_errors(request_body);
        case Provider::OpenAi:
        case Provider::Gemini: return {};
    }
    return {};
}

}  // namespace quib
