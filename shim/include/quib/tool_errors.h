#pragma once
// Tool calls that a request reports as failed.
#include <string>
#include <string_view>
#include <vector>

#include "quib/provider.h"

namespace quib {

// Names of the tools whose results in the last message of an Anthropic
// request carry "is_error": true, in content order; "unknown" where the
// result's tool_use_id names no earlier tool-use block. Empty for other
// providers and for bodies that are not JSON or hold no "messages" array.
std::vector<std::string> tool_call_errors(Provider provider, std::string_view request_body);

}  // namespace quib
