// Token usage, model and tool-call names from a provider's JSON.
//
// Where each provider keeps its numbers:
//
//   field               Anthropic                          OpenAi                        Gemini
//   tokens_in           input + cache_read + cache_write   prompt_tokens|input_tokens    promptTokenCount
//   tokens_out          output_tokens                      completion_|output_tokens     candidatesTokenCount
//   cache_read_tokens   cache_read_input_tokens            details.cached_tokens         cachedContentTokenCount
//   cache_write_tokens  cache_creation_input_tokens        details.cache_write_tokens    -
//
// A key that is present blocks its fallback even when its value is unusable.
#include "quib/usage_extract.h"

#include "quib/json_read.h"

namespace quib {
namespace {

using simdjson::dom::element;
using OptElement = std::optional<element>;

constexpr std::string_view kUnknownTool = "unknown";

// `primary` when `value` holds that key (whatever its type), else `fallback`.
OptElement field_or(OptElement value, std::string_view primary, std::string_view fallback) {
    if (auto found = json_field(value, primary)) return found;
    return json_field(value, fallback);
}

// Value under `outer`.`inner` when the top level has no `inner` key.
OptElement top_or_nested(element value, std::string_view inner, std::string_view outer) {
    if (auto found = json_field(value, inner)) return found;
    return json_field(json_field(value, outer), inner);
}

// Adds only the counts that are present, so a missing part neither zeroes nor blocks the total;
// the result is nullopt only when every part is missing. Example: {5, nullopt, 3} gives 8,
// {nullopt, nullopt} gives nullopt, {UINT64_MAX, 1} gives UINT64_MAX.
std::optional<uint64_t> sum_present(std::initializer_list<std::optional<uint64_t>> parts) {
    std::optional<uint64_t> total;
    for (const auto& part : parts) {
        if (!part) continue;
        // An unsigned wrap leaves sum smaller than the addend just added, which is what the next
        // line tests.
        uint64_t sum = total.value_or(0) + *part;
        // Saturate rather than wrap on absurd counts.
        total = sum < *part ? UINT64_MAX : sum;
    }
    return total;
}

UsageCounts anthropic_usage(element value) {
    // A top-level usage key wins; only without it is message.usage read.
    OptElement usage = top_or_nested(value, "usage", "message");
    auto input = json_token_count(json_field(usage, "input_tokens"));
    auto cache_read = json_token_count(json_field(usage, "cache_read_input_tokens"));
    auto cache_write = json_token_count(json_field(usage, "cache_creation_input_tokens"));
    // tokens_in includes cached input, so the cache counts are parts of it and are not added on
    // top. Example: input 10, cache_read 200, cache_write 50 give tokens_in 260, cache_read_tokens
    // 200, cache_write_tokens 50.
    return UsageCounts{
        .tokens_in = sum_present({input, cache_read, cache_write}),
        .tokens_out = json_token_count(json_field(usage, "output_tokens")),
        .cache_read_tokens = cache_read,
        .cache_write_tokens = cache_write,
    };
}

UsageCounts openai_usage(element value) {
    OptElement usage = top_or_nested(value, "usage", "response");
    // A usage that is missing or not an object, such as null, returns default counts without
    // probing any fields.
    if (!usage || !usage->is_object()) return {};
    // The prompt_* and completion_* keys are tried first, and through field_or their presence
    // alone decides. The input_* and output_* spellings are read only when those keys are absent.
    OptElement details = field_or(usage, "prompt_tokens_details", "input_tokens_details");
    return UsageCounts{
        .tokens_in = json_token_count(field_or(usage, "prompt_tokens", "input_tokens")),
        .tokens_out = json_token_count(field_or(usage, "completion_tokens", "output_tokens")),
        .cache_read_tokens = json_token_count(json_field(details, "cached_tokens")),
        .cache_write_tokens = json_token_count(json_field(details, "cache_write_tokens")),
    };
}

UsageCounts gemini_usage(element value) {
    OptElement usage = json_field(value, "usageMetadata");
    return UsageCounts{
        .tokens_in = json_token_count(json_field(usage, "promptTokenCount")),
        .tokens_out = json_token_count(json_field(usage, "candidatesTokenCount")),
        .cache_read_tokens = json_token_count(json_field(usage, "cachedContentTokenCount")),
        .cache_write_tokens = std::nullopt,
    };
}

// Shared by all three providers' tool walks; a call whose holder lacks a usable name is still
// listed, as "unknown", so it counts once in tool_calls.
std::string tool_name(OptElement holder) {
    return std::string(json_string(json_field(holder, "name")).value_or(kUnknownTool));
}

std::optional<std::string> model_text(OptElement value) {
    auto text = json_string(value);
    if (!text) return std::nullopt;
    // A value that is not a string gives no model; otherwise trimmed_nonempty decides the result.
    return trimmed_nonempty(*text);
}

}  // namespace

std::optional<Provider> detect_provider(const Whitelist& whitelist, std::string_view host) {
    // Rules in the whitelist are consulted before the built-in host table. The table decides only
    // when provider_override yields nothing.
    if (auto provider = provider_override(whitelist, host)) return provider;
    if (auto provider = provider_by_api_host(host)) return provider;
    return std::nullopt;
}

UsageCounts extract_usage(Provider provider, element value) {
    switch (provider) {
        case Provider::Anthropic: return anthropic_usage(value);
        case Provider::OpenAi: return openai_usage(value);
        case Provider::Gemini: return gemini_usage(value);
    }
    // Reached only with a value outside the enum; gives default counts.
    return {};
}

std::optional<std::string> extract_model(Provider provider, element value) {
    switch (provider) {
        case Provider::Anthropic: return model_text(top_or_nested(value, "model", "message"));
        case Provider::OpenAi: return model_text(top_or_nested(value, "model", "response"));
        case Provider::Gemini: return model_text(json_field(value, "modelVersion"));
    }
    return std::nullopt;
}

std::vector<std::string> extract_tool_names(Provider provider, element value) {
    std::vector<std::string> names;
    switch (provider) {
        case Provider::Anthropic:
            if (auto content = json_array(json_field(value, "content"))) {
                for (element block : *content) {
                    // Only content blocks of type tool_use are calls; text and other blocks are
                    // skipped.
                    if (json_string(json_field(block, "type")) == "tool_use") names.push_back(tool_name(block));
                }
            }
            break;
        case Provider::OpenAi:
            if (auto choices = json_array(json_field(value, "choices"))) {
                for (element choice : *choices) {
                    // Reads choices[].message.tool_calls; a choice without a message or tool_calls
                    // adds nothing, and each call's name comes from its function object.
                    auto calls = json_array(json_field(json_field(choice, "message"), "tool_calls"));
                    if (!calls) continue;
                    for (element call : *calls) names.push_back(tool_name(json_field(call, "function")));
                }
            }
            break;
        case Provider::Gemini:
            if (auto candidates = json_array(json_field(value, "candidates"))) {
                for (element candidate : *candidates) {
                    auto parts = json_array(json_field(json_field(candidate, "content"), "parts"));
                    if (!parts) continue;
                    for (element part : *parts) {
                        // Any part holding a functionCall counts as one call, whatever else the
                        // part contains.
                        if (auto call = json_field(part, "functionCall")) names.push_back(tool_name(call));
                    }
                }
            }
            break;
    }
    return names;
}

UsageResult usage_from_json_body(Provider provider, std::string_view body) {
    simdjson::dom::parser parser;
    auto value = parse_json(parser, body);
    // A body that does not parse gives a default UsageResult; otherwise usage, tools and model all
    // come from this one parsed value.
    if (!value) return {};
    UsageCounts counts = extract_usage(provider, *value);
    UsageResult result;
    result.tokens_in = counts.tokens_in;
    result.tokens_out = counts.tokens_out;
    result.cache_read_tokens = counts.cache_read_tokens;
    result.cache_write_tokens = counts.cache_write_tokens;
    result.tools = extract_tool_names(provider, *value);
    // Counts calls, not distinct tools: two calls to the same tool give tool_calls 2 and the name
    // twice in tools.
    result.tool_calls = result.tools.size();
    result.model = extract_model(provider, *value);
    return result;
}

std::optional<std::string> request_model(Provider provider, std::string_view body,
                                         std::optional<std::string_view> path) {
    // The provider_info entry says where a request names its model: a model field in the JSON
    // body, or a segment of the URL path.
    switch (provider_info(provider).request_model) {
        case RequestModelSource::Body: {
            simdjson::dom::parser parser;
            auto value = parse_json(parser, body);
            if (!value) return std::nullopt;
            return model_text(json_field(*value, "model"));
        }
        case RequestModelSource::PathSegment: {
            if (!path) return std::nullopt;
            // Drops the query, takes the last path segment and keeps what precedes its first
            // colon. Example: /v1/models/m-1:generate?x=1 gives segment m-1:generate and model
            // m-1; a last segment without a colon gives no model.
            std::string_view target = path->substr(0, path->find('?'));
            size_t slash = target.rfind('/');
            std::string_view segment = slash == std::string_view::npos ? target : target.substr(slash + 1);
            size_t colon = segment.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            return trimmed_nonempty(segment.substr(0, colon));
        }
    }
    return std::nullopt;
}

}  // namespace quib
