#pragma once
// HTTP/1.x response-head parsing: the status line and up to 64 header
// fields. Pure; returned views point into the parsed bytes and stay valid as
// long as those bytes do.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace quib {

// Heads with more header fields than this are refused as invalid.
inline constexpr size_t kMaxHeadFields = 64;

struct HeaderField {
    std::string_view name;   // token, case as sent
    std::string_view value;  // without surrounding spaces and tabs
};

struct ResponseHead {
    uint16_t status = 0;        // three digits, 000–999
    uint8_t version_minor = 1;  // the x of HTTP/1.x
    std::string_view reason;
    std::vector<HeaderField> fields;
    size_t length = 0;  // bytes of the head, through the empty line that ends it
};

// The bytes seen so far are a valid beginning of a head; more are needed.
struct HeadPartial {};
// The bytes cannot start a valid head (syntax error, or too many fields).
struct HeadInvalid {};

using HeadParse = std::variant<ResponseHead, HeadPartial, HeadInvalid>;

// Parses the response head at the start of `bytes`. Lines end in CR LF (a bare
// LF is accepted too); bytes after the head are not looked at.
HeadParse parse_http_response_head(std::string_view bytes);

// First field named `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const ResponseHead& head, std::string_view name);

bool ascii_iequals(std::string_view a, std::string_view b);

// What the relays and the usage scanner need from a response head.
struct ResponseHeadInfo {
    std::optional<uint16_t> status;  // absent when the head is incomplete or invalid
    bool event_stream = false;       // a content-type names text/event-stream
    bool json = false;               // a content-type names application/json
    std::optional<bool> chunked;     // a transfer-encoding names chunked; absent with the status
};

// Reads the status, the content type flags and the chunked flag of a head.
// Every content-type and transfer-encoding field counts (ASCII case-insensitive
// substring tests on the values).
ResponseHeadInfo parse_response_head(std::string_view head);

}  // namespace quib
