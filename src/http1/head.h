#pragma once
// Header lookup in an HTTP/1.1 head and the one request rewrite. Pure
// functions over head bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quib {

// The value of the first header line after the request/status line, up to
// the first empty line, whose name (trimmed) equals `name` ignoring ASCII
// case; the value is trimmed. Lines end at LF, a CR before it removed.
std::optional<std::string_view> find_header(std::string_view head_text, std::string_view name);

// The head as sent upstream. Unmetered, or without CR LF CR LF: unchanged.
// Metered: every header line whose name (the text before its first ":",
// nothing trimmed) is "accept-encoding" in any case is dropped and
// "accept-encoding: identity" is added as the last header.
std::string prepare_request_head(std::string_view head, bool metered);

}  // namespace quib
