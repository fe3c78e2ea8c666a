#pragma once
// The metered LLM providers: one row per provider with everything that is
// fixed about it. A new provider is one row here plus its cases in
// usage_extract.cpp (usage, model, tool names) and stream_text.cpp (the
// answer text its stream events carry).
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quib {

enum class Provider { Anthropic, OpenAi, Gemini };

inline constexpr std::string_view kAnthropicApiHost = "api.anthropic.com";
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";
inline constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";
inline constexpr std::string_view kClaudeWebHost = "claude.ai";

// Where a request names its model.
enum class RequestModelSource {
    // The top-level "model" string of the JSON body.
    Body,
    // The last path segment before its first ":" ("…/gemini-pro:generateContent").
    PathSegment,
};

// The words the response scanner's prefilter looks for in event-stream
// lines; a line holding none of them is never parsed.
inline constexpr std::array<std::string_view, 4> kScannerHintWords = {"usage", "tool_use", "functionCall", "\"model\""};

struct ProviderInfo {
    Provider provider;
    // The word log lines print ("Anthropic").
    std::string_view name;
    // The lower-case word whitelist rules use and the ledger and metrics show.
    std::string_view key;
    // Built-in API host: a CONNECT to it is metered without any rule.
    std::string_view api_host;
    RequestModelSource request_model;
    // A word every stream event carrying answer text holds (see
    // quib/stream_text.h): event payloads without it are not parsed for text.
    std::string_view text_hint;
    // The JSON keys that carry this provider's usage and tool calls in
    // stream events; each must hold a scanner hint word (checked at compile
    // time in the scanner), or its streams would meter zero.
    std::span<const std::string_view> stream_keys;
};

namespace provider_detail {
inline constexpr std::array<std::string_view, 2> kAnthropicStreamKeys = {"usage", "tool_use"};
inline constexpr std::array<std::string_view, 1> kOpenAiStreamKeys = {"usage"};
inline constexpr std::array<std::string_view, 2> kGeminiStreamKeys = {"usageMetadata", "functionCall"};
}  // namespace provider_detail

inline constexpr std::array<ProviderInfo, 3> kProviders = {{
    {Provider::Anthropic, "Anthropic", "anthropic", kAnthropicApiHost, RequestModelSource::Body, "_delta",
     provider_detail::kAnthropicStreamKeys},
    {Provider::OpenAi, "OpenAi", "openai", kOpenAiApiHost, RequestModelSource::Body, "delta",
     provider_detail::kOpenAiStreamKeys},
    {Provider::Gemini, "Gemini", "gemini", kGeminiApiHost, RequestModelSource::PathSegment, "parts",
     provider_detail::kGeminiStreamKeys},
}};

// Every provider has its row, in enumeration order.
consteval bool provider_rows_in_order() {
    for (size_t i = 0; i < kProviders.size(); ++i) {
        if (static_cast<size_t>(kProviders[i].provider) != i) return false;
    }
    return true;
}
static_assert(provider_rows_in_order());

inline constexpr const ProviderInfo& provider_info(Provider provider) {
    return kProviders[static_cast<size_t>(provider)];
}

// "Anthropic", "OpenAi" or "Gemini".
std::string_view provider_name(Provider provider);

// "None" or "Some(Anthropic)" etc., the form log lines print.
std::string provider_debug(std::optional<Provider> provider);

// The provider whose key equals `key` (already trimmed and lower-cased).
std::optional<Provider> provider_by_key(std::string_view key);

// The provider whose built-in API host is exactly `host`.
std::optional<Provider> provider_by_api_host(std::string_view host);

}  // namespace quib
