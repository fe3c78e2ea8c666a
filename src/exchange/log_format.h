#pragma once
// Text forms for log lines: the debug form of values ("None", "Some(…)",
// quoted strings, lists) and request paths with their API key hidden.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quib {

// A string in double quotes with quotes, backslashes and control
// characters escaped ("a\"b\n").
std::string debug_quoted(std::string_view text);
// None, or Some("text").
std::string debug_optional(const std::optional<std::string>& text);
std::string debug_optional(const std::optional<std::string_view>& text);
// None, or Some(200).
std::string debug_optional(const std::optional<uint64_t>& value);
// ["a", "b"].
std::string debug_list(const std::vector<std::string>& items);

// The request target with the value of every `key` query parameter written
// as "REDACTED" (Gemini clients put the API key there). Nothing else changes.
std::string redact_path(std::string_view path);
std::optional<std::string> redact_optional_path(const std::optional<std::string>& path);

}  // namespace quib
