// Response-head parser. A cursor walks the bytes once; every step answers Ok,
// Partial (the bytes ended where a valid head could still continue) or
// Invalid, so the caller can tell "need more bytes" from "not HTTP".
#include "quib/http_head.h"

#include <algorithm>

namespace quib {
namespace {

enum class Step { Ok, Partial, Invalid };

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
    constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

// SP, HTAB, visible ASCII and obs-text: what a reason phrase or field value may hold.
bool is_text_char(unsigned char c) { return c == ' ' || c == '\t' || (c >= 0x21 && c != 0x7f); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Case-insensitive substring search. Only haystack bytes are lowered, so needle must be lowercase:
// "Text/Event-Stream; charset=utf-8" contains "text/event-stream".
bool contains_ascii_ci(std::string_view haystack, std::string_view needle) {
    // Iterator std::search: clang 14 (the fuzz build) cannot compile ranges::search's subrange.
    auto found = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                             [](char a, char b) { return ascii_lower(a) == b; });
    // An empty needle is found at begin(), which equals end() only for an empty haystack; the
    // second test makes an empty needle match there too.
    return found != haystack.end() || needle.empty();
}

// A read-only view of the head with a position that only moves forward. peek requires !at_end().
struct Cursor {
    std::string_view bytes;
    size_t pos = 0;

