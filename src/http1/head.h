#pragma once
// Just enough HTTP/1.1 head reading to relay messages: where a head ends,
// header lookup, body framing and the one request rewrite. Pure functions
// over head bytes or head text (the head lossily decoded as UTF-8).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quib {

// Offset just past the first CR LF CR LF in `buffer`, searching from
// `search_from` (a resumed search passes the previous size minus 3).
std::optional<size_t> find_head_end(std::string_view buffer, size_t search_from = 0);

// The value of the first header line after the request/status line, up to
// the first empty line, whose name (trimmed) equals `name` ignoring ASCII
// case; the value is trimmed. Lines end at LF, a CR before it removed.
std::optional<std::string_view> find_header(std::string_view head_text, std::string_view name);

// transfer-encoding contains "chunked" (ASCII case-insensitive).
bool is_chunked(std::string_view head_text);

// content-length as a decimal u64 with an optional single "+"; an empty,
// signed, non-numeric or overflowing value counts as absent.
std::optional<uint64_t> content_length(std::string_view head_text);

// The connection header says exactly "close" (ASCII case-insensitive).
bool connection_close(std::string_view head_text);

struct RequestLine {
    std::optional<std::string> method;
    std::optional<std::string> path;
};

// First and second whitespace-separated words of the first line.
RequestLine parse_request_line(std::string_view head_text);

// The three-digit status of an "HTTP/x.y NNN" status line; nothing when the
// first line does not have that shape.
std::optional<uint16_t> response_status(std::string_view head);

// The head as sent upstream. Unmetered, or without CR LF CR LF: unchanged.
// Metered: every header line whose name (the text before its first ":",
// nothing trimmed) is "accept-encoding" in any case is dropped and
// "accept-encoding: identity" is added as the last header.
std::string prepare_request_head(std::string_view head, bool metered);

}  // namespace quib
