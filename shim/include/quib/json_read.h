#pragma once
// Reading provider JSON the way all metering code does: a key looked up on
// something that is not an object yields nothing; a missing key or a value of
// the wrong type is an absent field, never an error; token counts are only
// non-negative integers that fit in 64 bits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace quib {

// Parses `bytes` as one JSON value (surrounding whitespace allowed, nothing
// else after it). Integer literals beyond the 64-bit range are read as
// floating-point numbers instead of failing the whole document. Nothing when
// the bytes are not valid JSON. The element stays valid until the parser
// parses again or is destroyed; it does not refer to `bytes`.
std::optional<simdjson::dom::element> parse_json(simdjson::dom::parser& parser, std::string_view bytes);

// Value under `key` when `value` is an object holding it; with duplicate
// keys the last occurrence wins.
std::optional<simdjson::dom::element> json_field(simdjson::dom::element value, std::string_view key);
std::optional<simdjson::dom::element> json_field(std::optional<simdjson::dom::element> value,
                                                 std::string_view key);

// Non-negative integer that fits in 64 bits; anything else (negative,
// fractional, string, null, missing) is nothing.
std::optional<uint64_t> json_token_count(std::optional<simdjson::dom::element> value);
// String contents; nothing for any other type. The view lives as long as the element.
std::optional<std::string_view> json_string(std::optional<simdjson::dom::element> value);
std::optional<simdjson::dom::array> json_array(std::optional<simdjson::dom::element> value);
// True only for the JSON literal true.
bool json_is_true(std::optional<simdjson::dom::element> value);

// `text` without Unicode White_Space at either end.
std::string_view trim_whitespace(std::string_view text);
// Trimmed copy of `text`, or nothing when only whitespace remains.
std::optional<std::string> trimmed_nonempty(std::string_view text);

}  // namespace quib
