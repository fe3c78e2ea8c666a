// The whitelist document and its matching.
//
// The document arrives base64-encoded in TOVARIN_QUIB_WHITELIST. After
// decoding it is one JSON value: the document and each rule are either an
// object (unknown keys ignored, every key at most once) or an array holding
// the values in declared key order, where trailing values with a default may
// be left out. Any fault anywhere rejects the whole document and the
// built-in default (version 1, default_action "meter", no rules) applies.
#include "quib/whitelist.h"

#include <limits>
#include <unordered_set>

#include <simdjson.h>

#include "quib/base64.h"
#include "quib/env.h"
#include "quib/json_read.h"

namespace quib {
namespace {

using simdjson::dom::element;

constexpr const char* kWhitelistVariable = "TOVARIN_QUIB_WHITELIST";
constexpr std::string_view kMeterAction = "meter";

// Field readers: false when the value has the wrong type or range.
bool read_string(element value, std::string& out) {
    auto text = json_string(value);
    if (!text) return false;
    out = std::string(*text);
    return true;
}

// simdjson's get returns an error code, so the negation is true only on success; a non-boolean
// value fails.
bool read_bool(element value, bool& out) { return !value.get_bool().get(out); }

bool read_u32(element value, uint32_t& out) {
    // Requires an integer stored as INT64. A JSON 1.0, a value too large for INT64 or a numeric
    // string fails; the accepted range is 0 to 4294967295.
    if (value.type() != simdjson::dom::element_type::INT64) return false;
    int64_t n = 0;
    if (value.get_int64().get(n) || n < 0 || n > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(n);
    return true;
}

template <typename Record>
struct FieldSpec {
    std::string_view key;
    bool required;
    bool (*read)(Record&, element);
};

// Fills `record` from an object or a declared-order array; false on a
// duplicate key, a wrong type, a missing required field or surplus array values.
template <typename Record, size_t N>
bool read_record(element value, const FieldSpec<Record> (&fields)[N], Record& record) {
    // Records which specs were filled so required fields can be checked after either form.
    bool present[N] = {};
    simdjson::dom::object object;
    simdjson::dom::array array;
    if (!value.get_object().get(object)) {
        std::unordered_set<std::string_view> seen;
        for (auto field : object) {
            // Any repeated key fails, even one no spec knows; keys seen only once are otherwise
            // ignored when unknown.
            if (!seen.insert(field.key).second) return false;
            for (size_t i = 0; i < N; ++i) {
                if (fields[i].key != field.key) continue;
                if (!fields[i].read(record, field.value)) return false;
                present[i] = true;
            }
        }
    } else if (!value.get_array().get(array)) {
        size_t i = 0;
        for (element item : array) {
            // Surplus values fail, while missing trailing values keep the record's defaults unless
            // required. Example: a rule given as ["h", "/v1"] sets only host and path_prefix.
            if (i == N) return false;
            if (!fields[i].read(record, item)) return false;
            present[i++] = true;
        }
    } else {
        // Scalars and null cannot be records.
        return false;
    }
    for (size_t i = 0; i < N; ++i) {
        if (fields[i].required && !present[i]) return false;
    }
    return true;
}

// This order defines the array form, so reordering or inserting entries changes how existing array
// documents are read.
constexpr FieldSpec<WhitelistRule> kRuleFields[] = {
    {"host", true, [](WhitelistRule& r, element v) { return read_string(v, r.host); }},
    {"path_prefix", false, [](WhitelistRule& r, element v) { return read_string(v, r.path_prefix); }},
    {"inject_headers", false, [](WhitelistRule& r, element v) { return read_bool(v, r.inject_headers); }},
    {"tokenizer", false, [](WhitelistRule& r, element v) { return read_string(v, r.tokenizer); }},
    {"estimate_unmeasured", false, [](WhitelistRule& r, element v) { return read_bool(v, r.estimate_unmeasured); }},
    {"completion_path", false, [](WhitelistRule& r, element v) { return read_string(v, r.completion_path); }},
    {"provider", false, [](WhitelistRule& r, element v) { return read_string(v, r.provider); }},
};

bool read_rules(Whitelist& whitelist, element value) {
    simdjson::dom::array array;
    if (value.get_array().get(array)) return false;
    // Emptied first so that only this array's rules remain.
    whitelist.rules.clear();
    for (element item : array) {
        WhitelistRule rule;
        // One bad rule fails read_rules and, with it, the whole document.
        if (!read_record(item, kRuleFields, rule)) return false;
        whitelist.rules.push_back(std::move(rule));
    }
    return true;
}

// version is the only required document field; the array form is [version, default_action, rules].
constexpr FieldSpec<Whitelist> kDocumentFields[] = {
    {"version", true, [](Whitelist& w, element v) { return read_u32(v, w.version); }},
    {"default_action", false, [](Whitelist& w, element v) { return read_string(v, w.default_action); }},
    {"rules", false, read_rules},
};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only ASCII letters are folded; all other bytes must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<Whitelist> parse_whitelist_json(std::string_view json) {
    simdjson::dom::parser parser;
    auto value = parse_json(parser, json);
    if (!value) return std::nullopt;
    Whitelist whitelist;
    // Any failure discards the partly filled whitelist instead of returning it.
    if (!read_record(*value, kDocumentFields, whitelist)) return std::nullopt;
    return whitelist;
}

Whitelist whitelist_from_env_value(std::optional<std::string_view> value) {
    // An unset value, blank text, bad base64 or bad JSON each fall back to a default Whitelist; no
    // error is reported.
    if (!value) return Whitelist{};
    std::string_view text = trim_whitespace(*value);
    if (text.empty()) return Whitelist{};
    auto json = base64_decode_strict(text);
    if (!json) return Whitelist{};
    return parse_whitelist_json(*json).value_or(Whitelist{});
}

Whitelist load_whitelist() {
    auto value = env_text(kWhitelistVariable);
    if (!value) return Whitelist{};
    return whitelist_from_env_value(*value);
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Only a leading or trailing * is special. Examples: *.x matches a.x, api* matches api1, *mid*
    // matches any text containing mid, and a*b matches only the text a*b.
    if (pattern.empty()) return text.empty();
    if (pattern == "*" || pattern == "**") return true;
    const bool leading = pattern.front() == '*';
    const bool trailing = pattern.back() == '*';
    if (leading && trailing) return text.find(pattern.substr(1, pattern.size() - 2)) != std::string_view::npos;
    if (leading) return text.ends_with(pattern.substr(1));
    if (trailing) return text.starts_with(pattern.substr(0, pattern.size() - 1));
    return text == pattern;
}

bool host_pattern_matches(std::string_view pattern, std::string_view host) {
    if (!pattern.empty() && (pattern.front() == '*' || pattern.back() == '*')) {
        // Both sides are lower-cased so glob matching ignores ASCII case, as the exact comparison
        // below does.
        return glob_match(ascii_lower(pattern), ascii_lower(host));
    }
    return equals_ignoring_ascii_case(pattern, host);
}

bool completion_path_matches(const WhitelistRule& rule, std::optional<std::string_view> method,
                             std::optional<std::string_view> path) {
    // Only POST can be a completion; a missing method compares unequal and fails.
    if (method != "POST") return false;
    if (rule.completion_path.empty()) return false;
    std::string_view target = path.value_or("");
    // An absent path is matched as empty text, and the query string is cut off first.
    target = target.substr(0, target.find('?'));
    std::string_view rest = rule.completion_path;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view entry = trim_whitespace(rest.substr(0, comma));
        if (!entry.empty() && glob_match(entry, target)) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

std::optional<Provider> provider_override(const Whitelist& whitelist, std::string_view host) {
    for (const WhitelistRule& rule : whitelist.rules) {
        // The first rule whose host matches and that has a provider string ends the search,
        // whatever provider_by_key makes of that string; rules without a provider are passed over.
        if (rule.provider.empty() || !host_pattern_matches(rule.host, host)) continue;
        return provider_by_key(ascii_lower(trim_whitespace(rule.provider)));
    }
    return std::nullopt;
}

WhitelistDecision decide_metering(const Whitelist& whitelist, std::string_view host, std::string_view path) {
    // An empty path is treated as the root so prefix rules such as / still apply.
    if (path.empty()) path = "/";
    for (const WhitelistRule& rule : whitelist.rules) {
        // First match in document order wins; an empty path_prefix matches every path on that
        // host.
        if (host_pattern_matches(rule.host, host) && path.starts_with(rule.path_prefix)) {
            return WhitelistDecision{.whitelisted = true, .rule = &rule};
        }
    }
    // With no matching rule, default_action decides: "meter" in any ASCII case gives true, any
    // other text gives false, and no rule is attached.
    return WhitelistDecision{.whitelisted = equals_ignoring_ascii_case(whitelist.default_action, kMeterAction),
                             .rule = nullptr};
}

std::string whitelist_summary(const Whitelist& whitelist) {
    return "whitelist: " + std::to_string(whitelist.rules.size()) + " rules, default_action=" +
           whitelist.default_action;
}

}  // namespace quib
