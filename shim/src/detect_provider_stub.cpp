// Temporary: built-in hosts only, until the whitelist lands.
#include "quib/usage_extract.h"

namespace quib {

std::optional<Provider> detect_provider(const Whitelist&, std::string_view host) {
    if (host == kAnthropicApiHost) return Provider::Anthropic;
    if (host == kOpenAiApiHost) return Provider::OpenAi;
    if (host == kGeminiApiHost) return Provider::Gemini;
    return std::nullopt;
}

}  // namespace quib
