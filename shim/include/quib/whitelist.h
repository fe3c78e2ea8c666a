#pragma once
// The operator's whitelist: extra provider hosts, which exchanges are
// counted, and when token estimation applies. Read once at start-up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quib/provider.h"

namespace quib {

struct WhitelistRule {
    std::string host;
    std::string path_prefix = "/";
    bool inject_headers = false;
    std::string tokenizer = "approx";
    bool estimate_unmeasured = false;
    std::string completion_path;
    std::string provider;
};

struct Whitelist {
    uint32_t version = 1;
    std::string default_action = "meter";
    std::vector<WhitelistRule> rules;
};

struct WhitelistDecision {
    bool whitelisted = false;
    // First matching rule, borrowed from the whitelist; null when the
    // decision came from default_action.
    const WhitelistRule* rule = nullptr;
};

}  // namespace quib
