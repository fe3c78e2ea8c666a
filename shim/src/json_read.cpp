/*
 * Reads JSON with the simdjson DOM parser and turns elements into optional plain values.
 * parse_json parses once and, only when simdjson rejects a number, parses again from a copy in
 * which integers too large for 64 bits carry a ".0", so they read as doubles instead of failing
 * the whole document. The accessors take std::optional<element>, so lookups can be chained and a
 * missing link anywhere yields nullopt: json_token_count(json_field(json_field(root, "usage"),
 * "tokens")) is nullopt when "usage" is absent or not an object. trim_whitespace strips Unicode
 * white space, not only ASCII.
 */
#include "quib/json_read.h"

#include <array>

namespace quib {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether an integer literal's digits (sign removed) lie outside the 64-bit
// range for its sign: above 18446744073709551615, or below -9223372036854775808.
bool integer_out_of_range(std::string_view digits, bool negative) {
    constexpr std::string_view kMaxUnsigned = "18446744073709551615";
    constexpr std::string_view kMinSignedMagnitude = "9223372036854775808";
    std::string_view limit = negative ? kMinSignedMagnitude : kMaxUnsigned;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() != limit.size()) return digits.size() > limit.size();
    return digits > limit;
}

// Copy of `bytes` in which every integer literal outside strings that does
// not fit in 64 bits is followed by ".0", so that it reads as a
// floating-point number; nothing when there is no such literal.
std::optional<std::string> widen_big_integers(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 16);
    bool changed = false;
    bool in_string = false;
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        char c = bytes[i];
        if (in_string) {
            out.push_back(c);
            ++i;
            if (c == '\\' && i < n) {
                out.push_back(bytes[i]);
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            out.push_back(c);
            ++i;
            continue;
        }
        if (c != '-' && !is_digit(c)) {
            out.push_back(c);
            ++i;
            continue;
        }
        // One whole number token: sign, integer digits, fraction, exponent.
        const size_t start = i;
        const bool negative = c == '-';
        if (negative) ++i;
        const size_t digits_start = i;
        while (i < n && is_digit(bytes[i])) ++i;
        std::string_view digits = bytes.substr(digits_start, i - digits_start);
        bool integer = true;
        if (i < n && bytes[i] == '.') {
            integer = false;
            ++i;
            while (i < n && is_digit(bytes[i])) ++i;
        }
        if (i < n && (bytes[i] == 'e' || bytes[i] == 'E')) {
            integer = false;
            ++i;
            if (i < n && (bytes[i] == '+' || bytes[i] == '-')) ++i;
            while (i < n && is_digit(bytes[i])) ++i;
        }
        // The token is copied verbatim and then extended, so 18446744073709551616 becomes
        // 18446744073709551616.0.
        out.append(bytes.substr(start, i - start));
        if (integer && !digits.empty() && integer_out_of_range(digits, negative)) {
            out.append(".0");
            changed = true;
        }
    }
    // Returning nothing when no literal changed spares the caller a second parse of identical
    // bytes.
    if (!changed) return std::nullopt;
    return out;
}

// Unicode White_Space characters in UTF-8.
constexpr std::array<std::string_view, 25> kWhitespace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

}  // namespace

// Any error other than NUMBER_ERROR gives nullopt at once. A number error gets one retry, and only
// when widening changed something. The returned element belongs to the parser, so the parser must
// outlive it and must not parse anything else meanwhile.
std::optional<element> parse_json(simdjson::dom::parser& parser, std::string_view bytes) {
    element value;
    auto error = parser.parse(bytes.data(), bytes.size(), true).get(value);
    if (!error) return value;
    if (error != simdjson::NUMBER_ERROR) return std::nullopt;
    auto widened = widen_big_integers(bytes);
    if (!widened) return std::nullopt;
    if (parser.parse(widened->data(), widened->size(), true).get(value)) return std::nullopt;
    return value;
}

// Walks every field and keeps the last match, so a duplicated key resolves to its final
// occurrence. A non-object gives nullopt.
std::optional<element> json_field(element value, std::string_view key) {
    simdjson::dom::object object;
    if (value.get_object().get(object)) return std::nullopt;
    std::optional<element> found;
    for (auto field : object) {
        if (field.key == key) found = field.value;
    }
    return found;
}

std::optional<element> json_field(std::optional<element> value, std::string_view key) {
    if (!value) return std::nullopt;
    return json_field(*value, key);
}

// Only non-negative integers count. A negative INT64, a double such as 12.0 and a widened big
// integer all give nullopt.
std::optional<uint64_t> json_token_count(std::optional<element> value) {
    if (!value) return std::nullopt;
    switch (value->type()) {
        case element_type::INT64: {
            int64_t n = 0;
            if (value->get_int64().get(n) || n < 0) return std::nullopt;
            return static_cast<uint64_t>(n);
        }
        case element_type::UINT64: {
            uint64_t n = 0;
            if (value->get_uint64().get(n)) return std::nullopt;
            return n;
        }
        case element_type::ARRAY:
        case element_type::OBJECT:
        case element_type::DOUBLE:
        case element_type::STRING:
        case element_type::BOOL:
        case element_type::NULL_VALUE:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string_view> json_string(std::optional<element> value) {
    std::string_view text;
    if (!value || value->get_string().get(text)) return std::nullopt;
    return text;
}

std::optional<simdjson::dom::array> json_array(std::optional<element> value) {
    simdjson::dom::array array;
    if (!value || value->get_array().get(array)) return std::nullopt;
    return array;
}

// True only for the JSON literal true. A missing value, a non-boolean or false give false.
bool json_is_true(std::optional<element> value) {
    bool flag = false;
    return value && !value->get_bool().get(flag) && flag;
}

// Each end is stripped repeatedly until no listed sequence matches. Multi-byte sequences are
// matched whole, so "\xC2\xA0 5 \n" trims to "5", while a lone "\xC2" is kept.
std::string_view trim_whitespace(std::string_view text) {
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (std::string_view ws : kWhitespace) {
            if (text.starts_with(ws)) {
                text.remove_prefix(ws.size());
                trimmed = true;
                break;
            }
        }
    }
    for (bool trimmed = true; trimmed && !text.empty();) {
        trimmed = false;
        for (std::string_view ws : kWhitespace) {
            if (text.ends_with(ws)) {
                text.remove_suffix(ws.size());
                trimmed = true;
                break;
            }
        }
    }
    return text;
}

// Returns nullopt for empty or all-white-space text; otherwise it returns an owned copy of the
// trimmed text.
std::optional<std::string> trimmed_nonempty(std::string_view text) {
    std::string_view trimmed = trim_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace quib
