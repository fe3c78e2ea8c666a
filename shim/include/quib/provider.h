#pragma once
// The metered LLM providers and the built-in API host names.
#include <optional>
#include <string>
#include <string_view>

namespace quib {

enum class Provider { Anthropic, OpenAi, Gemini };

inline constexpr std::string_view kAnthropicApiHost = "api.anthropic.com";
inline constexpr std::string_view kOpenAiApiHost = "api.openai.com";
inline constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";
inline constexpr std::string_view kClaudeWebHost = "claude.ai";

// "Anthropic", "OpenAi" or "Gemini".
std::string_view provider_name(Provider provider);

// "None" or "Some(Anthropic)" etc., the form log lines print.
std::string provider_debug(std::optional<Provider> provider);

}  // namespace quib
