/*
 * Reads an HTTP/1 byte stream for one side of a connection in steps. Each http1_step consumes a
 * prefix of its input and reports it as head, body data, framing, held head bytes or unread bytes,
 * and the caller passes the bytes after step.consumed to the next call. A head sets the next
 * Http1State from its framing, and a finished body returns the reader to Head, or to Unread after
 * a CONNECT or upgrade. Input that cannot be framed moves it to Unread, which nothing here leaves.
 * A head or unread view taken from held lasts only until the next call clears held.
 */
#include "quib/http1_reader.h"

#include <algorithm>
#include <limits>

#include "quib/chunk_size.h"
#include "quib/http_head.h"

namespace quib {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Offset just past the first empty line in `bytes` (LF LF or LF CR LF),
// looking at line ends from `from` on.
std::optional<size_t> find_empty_line(std::string_view bytes, size_t from) {
    // For "GET / HTTP/1.1\r\n\r\n", the LF at 15 is followed by CR LF, so 18, the whole text, is
    // returned.
    for (size_t at = bytes.find('\n', from); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
        if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
    }
    return std::nullopt;
}

// Next line of `text` from `pos` without its line end; `pos` moves past it.
std::string_view next_line(std::string_view text, size_t& pos) {
    // Without a further LF the rest of the text is the line; a trailing CR is dropped, so CRLF and
    // bare LF lines read alike.
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view next_word(std::string_view line, size_t& pos) {
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    size_t start = pos;
    while (pos < line.size() && !is_blank(line[pos])) ++pos;
    return line.substr(start, pos - start);
}

std::optional<uint64_t> parse_decimal(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // A digit that would take n past 2^64 - 1 is rejected before the multiply, so no overflow
        // happens.
        if (n > (kMaxU64 - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::optional<uint16_t> parse_status_line(std::string_view line) {
    // "HTTP/1." digit SP digit digit digit (SP reason)?
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') return std::nullopt;
    // The three status digits must be followed by the end of the line or a space: "HTTP/1.1 200
    // OK" gives 200.
    if (line.size() > 12 && line[12] != ' ') return std::nullopt;
    uint16_t status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return std::nullopt;
        status = static_cast<uint16_t>(status * 10 + (line[i] - '0'));
    }
    return status;
}

// What the header lines say about framing.
struct FramingFields {
    // Holds the last value read; a malformed one leaves it empty while bad_length is set.
    std::optional<uint64_t> length;
    bool bad_length = false;     // malformed, or two different values
    int transfer_encodings = 0;  // Transfer-Encoding lines
    std::string_view last_coding;  // the last coding of the last such line
    bool only_chunked = false;   // exactly one line, whose value is exactly "chunked"
    bool odd_line = false;       // obs-fold, no colon, or blanks in a field name
    bool upgrade = false;
};

// Reads field lines up to the first empty line or the end of head. Odd lines are flagged and
// passed over, and a repeated Content-Length with the same value is accepted.
FramingFields read_fields(std::string_view head, size_t pos) {
    FramingFields f;
    for (;;) {
        std::string_view line = next_line(head, pos);
        if (line.empty()) break;
        if (is_blank(line.front())) {
            f.odd_line = true;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            f.odd_line = true;
            continue;
        }
        std::string_view name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) {
            f.odd_line = true;
            continue;
        }
        std::string_view value = trim_blanks(line.substr(colon + 1));
        if (ascii_iequals(name, "content-length")) {
            std::optional<uint64_t> n = parse_decimal(value);
            if (!n || (f.length && *f.length != *n)) f.bad_length = true;
            f.length = n;
        } else if (ascii_iequals(name, "transfer-encoding")) {
            ++f.transfer_encodings;
            // This is recomputed on every Transfer-Encoding line, so a second such line clears it.
            f.only_chunked = f.transfer_encodings == 1 && ascii_iequals(value, "chunked");
            size_t comma = value.rfind(',');
            f.last_coding = trim_blanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
        } else if (ascii_iequals(name, "upgrade")) {
            f.upgrade = true;
        }
    }
    return f;
}

// Requests are framed strictly: an odd line, a bad length, or any Transfer-Encoding but a lone
// "chunked" without Content-Length is Unknown. No length, or a zero length, means no body.
Http1Framing request_framing(const FramingFields& f) {
    if (f.odd_line || f.bad_length) return Http1Framing::Unknown;
    if (f.transfer_encodings > 0) return f.only_chunked && !f.length ? Http1Framing::Chunked : Http1Framing::Unknown;
    if (f.length) return *f.length > 0 ? Http1Framing::Length : Http1Framing::None;
    return Http1Framing::None;
}

// For responses, Transfer-Encoding outranks Content-Length: a final "chunked" coding is chunked,
// and any other coding or a missing length reads until close. Odd lines are not checked here.
Http1Framing response_framing(const FramingFields& f) {
    if (f.transfer_encodings > 0) {
        return ascii_iequals(f.last_coding, "chunked") ? Http1Framing::Chunked : Http1Framing::UntilClose;
    }
    if (f.bad_length) return Http1Framing::Unknown;
    if (f.length) return *f.length > 0 ? Http1Framing::Length : Http1Framing::None;
    return Http1Framing::UntilClose;
}

// Describes a complete head and sets the reader up for what follows it.
Http1Head read_head(Http1Reader& r, std::string_view bytes, bool head_request) {
    Http1Head head;
    head.bytes = bytes;
    size_t pos = 0;
    std::string_view first = next_line(bytes, pos);
    FramingFields fields = read_fields(bytes, pos);
    r.unread_after = false;
    if (r.side == Http1Side::Request) {
        size_t at = 0;
        head.method = next_word(first, at);
        head.path = next_word(first, at);
        head.framing = request_framing(fields);
        // After the body of a CONNECT or Upgrade request, the reader goes to Unread instead of
        // reading another head.
        r.unread_after = fields.upgrade || head.method == "CONNECT";
    } else {
        head.status = parse_status_line(first);
        if (!head.status) {
            head.framing = Http1Framing::Unknown;
        } else if (*head.status == 101) {
            head.framing = Http1Framing::None;
            // 101: the bytes after this head are left unread at once.
            r.unread_after = true;
        } else if (*head.status >= 100 && *head.status < 200) {
            head.framing = Http1Framing::None;
            // Other 1xx heads are interim: they have no body, and the state goes back to Head for
            // the final response.
            head.interim = true;
        } else if (head_request || *head.status == 204 || *head.status == 304) {
            // A response to HEAD, and any 204 or 304, never has a body, whatever its fields say.
            head.framing = Http1Framing::None;
        } else {
            head.framing = response_framing(fields);
        }
    }
    switch (head.framing) {
        case Http1Framing::None: r.state = r.unread_after ? Http1State::Unread : Http1State::Head; break;
        case Http1Framing::Length:
            r.state = Http1State::Length;
            r.remaining = *fields.length;
            break;
        case Http1Framing::Chunked:
            r.state = Http1State::ChunkSize;
            r.chunk_size = 0;
            r.size_digits = false;
            r.size_done = false;
            break;
        case Http1Framing::UntilClose: r.state = Http1State::UntilClose; break;
        case Http1Framing::Unknown: r.state = Http1State::Unread; break;
    }
    r.in_message = r.state != Http1State::Head && r.state != Http1State::Unread;
    return head;
}

// The message's body has ended.
void end_message(Http1Reader& r, Http1Step& step) {
    step.message_end = true;
    r.in_message = false;
    r.state = r.unread_after ? Http1State::Unread : Http1State::Head;
}

// Moves the reader to Unread; data is what gets reported unread, and consumed is how much of the
// input this step takes.
Http1Step give_up(Http1Reader& r, std::string_view data, size_t consumed) {
    r.state = Http1State::Unread;
    r.in_message = false;
    Http1Step step;
    step.part = Http1Part::Unread;
    step.data = data;
    step.consumed = consumed;
    return step;
}

Http1Step step_head(Http1Reader& r, std::string_view input, bool head_request) {
    Http1Step step;
    // With nothing held, the input is searched in place and is copied only if the head is
    // incomplete.
    if (r.held.empty()) {
        // Empty lines before a head are passed over.
        size_t blank = 0;
        while (blank < input.size() && (input[blank] == '\r' || input[blank] == '\n')) ++blank;
        if (blank > 0) {
            step.part = Http1Part::Framing;
            step.consumed = blank;
            return step;
        }
        std::string_view window = input.substr(0, kMaxHeadSearch);
        if (auto end = find_empty_line(window, 0)) {
            step.part = Http1Part::Head;
            step.consumed = *end;
            step.head = read_head(r, input.substr(0, *end), head_request);
            // A message with no body ends with its head, e.g. a GET without Content-Length.
            step.message_end = step.head.framing == Http1Framing::None;
            return step;
        }
        // If kMaxHeadSearch bytes hold no empty line, all of them are reported unread.
        if (window.size() >= kMaxHeadSearch) return give_up(r, window, window.size());
        r.held.assign(window);
        r.searched = window.size();
        step.part = Http1Part::Held;
        step.consumed = window.size();
        return step;
    }
    size_t before = r.held.size();
    size_t take = std::min(input.size(), kMaxHeadSearch - before);
    r.held.append(input.substr(0, take));
    // A head end may start up to two bytes before the new ones.
    size_t from = r.searched >= 2 ? r.searched - 2 : 0;
    if (auto end = find_empty_line(r.held, from)) {
        // Bytes after the head end are not consumed: with 10 bytes held and the end at 25,
        // consumed is 15, and the rest of this input comes back on the next call.
        r.held.resize(*end);
        step.part = Http1Part::Head;
        step.consumed = *end - before;
        step.head = read_head(r, r.held, head_request);
        step.message_end = step.head.framing == Http1Framing::None;
        // head.bytes views held, and the next call clears held.
        r.head_returned = true;
        return step;
    }
    if (r.held.size() >= kMaxHeadSearch) {
        r.head_returned = true;
        // Reports all of held as unread but consumes only take, the bytes of this input that were
        // appended.
        return give_up(r, r.held, take);
    }
    r.searched = r.held.size();
    step.part = Http1Part::Held;
    step.consumed = take;
    return step;
}

// The size digits may span calls, since chunk_size, size_digits and size_done live in the reader.
// After the first byte that hex_digit_value rejects, the rest of the line up to LF is skipped.
Http1Step step_chunk_size(Http1Reader& r, std::string_view input) {
    Http1Step step;
    step.part = Http1Part::Framing;
    size_t i = 0;
    for (; i < input.size(); ++i) {
        char c = input[i];
        if (c == '\n') {
            // A line without a size: the reading stops at its end.
            if (!r.size_digits) break;
            ++i;
            // A zero size marks the last chunk; trailer lines follow.
            if (r.chunk_size == 0) {
                r.state = Http1State::Trailer;
                r.line_length = 0;
                r.after_cr = false;
            } else {
                r.state = Http1State::ChunkData;
                r.remaining = r.chunk_size;
            }
            break;
        }
        if (r.size_done) continue;
        int digit = hex_digit_value(c);
        if (digit < 0) {
            r.size_done = true;
            continue;
        }
        // A size beyond 64 bits: the reading stops at the digit that overflows.
        if (r.chunk_size > (kMaxU64 >> 4)) break;
        r.chunk_size = r.chunk_size * 16 + static_cast<uint64_t>(digit);
        r.size_digits = true;
    }
    // The bytes before the one the reading stops at go as framing, so that
    // the unread bytes start at the same place however the input was split.
    if (i < input.size() && r.state == Http1State::ChunkSize && i == 0) return give_up(r, input, input.size());
    step.consumed = i;
    return step;
}

Http1Step step_chunk_data_end(Http1Reader& r, std::string_view input) {
    Http1Step step;
    step.part = Http1Part::Framing;
    char c = input.front();
    if (c == '\r' && !r.after_cr) {
        r.after_cr = true;
        step.consumed = 1;
        return step;
    }
    // After chunk data comes one CR and then an LF, or an LF alone; anything else, such as a
    // second CR, gives up.
    if (c != '\n') return give_up(r, input, input.size());
    r.after_cr = false;
    r.state = Http1State::ChunkSize;
    r.chunk_size = 0;
    r.size_digits = false;
    r.size_done = false;
    step.consumed = 1;
    return step;
}

// Counts the non-CR bytes of each trailer line. The first empty line ends the message, and
// consumption stops just past its LF, e.g. "\r\n" right after the last-chunk line.
Http1Step step_trailer(Http1Reader& r, std::string_view input) {
    Http1Step step;
    step.part = Http1Part::Framing;
    size_t i = 0;
    while (i < input.size()) {
        char c = input[i++];
        if (c == '\n') {
            bool empty = r.line_length == 0;
            r.line_length = 0;
            if (empty) {
                end_message(r, step);
                break;
            }
        } else if (c != '\r' && r.line_length < kMaxHeadSearch) {
            ++r.line_length;
        }
    }
    step.consumed = i;
    return step;
}

}  // namespace

Http1Reader http1_reader(Http1Side side) {
    Http1Reader r;
    r.side = side;
    return r;
}

Http1Step http1_step(Http1Reader& r, std::string_view input, bool head_request) {
    // Clears the head held for the previous step, and frees the buffer if it grew past a quarter
    // of kMaxHeadSearch.
    if (r.head_returned) {
        r.head_returned = false;
        r.held.clear();
        r.searched = 0;
        if (r.held.capacity() > kMaxHeadSearch / 4) std::string().swap(r.held);
    }
    if (input.empty()) return Http1Step{};
    switch (r.state) {
        case Http1State::Head: return step_head(r, input, head_request);
        case Http1State::Length:
        case Http1State::ChunkData: {
            Http1Step step;
            step.part = Http1Part::Data;
            step.consumed = static_cast<size_t>(std::min<uint64_t>(r.remaining, input.size()));
            step.data = input.substr(0, step.consumed);
            r.remaining -= step.consumed;
            if (r.remaining == 0) {
                if (r.state == Http1State::Length) {
                    end_message(r, step);
                } else {
                    r.state = Http1State::ChunkDataEnd;
                    r.after_cr = false;
                }
            }
            return step;
        }
        case Http1State::ChunkSize: return step_chunk_size(r, input);
        case Http1State::ChunkDataEnd: return step_chunk_data_end(r, input);
        case Http1State::Trailer: return step_trailer(r, input);
        // Everything is data; such a body ends only with the connection, so no step marks its end.
        case Http1State::UntilClose: {
            Http1Step step;
            step.part = Http1Part::Data;
            step.consumed = input.size();
            step.data = input;
            return step;
        }
        case Http1State::Unread: return give_up(r, input, input.size());
    }
    return Http1Step{};
}

// A message is cut short by input ending now if a head is partly gathered in held, or if any body
// but UntilClose is being read.
bool http1_cut_short(const Http1Reader& reader) {
    if (reader.state == Http1State::Head) return !reader.held.empty() && !reader.head_returned;
    return reader.in_message && reader.state != Http1State::UntilClose;
}

}  // namespace quib
