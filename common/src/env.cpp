/*
 * Text helpers for reading configuration: ASCII trimming and lowercasing, UTF-8 validation and
 * lossy repair, and parsing of flags and ports. Environment values pass through env_text, which
 * returns nothing for an unset variable or one that is not valid UTF-8, so env_flag treats both as
 * false. Both UTF-8 functions step through input with the one scanner, utf8_sequence_length.
 */
#include "quib/env.h"

#include <cstdlib>

namespace quib {

std::string_view trim_ascii_whitespace(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

namespace {

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 if invalid.
// When invalid, *bad_length receives the length of the maximal invalid
// prefix (a lead byte and the continuation bytes that were still valid), so
// that lossy decoding replaces it with one U+FFFD.
size_t utf8_sequence_length(std::string_view bytes, size_t i, size_t* bad_length = nullptr) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    // Set before any return, so a lone bad lead byte is skipped as one byte.
    if (bad_length) *bad_length = 1;
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong two-byte forms, and bytes above F4 would lead past
    // U+10FFFF, so they fall to the invalid branch.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // Narrowed second-byte ranges: E0 below A0 and F0 below 90 would be overlong, ED above 9F
        // would encode surrogates, F4 above 8F would exceed U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the input is invalid, with bad_length covering the
        // bytes present: a trailing E2 82 gives 0 with *bad_length 2.
        if (i + k >= bytes.size()) return 0;
        unsigned char cc = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (cc < l || cc > h) return 0;
        if (bad_length) *bad_length = k + 1;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t bad = 1;
        size_t n = utf8_sequence_length(bytes, i, &bad);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            // The whole invalid prefix is skipped, so E2 82 followed by 'A' becomes one
            // replacement character, then 'A'.
            i += bad;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

bool flag_value(std::string_view value) {
    std::string v = ascii_lower(trim_ascii_whitespace(value));
    // Case and surrounding whitespace are ignored, so " Yes " is true; anything else, including
    // "0" and the empty string, is false.
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool env_flag(const char* name) {
    auto value = env_text(name);
    return value && flag_value(*value);
}

uint16_t parse_port(std::optional<std::string_view> text, uint16_t fallback) {
    if (!text) return fallback;
    std::string_view t = *text;
    // One leading '+' is allowed; an empty string, a lone '+', any non-digit or a value above
    // 65535 gives the fallback. For example, "+0080" gives 80 and "65536" gives the fallback.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return fallback;
    uint32_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return fallback;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after every digit, so a long run of digits cannot overflow value.
        if (value > 65535) return fallback;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace quib
