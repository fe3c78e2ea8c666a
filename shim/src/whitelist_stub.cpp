// TEMPORARY STUB — delete at merge. The real completion_path_matches lives
// with the whitelist (shim/src/whitelist.cpp on the metering branch); this
// copy only lets the estimation code link and be tested before that merge.
#include <string_view>

#include "quib/whitelist.h"

namespace quib {
namespace {

// Only a * at the start or end is special, * and ** alone match anything, and an empty pattern
// matches only empty text.
bool stub_glob_match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern == "*" || pattern == "**") return true;
    bool leading = pattern.front() == '*';
    bool trailing = pattern.back() == '*';
    if (leading && trailing) {
        std::string_view middle = pattern.substr(1, pattern.size() - 2);
        return text.find(middle) != std::string_view::npos;
    }
    if (leading) return text.ends_with(pattern.substr(1));
    if (trailing) return text.starts_with(pattern.substr(0, pattern.size() - 1));
    return pattern == text;
}

// Trims the six ASCII whitespace characters; all-space text becomes empty, so that list entry is
// skipped.
std::string_view stub_trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

}  // namespace

bool completion_path_matches(const WhitelistRule& rule, std::optional<std::string_view> method,
                             std::optional<std::string_view> path) {
    // Only POST qualifies; a missing method compares unequal and returns false.
    if (method != std::optional<std::string_view>("POST")) return false;
    if (rule.completion_path.empty()) return false;
    std::string_view cut = path.value_or("");
    cut = cut.substr(0, cut.find('?'));
    std::string_view list = rule.completion_path;
    // Each trimmed, non-empty comma-separated entry is tested against the path with its query
    // removed; the final entry is tested once no comma remains.
    while (true) {
        size_t comma = list.find(',');
        std::string_view entry = stub_trim(list.substr(0, comma));
        if (!entry.empty() && stub_glob_match(entry, cut)) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace quib
