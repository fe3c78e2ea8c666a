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

namespace quib {

// Bytes of the document read from TOVARIN_QUIB_WHITELIST; never fails: any
// problem yields the built-in default document.
Whitelist load_whitelist();
// The same from a given variable value (untrimmed), for tests.
Whitelist whitelist_from_env_value(std::optional<std::string_view> value);
// Parses decoded document bytes; nothing when the document is invalid.
std::optional<Whitelist> parse_whitelist_json(std::string_view json);

// A star is special only as the first and/or last byte of the pattern.
bool glob_match(std::string_view pattern, std::string_view text);
// Star patterns glob on ASCII-lower-cased text; others compare ignoring ASCII case.
bool host_pattern_matches(std::string_view pattern, std::string_view host);
// POST whose path (query cut off; an absent path reads as empty) globs one
// of the rule's comma-separated completion paths.
bool completion_path_matches(const WhitelistRule& rule, std::optional<std::string_view> method,
                             std::optional<std::string_view> path);
// Provider named by the first rule that matches the host and names one.
std::optional<Provider> provider_override(const Whitelist& whitelist, std::string_view host);
// First rule matching the CONNECT host and the request target, else default_action.
WhitelistDecision decide_metering(const Whitelist& whitelist, std::string_view host, std::string_view path);

// The start-up summary "whitelist: {n} rules, default_action={action}".
std::string whitelist_summary(const Whitelist& whitelist);

}  // namespace quib