    bool at_end() const { return pos >= bytes.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(bytes[pos]); }
};

Step expect_literal(Cursor& cursor, std::string_view literal) {
    // Compares just the bytes present, so "HTT" against "HTTP/1." is Partial and "HTX" is Invalid.
    // pos moves only on a full match.
    size_t available = std::min(literal.size(), cursor.bytes.size() - cursor.pos);
    if (cursor.bytes.substr(cursor.pos, available) != literal.substr(0, available)) return Step::Invalid;
    if (available < literal.size()) return Step::Partial;
    cursor.pos += literal.size();
    return Step::Ok;
}

// CR LF, or a bare LF.
Step expect_line_end(Cursor& cursor) {
    if (cursor.at_end()) return Step::Partial;
    if (cursor.peek() == '\n') {
        ++cursor.pos;
        return Step::Ok;
    }
    if (cursor.peek() != '\r') return Step::Invalid;
    // A CR as the last byte is Partial, because its LF may still arrive.
    if (cursor.pos + 1 >= cursor.bytes.size()) return Step::Partial;
    if (cursor.bytes[cursor.pos + 1] != '\n') return Step::Invalid;
    cursor.pos += 2;
    return Step::Ok;
}

// Text up to the line end (not consumed).
Step take_text(Cursor& cursor, std::string_view& text) {
    size_t start = cursor.pos;
    // Stops at CR or LF. Control bytes other than HTAB, NUL for example, make the line Invalid.
    while (!cursor.at_end() && cursor.peek() != '\r' && cursor.peek() != '\n') {
        if (!is_text_char(cursor.peek())) return Step::Invalid;
        ++cursor.pos;
    }
    // Bytes that ran out before a line end may still continue the text, so the result is Partial
    // and text stays unset.
    if (cursor.at_end()) return Step::Partial;
    text = cursor.bytes.substr(start, cursor.pos - start);
    return Step::Ok;
}

// "HTTP/1.x NNN[ reason]" and its line end.
Step parse_status_line(Cursor& cursor, ResponseHead& head) {
    // Only HTTP/1.x is accepted: "HTTP/2 200" mismatches at '2' and is Invalid.
    if (Step step = expect_literal(cursor, "HTTP/1."); step != Step::Ok) return step;
    if (cursor.at_end()) return Step::Partial;
    if (!is_digit(cursor.peek())) return Step::Invalid;
    head.version_minor = static_cast<uint8_t>(cursor.peek() - '0');
    ++cursor.pos;
    if (Step step = expect_literal(cursor, " "); step != Step::Ok) return step;
    uint16_t status = 0;
    // Exactly three digits with no range check, so "HTTP/1.1 999" yields 999 and "HTTP/1.1 20"
    // followed by the end of the bytes yields Partial.
    for (int digit = 0; digit < 3; ++digit) {
        if (cursor.at_end()) return Step::Partial;
        if (!is_digit(cursor.peek())) return Step::Invalid;
        status = static_cast<uint16_t>(status * 10 + (cursor.peek() - '0'));
        ++cursor.pos;
    }
    head.status = status;
    if (cursor.at_end()) return Step::Partial;
    // The reason phrase is optional. A byte other than a space or a line end after the status,
    // such as 'x', is Invalid in expect_line_end.
    if (cursor.peek() == ' ') {
        ++cursor.pos;
        if (Step step = take_text(cursor, head.reason); step != Step::Ok) return step;
    }
    return expect_line_end(cursor);
}

// "name: value" and its line end.
Step parse_field(Cursor& cursor, HeaderField& field) {
    // The name must be a non-empty run of token bytes ending right at ':', so "Name : v" is
    // Invalid. Running out inside the name is Partial.
    size_t name_start = cursor.pos;
    while (!cursor.at_end() && is_token_char(cursor.peek())) ++cursor.pos;
    if (cursor.at_end()) return Step::Partial;
    if (cursor.pos == name_start || cursor.peek() != ':') return Step::Invalid;
    field.name = cursor.bytes.substr(name_start, cursor.pos - name_start);
    ++cursor.pos;
    while (!cursor.at_end() && is_blank(cursor.bytes[cursor.pos])) ++cursor.pos;
    std::string_view value;
    if (Step step = take_text(cursor, value); step != Step::Ok) return step;
    while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
    field.value = value;
    return expect_line_end(cursor);
}

}  // namespace

// Fields and reason are views into bytes, so bytes must outlive the result. length counts every
// byte through the blank line, which tells the caller where the body starts.
HeadParse parse_http_response_head(std::string_view bytes) {
    Cursor cursor{bytes};
    ResponseHead head;
    auto outcome = [](Step step) -> HeadParse {
        if (step == Step::Partial) return HeadPartial{};
        return HeadInvalid{};
    };
    if (Step step = parse_status_line(cursor, head); step != Step::Ok) return outcome(step);
    while (true) {
        if (cursor.at_end()) return HeadPartial{};
        if (cursor.peek() == '\r' || cursor.peek() == '\n') {
            if (Step step = expect_line_end(cursor); step != Step::Ok) return outcome(step);
            head.length = cursor.pos;
            return head;
        }
        // The limit is tested before each field is read, so exactly kMaxHeadFields fields followed
        // by the blank line are accepted, and one more is Invalid.
        if (head.fields.size() == kMaxHeadFields) return HeadInvalid{};
        HeaderField field;
        if (Step step = parse_field(cursor, field); step != Step::Ok) return outcome(step);
        head.fields.push_back(field);
    }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // ranges::equal returns false for different lengths before comparing any bytes.
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<std::string_view> find_header(const ResponseHead& head, std::string_view name) {
    for (const HeaderField& field : head.fields) {
        // The first field with the name wins, and later duplicates are ignored.
        if (ascii_iequals(field.name, name)) return field.value;
    }
    return std::nullopt;
}

// A Partial or Invalid head yields a default-constructed info. Each flag is set if any matching
// field contains the token, so "gzip, chunked" counts as chunked.
ResponseHeadInfo parse_response_head(std::string_view head_bytes) {
    ResponseHeadInfo info;
    HeadParse parsed = parse_http_response_head(head_bytes);
    const ResponseHead* head = std::get_if<ResponseHead>(&parsed);
    if (!head) return info;
    info.status = head->status;
    bool chunked = false;
    for (const HeaderField& field : head->fields) {
        if (ascii_iequals(field.name, "content-type")) {
            info.event_stream = info.event_stream || contains_ascii_ci(field.value, "text/event-stream");
            info.json = info.json || contains_ascii_ci(field.value, "application/json");
        } else if (ascii_iequals(field.name, "transfer-encoding")) {
            chunked = chunked || contains_ascii_ci(field.value, "chunked");
        }
    }
    info.chunked = chunked;
    return info;
}

}  // namespace quib
