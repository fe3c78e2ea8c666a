#include "quib/provider.h"

namespace quib {

std::string_view provider_name(Provider provider) {
    switch (provider) {
        case Provider::Anthropic: return "Anthropic";
        case Provider::OpenAi: return "OpenAi";
        case Provider::Gemini: return "Gemini";
    }
    return "Anthropic";
}

std::string provider_debug(std::optional<Provider> provider) {
    if (!provider) return "None";
    return "Some(" + std::string(provider_name(*provider)) + ")";
}

}  // namespace quib
