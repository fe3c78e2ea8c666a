// TEMPORARY STAND-IN, TO BE DELETED WHEN THE REAL USAGE EXTRACTION IS MERGED.
// A minimal version of extract_usage, extract_model, extract_tool_names and
// usage_from_json_body, just enough for the scanner's own tests to link and
// run. detect_provider and request_model are not provided here.
#include "quib/usage_extract.h"

namespace quib {
namespace {

using simdjson::dom::element;

// A missing key and a value that is not an object both make simdjson report an error, so either
// gives nullopt and callers can chain lookups without type checks.
std::optional<element> member(element value, std::string_view key) {
    element found;
    if (value[key].get(found) != simdjson::SUCCESS) return std::nullopt;
    return found;
}

// Reads the value as an unsigned 64-bit count. An absent object or key gives nullopt, as does a
// negative, fractional or non-numeric value. Example: 12 gives 12, while -1 and 1.5 give nullopt.
std::optional<uint64_t> count(std::optional<element> object, std::string_view key) {
    if (!object) return std::nullopt;
    std::optional<element> value = member(*object, key);
    if (!value) return std::nullopt;
    uint64_t number = 0;
    if (value->get(number) == simdjson::SUCCESS) return number;
    return std::nullopt;
}

std::optional<std::string> trimmed_string(std::optional<element> value) {
    std::string_view text;
    if (!value || value->get(text) != simdjson::SUCCESS) return std::nullopt;
    // Non-string values, and strings made only of these six ASCII whitespace characters, give
    // nullopt.
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::nullopt;
    size_t last = text.find_last_not_of(kSpace);
    // Example: "  m-1\n" has first 2 and last 4, so substr(2, 3) yields "m-1".
    return std::string(text.substr(first, last - first + 1));
}

std::string name_or_unknown(std::optional<element> object) {
    std::string_view name;
    // A missing object, a missing name and a non-string name all give "unknown", so each tool call
    // still yields one entry.
    if (object && member(*object, "name") && member(*object, "name")->get(name) == simdjson::SUCCESS) {
        return std::string(name);
    }
    return "unknown";
}

}  // namespace

UsageCounts extract_usage(Provider provider, element value) {
    UsageCounts counts;
    switch (provider) {
        case Provider::Anthropic: {
            std::optional<element> usage = member(value, "usage");
            if (!usage) {
                if (auto message = member(value, "message")) usage = member(*message, "usage");
            }
            auto input = count(usage, "input_tokens");
            auto read = count(usage, "cache_read_input_tokens");
            auto write = count(usage, "cache_creation_input_tokens");
            // tokens_in is set only when at least one of the three counts is present, and it then
            // includes the cached parts. Example: input 10 and cache_read 200 with no write give
            // 210.
            if (input || read || write) counts.tokens_in = input.value_or(0) + read.value_or(0) + write.value_or(0);
            counts.tokens_out = count(usage, "output_tokens");
            counts.cache_read_tokens = read;
            counts.cache_write_tokens = write;
            return counts;
        }
        case Provider::OpenAi: {
            std::optional<element> usage = member(value, "usage");
            if (!usage) {
                if (auto response = member(value, "response")) usage = member(*response, "usage");
            }
            // A usage that is missing or not an object returns counts with no field set by this
            // function.
            if (!usage || !usage->is_object()) return counts;
            // A present prompt_tokens key is used even when its value is not a count; input_tokens
            // is read only without it. completion_tokens and output_tokens work the same way.
            counts.tokens_in = member(*usage, "prompt_tokens") ? count(usage, "prompt_tokens") : count(usage, "input_tokens");
            counts.tokens_out =
                member(*usage, "completion_tokens") ? count(usage, "completion_tokens") : count(usage, "output_tokens");
            std::optional<element> details = member(*usage, "prompt_tokens_details");
            // A missing details object leaves both cache counts nullopt through count's null
            // check.
            if (!details) details = member(*usage, "input_tokens_details");
            counts.cache_read_tokens = count(details, "cached_tokens");
            counts.cache_write_tokens = count(details, "cache_write_tokens");
            return counts;
        }
        case Provider::Gemini: {
            std::optional<element> usage = member(value, "usageMetadata");
            counts.tokens_in = count(usage, "promptTokenCount");
            counts.tokens_out = count(usage, "candidatesTokenCount");
            counts.cache_read_tokens = count(usage, "cachedContentTokenCount");
            // cache_write_tokens is left at its default, since no Gemini field is read for it.
            return counts;
        }
    }
    return counts;
}

std::optional<std::string> extract_model(Provider provider, element value) {
    switch (provider) {
        case Provider::Anthropic:
        case Provider::OpenAi: {
            if (auto top = member(value, "model")) return trimmed_string(top);
            // Mirrors the usage lookup: a top-level model key wins even when its value is not a
            // usable string. Only without it is message.model (Anthropic) or response.model
            // (OpenAi) read.
            auto nested = member(value, provider == Provider::Anthropic ? "message" : "response");
            return nested ? trimmed_string(member(*nested, "model")) : std::nullopt;
        }
        case Provider::Gemini: return trimmed_string(member(value, "modelVersion"));
    }
    return std::nullopt;
}

std::vector<std::string> extract_tool_names(Provider provider, element value) {
    std::vector<std::string> names;
    // Visits each element of an optional array; a missing value or a non-array is skipped
    // silently, which keeps the provider walks below free of checks.
    auto each = [](std::optional<element> array, auto&& visit) {
        simdjson::dom::array items;
        if (!array || array->get(items) != simdjson::SUCCESS) return;
        for (element item : items) visit(item);
    };
    switch (provider) {
        case Provider::Anthropic:
            each(member(value, "content"), [&](element block) {
                std::string_view type;
                // The type must be the string tool_use; other types and non-string types are
                // ignored.
                if (member(block, "type") && member(block, "type")->get(type) == simdjson::SUCCESS && type == "tool_use") {
                    names.push_back(name_or_unknown(block));
                }
            });
            break;
        case Provider::OpenAi:
            each(member(value, "choices"), [&](element choice) {
                auto message = member(choice, "message");
                if (!message) return;
                each(member(*message, "tool_calls"), [&](element call) { names.push_back(name_or_unknown(member(call, "function"))); });
            });
            break;
        case Provider::Gemini:
            each(member(value, "candidates"), [&](element candidate) {
                auto content = member(candidate, "content");
                if (!content) return;
                each(member(*content, "parts"), [&](element part) {
                    if (auto call = member(part, "functionCall")) names.push_back(name_or_unknown(call));
                });
            });
            break;
    }
    return names;
}

UsageResult usage_from_json_body(Provider provider, std::string_view body) {
    simdjson::dom::parser parser;
    element value;
    // The elements used below point into parser's storage, so every read happens inside this call
    // while parser is alive.
    if (parser.parse(body.data(), body.size()).get(value) != simdjson::SUCCESS) return {};
    UsageResult result;
    UsageCounts counts = extract_usage(provider, value);
    result.tokens_in = counts.tokens_in;
    result.tokens_out = counts.tokens_out;
    result.cache_read_tokens = counts.cache_read_tokens;
    result.cache_write_tokens = counts.cache_write_tokens;
    result.tools = extract_tool_names(provider, value);
    result.tool_calls = result.tools.size();
    result.model = extract_model(provider, value);
    return result;
}

}  // namespace quib
