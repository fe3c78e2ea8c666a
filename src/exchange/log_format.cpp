/*
 * Builds the text forms that log lines use. debug_quoted escapes a string inside double quotes,
 * and the debug_optional overloads and debug_list wrap that form, or a number, as None, Some(...)
 * or a bracketed list. redact_path rewrites only the query part of a request target. None of these
 * functions keep state.
 */
#include "exchange/log_format.h"

namespace quib {

std::string debug_quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        // Cast so that bytes 0x80 and above are not negative; they fall to the default case and
        // are copied unchanged.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                    out += "}";
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += "\"";
    return out;
}

std::string debug_optional(const std::optional<std::string>& text) {
    return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

std::string debug_optional(const std::optional<std::string_view>& text) {
    return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

std::string debug_optional(const std::optional<uint64_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted(items[i]);
    }
    out += "]";
    return out;
}

std::string redact_path(std::string_view path) {
    size_t query = path.find('?');
    // Only what follows the first '?' is rewritten; a target with no '?' comes back as it is.
    if (query == std::string_view::npos) return std::string(path);
    std::string out(path.substr(0, query + 1));
    std::string_view rest = path.substr(query + 1);
    bool first = true;
    while (true) {
        size_t amp = rest.find('&');
        // With no '&' left, substr(0, npos) takes the rest, so the last parameter is written
        // before the break.
        std::string_view param = rest.substr(0, amp);
        if (!first) out.push_back('&');
        first = false;
        size_t eq = param.find('=');
        // Only a parameter named exactly "key" and holding '=' is replaced: "/v1?a=1&key=s" gives
        // "/v1?a=1&key=REDACTED", while "apikey=s" or a bare "key" stay. Empty pieces between "&&"
        // are kept, so every separator survives.
        if (eq != std::string_view::npos && param.substr(0, eq) == "key") {
            out += "key=REDACTED";
        } else {
            out += param;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

std::optional<std::string> redact_optional_path(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    return redact_path(std::string_view(*path));
}

}  // namespace quib
