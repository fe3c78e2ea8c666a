#include "http1/head.h"

#include <limits>
#include <vector>

#include "quib/env.h"
#include "quib/http_head.h"

namespace quib {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

std::optional<size_t> find_head_end(std::string_view buffer, size_t search_from) {
    size_t at = buffer.find(kHeadEnd, search_from);
    if (at == std::string_view::npos) return std::nullopt;
    return at + kHeadEnd.size();
}

std::optional<std::string_view> find_header(std::string_view head_text, std::string_view name) {
    size_t pos = head_text.find('\n');
    while (pos != std::string_view::npos) {
        size_t start = pos + 1;
        size_t end = head_text.find('\n', start);
        std::string_view line = head_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return std::nullopt;
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && ascii_iequals(trim_ascii_whitespace(line.substr(0, colon)), name)) {
            return trim_ascii_whitespace(line.substr(colon + 1));
        }
        pos = end;
    }
    return std::nullopt;
}

bool is_chunked(std::string_view head_text) {
    auto value = find_header(head_text, "transfer-encoding");
    return value && ascii_lower(*value).find("chunked") != std::string::npos;
}

std::optional<uint64_t> content_length(std::string_view head_text) {
    auto value = find_header(head_text, "content-length");
    if (!value) return std::nullopt;
    std::string_view digits = *value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

bool connection_close(std::string_view head_text) {
    auto value = find_header(head_text, "connection");
    return value && ascii_iequals(*value, "close");
}

RequestLine parse_request_line(std::string_view head_text) {
    std::string_view line = first_line(head_text);
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size() && words.size() < 2) {
        while (i < line.size() && is_space(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    RequestLine out;
    if (!words.empty()) out.method = std::string(words[0]);
    if (words.size() > 1) out.path = std::string(words[1]);
    return out;
}

std::optional<uint16_t> response_status(std::string_view head) {
    std::string_view line = first_line(head);
    // "HTTP/" digit "." digit SP digit digit digit (SP reason)?
    if (line.size() < 12 || !line.starts_with("HTTP/") || line[8] != ' ') return std::nullopt;
    if (line.size() > 12 && line[12] != ' ') return std::nullopt;
    uint16_t status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
        status = static_cast<uint16_t>(status * 10 + (line[i] - '0'));
    }
    return status;
}

std::string prepare_request_head(std::string_view head, bool metered) {
    if (!metered) return std::string(head);
    size_t end = head.find(kHeadEnd);
    if (end == std::string_view::npos) return std::string(head);
    std::string_view lines = head.substr(0, end);
    std::string out;
    out.reserve(head.size() + 32);
    bool first = true;
    size_t pos = 0;
    for (;;) {
        size_t next = lines.find("\r\n", pos);
        std::string_view line = lines.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        size_t colon = line.find(':');
        bool drop = !first && colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), "accept-encoding");
        if (!drop) {
            out.append(line);
            out.append("\r\n");
        }
        first = false;
        if (next == std::string_view::npos) break;
        pos = next + 2;
    }
    out.append("accept-encoding: identity\r\n\r\n");
    return out;
}

}  // namespace quib
