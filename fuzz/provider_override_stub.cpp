// Link-time stand-in for the one whitelist function the fuzzed parsers' code
// refers to: detect_provider (usage_extract.cpp) calls provider_override,
// whose file clang 14 cannot compile (its base64 header uses std::expected).
// No fuzzed parser reaches detect_provider.
#include <optional>
#include <string_view>

#include "quib/whitelist.h"

namespace quib {

std::optional<Provider> provider_override(const Whitelist&, std::string_view) { return std::nullopt; }

}  // namespace quib
