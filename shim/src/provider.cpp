/*
 * Maps providers to their table entries and back. Names come from provider_info. Lookups by key or
 * API host scan kProviders in order and return the first matching entry's provider, or nothing
 * when none matches.
 */
#include "quib/provider.h"

namespace quib {

std::string_view provider_name(Provider provider) { return provider_info(provider).name; }

std::string provider_debug(std::optional<Provider> provider) {
    // An absent provider prints as None and a present one as Some(name).
    if (!provider) return "None";
    return "Some(" + std::string(provider_name(*provider)) + ")";
}

std::optional<Provider> provider_by_key(std::string_view key) {
    for (const ProviderInfo& info : kProviders) {
        if (info.key == key) return info.provider;
    }
    return std::nullopt;
}

std::optional<Provider> provider_by_api_host(std::string_view host) {
    for (const ProviderInfo& info : kProviders) {
        if (info.api_host == host) return info.provider;
    }
    return std::nullopt;
}

}  // namespace quib
