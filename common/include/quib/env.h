#pragma once
// Reading settings from the environment. A value that is not valid UTF-8
// counts as unset.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quib {

// The variable's value, or nothing when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// True exactly for "1", "true", "yes", "on" after trimming whitespace and
// ASCII lower-casing; unset or anything else is false.
bool env_flag(const char* name);
bool flag_value(std::string_view value);

// Whole text must be an optional single "+" then decimal digits, value at
// most 65535; anything else yields `fallback`.
uint16_t parse_port(std::optional<std::string_view> text, uint16_t fallback = 8888);

// ASCII helpers shared by the parsers.
std::string_view trim_ascii_whitespace(std::string_view text);
std::string ascii_lower(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quib
