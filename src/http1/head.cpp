/*
 * Reads and rewrites HTTP/1.1 head bytes. find_header scans the header lines after the start line
 * for one named field. prepare_request_head rebuilds a metered request head so that upstream is
 * asked for an identity-encoded response.
 */
#include "http1/head.h"

#include "quib/env.h"
#include "quib/http_head.h"

namespace quib {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

}  // namespace

std::optional<std::string_view> find_header(std::string_view head_text, std::string_view name) {
    // The search starts at the first LF, which skips the request or status line; a head with no LF
    // has no headers, so the result is nullopt.
    size_t pos = head_text.find('\n');
    while (pos != std::string_view::npos) {
        size_t start = pos + 1;
        size_t end = head_text.find('\n', start);
        std::string_view line = head_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The empty line ends the head, so body bytes after it are never taken for a header.
        if (line.empty()) return std::nullopt;
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && ascii_iequals(trim_ascii_whitespace(line.substr(0, colon)), name)) {
            return trim_ascii_whitespace(line.substr(colon + 1));
        }
        pos = end;
    }
    return std::nullopt;
}

std::string prepare_request_head(std::string_view head, bool metered) {
    if (!metered) return std::string(head);
    size_t end = head.find(kHeadEnd);
    // Without the CR LF CR LF terminator the head is passed through untouched rather than rebuilt
    // from a partial head.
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
        // The first line is the request line and is never dropped, even when it holds a colon;
        // names are compared untrimmed, so "Accept-Encoding :" is kept.
        bool drop = !first && colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), "accept-encoding");
        if (!drop) {
            out.append(line);
            out.append("\r\n");
        }
        first = false;
        if (next == std::string_view::npos) break;
        pos = next + 2;
    }
    // `lines` stopped before the head's empty line, so the new field goes last, followed by CR LF
    // CR LF. For example, "GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\nHost: a\r\n\r\n" becomes
    // "GET / HTTP/1.1\r\nHost: a\r\naccept-encoding: identity\r\n\r\n".
    out.append("accept-encoding: identity\r\n\r\n");
    return out;
}

}  // namespace quib
