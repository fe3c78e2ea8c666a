#pragma once
// Usage, model and tool names read out of a provider's parsed JSON, and the
// provider of a tunnel. Pure functions; malformed input yields absent fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quib/provider.h"
#include "quib/usage.h"
#include "quib/whitelist.h"

namespace quib {

struct UsageCounts {
    std::optional<uint64_t> tokens_in;
    std::optional<uint64_t> tokens_out;
    std::optional<uint64_t> cache_read_tokens;
    std::optional<uint64_t> cache_write_tokens;
};

// Whitelist override first, then the three built-in API hosts (byte-exact).
std::optional<Provider> detect_provider(const Whitelist& whitelist, std::string_view host);

UsageCounts extract_usage(Provider provider, simdjson::dom::element value);
std::optional<std::string> extract_model(Provider provider, simdjson::dom::element value);
std::vector<std::string> extract_tool_names(Provider provider, simdjson::dom::element value);

// Whole JSON response body → usage; invalid JSON gives the empty result.
UsageResult usage_from_json_body(Provider provider, std::string_view body);

// Model named by a request (Gemini: from the path).
std::optional<std::string> request_model(Provider provider, std::string_view body,
                                         std::optional<std::string_view> path);

}  // namespace quib
