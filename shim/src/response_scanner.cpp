// Response scanner. Phases: head (collect until the blank line, skip 1xx
// heads) → body. In the body, chunked coding is undone by a small machine
// (size line → data → skip the 2 line-break bytes → size line ... until a
// zero or empty size line), and the data goes to the mode: event-stream text
// is cut into lines, JSON is collected. Event payloads are parsed only when a
// cheap substring test says they can carry something we read. Content-block
// deltas in the compact form the API writes (most events of a long answer)
// are never parsed: their text is measured in place, with the validation a
// parse would do, and lines made of them are taken without a search for
// their end.
#include "quib/response_scanner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "quib/chunk_size.h"
#include "quib/http_head.h"

namespace quib {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kDataField = "data:";
constexpr std::string_view kEventField = "event:";
// Bytes after each chunk's data (its CR LF, not examined).
constexpr uint8_t kChunkDataEndBytes = 2;
// Shortest payload that can hold "content_block_delta".
constexpr size_t kMinDeltaPayload = 19;
constexpr uint16_t kHttp2Status = 200;
// Largest event payload parsed with the scanner's long-lived parser.
constexpr size_t kMaxRetainedParserDocument = 65536;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_leading_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    return text;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

void release(std::string& buffer) { std::string().swap(buffer); }

// Hint words that make an event payload worth parsing when delta text is not
// counted. A line without any of them is left alone whatever else it holds,
// so whole runs of lines can be skipped by looking for the words alone. Each
// word is found through a two-byte anchor inside it: "us" for "usage" and
// "tool_use", "nC" for "functionCall", a quote and "m" for "\"model\"".
constexpr std::string_view kUsageWord = kScannerHintWords[0];
constexpr std::string_view kToolUseWord = kScannerHintWords[1];
constexpr std::string_view kFunctionCallWord = kScannerHintWords[2];
constexpr std::string_view kModelWord = kScannerHintWords[3];

// A provider whose stream events carry their usage or tool calls under a key
// without any hint word would have every such line skipped and meter zero.
consteval bool every_stream_key_holds_a_hint_word() {
    for (const ProviderInfo& info : kProviders) {
        for (std::string_view key : info.stream_keys) {
            bool held = false;
            for (std::string_view word : kScannerHintWords) held = held || key.find(word) != std::string_view::npos;
            if (!held) return false;
        }
    }
    return true;
}
static_assert(every_stream_key_holds_a_hint_word(), "a provider's stream keys hold no scanner hint word");
constexpr size_t kToolUseAnchor = 5;      // "us" in "tool_use"
constexpr size_t kFunctionCallAnchor = 7;  // "nC" in "functionCall"
constexpr size_t kAnchorBlock = 16;

// Inlined so that a constant word is compared without a call.
[[gnu::always_inline]] inline bool word_at(std::string_view text, size_t start, std::string_view word) {
    return start <= text.size() && word.size() <= text.size() - start &&
           std::memcmp(text.data() + start, word.data(), word.size()) == 0;
}

// Start of the hint word anchored at `i` (i + 1 < text.size()), or npos.
// Plain offsets rather than optionals: these run for every anchor found, and
// an optional would come back through memory.
constexpr size_t kNoWord = std::string_view::npos;

size_t hint_word_at_anchor(std::string_view text, size_t i) {
    char first = text[i];
    char second = text[i + 1];
    if (first == 'u' && second == 's') {
        if (word_at(text, i, kUsageWord)) return i;
        if (i >= kToolUseAnchor && word_at(text, i - kToolUseAnchor, kToolUseWord)) return i - kToolUseAnchor;
    } else if (first == 'n' && second == 'C') {
        if (i >= kFunctionCallAnchor && word_at(text, i - kFunctionCallAnchor, kFunctionCallWord)) {
            return i - kFunctionCallAnchor;
        }
    } else if (first == '"' && second == 'm') {
        if (word_at(text, i, kModelWord)) return i;
    }
    return kNoWord;
}

// Start of the first hint word in `text` whose anchor lies at or after
// `from`, or npos. Sixteen positions are tested at a time for any of the
// anchors, and only the positions found are looked at.
size_t find_hint_word_sse2(std::string_view text, size_t from) {
    size_t i = from;
#if defined(__SSE2__)
    const __m128i u = _mm_set1_epi8('u'), s = _mm_set1_epi8('s'), n = _mm_set1_epi8('n'), c = _mm_set1_epi8('C');
    const __m128i quote = _mm_set1_epi8('"'), m = _mm_set1_epi8('m');
    for (; i + kAnchorBlock + 1 <= text.size(); i += kAnchorBlock) {
        __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + 1));
        __m128i anchors = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(first, u), _mm_cmpeq_epi8(second, s)),
                         _mm_and_si128(_mm_cmpeq_epi8(first, n), _mm_cmpeq_epi8(second, c))),
            _mm_and_si128(_mm_cmpeq_epi8(first, quote), _mm_cmpeq_epi8(second, m)));
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(anchors)); mask != 0; mask &= mask - 1) {
            size_t word = hint_word_at_anchor(text, i + static_cast<size_t>(std::countr_zero(mask)));
            if (word != kNoWord) return word;
        }
    }
#endif
    for (; i + 1 < text.size(); ++i) {
        size_t word = hint_word_at_anchor(text, i);
        if (word != kNoWord) return word;
    }
    return kNoWord;
}

#if defined(__x86_64__)
constexpr size_t kWideAnchorBlock = 32;

// The same, thirty-two positions at a time, on processors that have AVX2.
[[gnu::target("avx2")]] size_t find_hint_word_avx2(std::string_view text, size_t from) {
    size_t i = from;
    const __m256i u = _mm256_set1_epi8('u'), s = _mm256_set1_epi8('s'), n = _mm256_set1_epi8('n');
    const __m256i c = _mm256_set1_epi8('C'), quote = _mm256_set1_epi8('"'), m = _mm256_set1_epi8('m');
    for (; i + kWideAnchorBlock + 1 <= text.size(); i += kWideAnchorBlock) {
        __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
        __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i + 1));
        __m256i anchors = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(first, u), _mm256_cmpeq_epi8(second, s)),
                            _mm256_and_si256(_mm256_cmpeq_epi8(first, n), _mm256_cmpeq_epi8(second, c))),
            _mm256_and_si256(_mm256_cmpeq_epi8(first, quote), _mm256_cmpeq_epi8(second, m)));
        for (auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(anchors)); mask != 0; mask &= mask - 1) {
            size_t word = hint_word_at_anchor(text, i + static_cast<size_t>(std::countr_zero(mask)));
            if (word != kNoWord) return word;
        }
    }
    return find_hint_word_sse2(text, i);
}
#endif

size_t find_hint_word(std::string_view text, size_t from) {
#if defined(__x86_64__)
    static const bool has_avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    if (has_avx2) return find_hint_word_avx2(text, from);
#endif
    return find_hint_word_sse2(text, from);
}

// The delta kinds whose text is counted, the key holding the text, and both
// as the compact form writes them after the delta's "type":"
struct DeltaTextKind {
    std::string_view type;
    std::string_view key;
    std::string_view compact;
};
constexpr std::string_view kCompactTextKind = R"(text_delta","text":")";
constexpr std::string_view kCompactThinkingKind = R"(thinking_delta","thinking":")";
constexpr std::string_view kCompactToolInputKind = R"(input_json_delta","partial_json":")";
constexpr std::array<DeltaTextKind, 3> kDeltaTextKinds = {{
    {"text_delta", "text", kCompactTextKind},
    {"thinking_delta", "thinking", kCompactThinkingKind},
    {"input_json_delta", "partial_json", kCompactToolInputKind},
}};

consteval bool compact_kinds_spell_type_and_key() {
    for (const DeltaTextKind& kind : kDeltaTextKinds) {
        std::string_view rest = kind.compact;
        if (!rest.starts_with(kind.type)) return false;
        rest.remove_prefix(kind.type.size());
        if (!rest.starts_with(R"(",")")) return false;
        rest.remove_prefix(3);
        if (!rest.starts_with(kind.key)) return false;
        rest.remove_prefix(kind.key.size());
        if (rest != R"(":")") return false;
    }
    return true;
}
static_assert(compact_kinds_spell_type_and_key());

// The compact delta event around its index and its delta's type.
constexpr std::string_view kCompactDeltaHead = R"({"type":"content_block_delta","index":)";
constexpr std::string_view kCompactDeltaBody = R"(,"delta":{"type":")";
constexpr std::string_view kCompactDeltaTail = "}}";
// The event line before each delta, and the start of a data line as the API writes them.
constexpr std::string_view kDeltaEventLine = "event: content_block_delta\n";
constexpr std::string_view kDataLineStart = "data: ";
// Longest index read in the compact form; a longer one takes the parsing path.
constexpr size_t kMaxCompactIndexDigits = 9;
constexpr size_t kStringBlock = 16;
// Bytes of a \uXXXX escape, and of a surrogate pair written as two.
constexpr size_t kUnicodeEscape = 6;
constexpr size_t kSurrogatePairEscape = 12;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the four hex digits at `at`, if there are four.
std::optional<uint32_t> hex4(std::string_view text, size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        char c = text[i];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value << 4 | digit;
    }
    return value;
}

// Offset of the first quote, backslash or control character at or after
// `from`, or text.size(). `high` is set when a byte looked at (possibly one
// outside [from, offset returned]) has its top bit set. With SSE2 sixteen
// bytes are tested at a time; the last block of the text is loaded
// overlapping the one before it, its lanes before `from` left out.
size_t find_string_stop(std::string_view text, size_t from, bool& high) {
#if defined(__SSE2__)
    if (text.size() >= kStringBlock) {
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i last_control = _mm_set1_epi8(0x1F);
        size_t i = from;
        while (i < text.size()) {
            size_t load = std::min(i, text.size() - kStringBlock);
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + load));
            // A byte is a control character when the unsigned maximum of it and 0x1F is 0x1F.
            __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control);
            __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
            high = high || _mm_movemask_epi8(bytes) != 0;
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops)) & (~0u << (i - load));
            if (mask != 0) return load + static_cast<size_t>(std::countr_zero(mask));
            i = load + kStringBlock;
        }
        return text.size();
    }
#endif
    for (size_t i = from; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c < 0x20) return i;
        high = high || c >= 0x80;
    }
    return text.size();
}

struct CompactString {
    size_t end = 0;  // just past the closing quote
    uint64_t decoded_bytes = 0;
};

// The JSON string whose contents start at `start` (just past its opening
// quote): where it ends and how many bytes it decodes to. Nothing when it is
// unterminated or invalid (a control character, a bad or lone-surrogate
// escape, invalid UTF-8): a JSON parser rejects the document then.
std::optional<CompactString> read_compact_string(std::string_view text, size_t start) {
    uint64_t escape_bytes = 0;  // raw bytes beyond the decoded ones
    bool high = false;
    size_t i = start;
    while (true) {
        i = find_string_stop(text, i, high);
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '"') break;
        if (text[i] != '\\' || i + 1 >= text.size()) return std::nullopt;
        switch (text[i + 1]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                escape_bytes += 1;
                i += 2;
                continue;
            case 'u': break;
            default: return std::nullopt;
        }
        std::optional<uint32_t> code = hex4(text, i + 2);
        if (!code) return std::nullopt;
        if (*code >= 0xD800 && *code <= 0xDBFF) {
            std::optional<uint32_t> low;
            if (i + kSurrogatePairEscape <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') low = hex4(text, i + 8);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            escape_bytes += kSurrogatePairEscape - 4;
            i += kSurrogatePairEscape;
            continue;
        }
        if (*code >= 0xDC00 && *code <= 0xDFFF) return std::nullopt;
        size_t utf8_bytes = *code < 0x80 ? 1 : *code < 0x800 ? 2 : 3;
        escape_bytes += kUnicodeEscape - utf8_bytes;
        i += kUnicodeEscape;
    }
    if (high && !simdjson::validate_utf8(text.data() + start, i - start)) return std::nullopt;
    return CompactString{i + 1, (i - start) - escape_bytes};
}

void overwrite_present(UsageCounts& stored, const UsageCounts& seen) {
    if (seen.tokens_in) stored.tokens_in = seen.tokens_in;
    if (seen.tokens_out) stored.tokens_out = seen.tokens_out;
    if (seen.cache_read_tokens) stored.cache_read_tokens = seen.cache_read_tokens;
    if (seen.cache_write_tokens) stored.cache_write_tokens = seen.cache_write_tokens;
}

std::optional<std::string_view> string_at(simdjson::dom::element object, std::string_view key) {
    std::string_view value;
    if (object[key].get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
}

// Mode of an HTTP/2 body from its first bytes: event-stream field or comment
// after optional whitespace; JSON when an object or array opens (or nothing
// but whitespace came yet); anything else carries no usage and is not kept.
ScanMode sniff_mode(std::string_view start) {
    start = trim_leading_space(start);
    if (start.starts_with("event:") || start.starts_with("data:") || start.starts_with(":")) return ScanMode::EventStream;
    if (start.empty() || start.front() == '{' || start.front() == '[') return ScanMode::Json;
    return ScanMode::Ignore;
}

// A compact delta event at the start of some text: its text's decoded byte
// length (kNotCompact when the text does not start with one) and where the
// event ends. Two plain numbers come back in registers, where an optional
// would go through memory.
constexpr uint64_t kNotCompact = UINT64_MAX;
struct CompactDelta {
    uint64_t text_bytes = kNotCompact;
    size_t end = 0;  // just past the closing braces
};

CompactDelta compact_delta_at(std::string_view text) {
    if (!word_at(text, 0, kCompactDeltaHead)) return {};
    size_t at = kCompactDeltaHead.size();
    size_t digits = 0;
    while (at + digits < text.size() && is_digit(text[at + digits])) ++digits;
    if (digits == 0 || digits > kMaxCompactIndexDigits || (digits > 1 && text[at] == '0')) return {};
    at += digits;
    if (!word_at(text, at, kCompactDeltaBody)) return {};
    at += kCompactDeltaBody.size();
    if (word_at(text, at, kCompactTextKind)) {
        at += kCompactTextKind.size();
    } else if (word_at(text, at, kCompactThinkingKind)) {
        at += kCompactThinkingKind.size();
    } else if (word_at(text, at, kCompactToolInputKind)) {
        at += kCompactToolInputKind.size();
    } else {
        return {};
    }
    std::optional<CompactString> string = read_compact_string(text, at);
    if (!string || !word_at(text, string->end, kCompactDeltaTail)) return {};
    return CompactDelta{string->decoded_bytes, string->end + kCompactDeltaTail.size()};
}

uint64_t compact_delta_bytes(std::string_view payload) {
    CompactDelta delta = compact_delta_at(payload);
    return delta.end == payload.size() ? delta.text_bytes : kNotCompact;
}

}  // namespace

std::optional<uint64_t> compact_delta_text_bytes(std::string_view payload) {
    uint64_t bytes = compact_delta_bytes(payload);
    if (bytes == kNotCompact) return std::nullopt;
    return bytes;
}

ResponseScanner ResponseScanner::new_for_response(Provider provider, bool count_text) {
    return ResponseScanner(provider, count_text);
}

ResponseScanner ResponseScanner::new_for_body(Provider provider, uint16_t status, ScanMode mode, bool count_text) {
    ResponseScanner scanner(provider, count_text);
    scanner.head_seen_ = true;
    scanner.status_ = status;
    scanner.in_body_ = true;
    scanner.mode_ = mode;
    if (mode == ScanMode::Ignore) scanner.disable();
    return scanner;
}

std::optional<uint16_t> ResponseScanner::status() const {
    if (!head_seen_) return std::nullopt;
    return status_;
}

void ResponseScanner::disable() {
    disabled_ = true;
    release(head_buffer_);
    release(size_line_);
    release(line_buffer_);
    release(json_buffer_);
}

void ResponseScanner::feed(std::string_view bytes) {
    if (disabled_) return;
    if (in_body_) {
        dechunk(bytes);
        return;
    }
    feed_head(bytes);
}

// A head must end within the first kMaxScannedHead bytes, however the bytes
// are split; the buffer never holds more than one byte beyond that.
void ResponseScanner::feed_head(std::string_view bytes) {
    while (true) {
        size_t room = kMaxScannedHead + 1 - head_buffer_.size();
        size_t take = std::min(room, bytes.size());
        head_buffer_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (head_buffer_.size() < kHeadEnd.size()) return;

        size_t found = head_buffer_.find(kHeadEnd, head_searched_);
        size_t head_length = found == std::string::npos ? std::string::npos : found + kHeadEnd.size();
        if (head_length == std::string::npos || head_length > kMaxScannedHead) {
            if (head_buffer_.size() > kMaxScannedHead) {
                disable();
            } else {
                head_searched_ = head_buffer_.size() - (kHeadEnd.size() - 1);
            }
            return;
        }

        ResponseHeadInfo info = parse_response_head(std::string_view(head_buffer_).substr(0, head_length));
        if (!info.status) {
            disable();
            return;
        }
        if (*info.status >= 100 && *info.status <= 199) {
            head_buffer_.erase(0, head_length);
            head_searched_ = 0;
            continue;
        }

        head_seen_ = true;
        status_ = *info.status;
        chunked_ = info.chunked.value_or(false);
        if (info.event_stream) {
            mode_ = ScanMode::EventStream;
        } else if (info.json) {
            mode_ = ScanMode::Json;
        } else {
            mode_ = ScanMode::Ignore;
        }
        in_body_ = true;
        std::string buffered = std::move(head_buffer_);
        release(head_buffer_);
        if (mode_ == ScanMode::Ignore) {
            disable();
            return;
        }
        dechunk(std::string_view(buffered).substr(head_length));
        dechunk(bytes);
        return;
    }
}

void ResponseScanner::dechunk(std::string_view bytes) {
    if (disabled_) return;
    if (!chunked_) {
        process_body(bytes);
        return;
    }
    size_t pos = 0;
    while (pos < bytes.size() && !chunks_ended_) {
        if (skip_ > 0) {
            size_t dropped = std::min<size_t>(skip_, bytes.size() - pos);
            pos += dropped;
            skip_ = static_cast<uint8_t>(skip_ - dropped);
            continue;
        }
        if (expect_size_line_) {
            char c = bytes[pos++];
            if (c == '\r') continue;
            if (c != '\n') {
                if (size_line_.size() < kMaxChunkSizeLine) size_line_.push_back(c);
                continue;
            }
            uint64_t size = size_line_.empty() ? 0 : parse_chunk_size(size_line_);
            size_line_.clear();
            if (size == 0) {
                chunks_ended_ = true;
                release(size_line_);
                break;
            }
            chunk_remaining_ = size;
            expect_size_line_ = false;
            continue;
        }
        if (chunk_remaining_ == 0) {
            expect_size_line_ = true;
            continue;
        }
        size_t take = static_cast<size_t>(std::min<uint64_t>(chunk_remaining_, bytes.size() - pos));
        process_body(bytes.substr(pos, take));
        pos += take;
        chunk_remaining_ -= take;
        if (chunk_remaining_ == 0) {
            skip_ = kChunkDataEndBytes;
            expect_size_line_ = true;
        }
    }
}

void ResponseScanner::process_body(std::string_view bytes) {
    if (!mode_) return;
    switch (*mode_) {
        case ScanMode::Ignore: return;
        case ScanMode::Json: {
            size_t room = kMaxJsonBody - std::min(kMaxJsonBody, json_buffer_.size());
            json_buffer_.append(bytes.substr(0, std::min(room, bytes.size())));
            return;
        }
        case ScanMode::EventStream: feed_event_stream(bytes); return;
    }
}

// Lines whose text (without the LF) is longer than kMaxEventLine are dropped
// whole, whatever the split, so a tail is never taken for a line of its own.
// Without delta-text counting only lines holding a hint word can change the
// result, so complete lines are not walked one by one: the piece is searched
// for hint words and only their lines are handled. The line begun in an
// earlier piece and the unfinished last line take the line-by-line path.
void ResponseScanner::feed_event_stream(std::string_view bytes) {
    if (counting_text()) {
        feed_lines(bytes);
        return;
    }
    if (dropping_line_ || !line_buffer_.empty()) {
        size_t newline = bytes.find('\n');
        size_t first_line = newline == std::string_view::npos ? bytes.size() : newline + 1;
        feed_lines(bytes.substr(0, first_line));
        bytes.remove_prefix(first_line);
    }
    size_t last_newline = bytes.rfind('\n');
    if (last_newline == std::string_view::npos) {
        feed_lines(bytes);
        return;
    }
    std::string_view complete = bytes.substr(0, last_newline + 1);
    size_t line_start = 0;
    for (size_t word = find_hint_word(complete, line_start); word != kNoWord; word = find_hint_word(complete, line_start)) {
        size_t before = complete.rfind('\n', word);
        size_t start = before == std::string_view::npos || before < line_start ? line_start : before + 1;
        size_t end = complete.find('\n', word) + 1;
        feed_lines(complete.substr(start, end - start));
        line_start = end;
    }
    feed_lines(bytes.substr(last_newline + 1));
}

// The lines most of a long answer is made of are taken without searching
// for their end: blank lines, "event: content_block_delta" lines and "data: "
// lines holding a compact delta. Returns the length of the whole line (LF
// included) when `bytes` starts with one, else 0.
size_t ResponseScanner::take_common_line(std::string_view bytes) {
    if (bytes.front() == '\n') return 1;
    if (word_at(bytes, 0, kDeltaEventLine)) return kDeltaEventLine.size();
    if (!word_at(bytes, 0, kDataLineStart)) return 0;
    CompactDelta delta = compact_delta_at(bytes.substr(kDataLineStart.size()));
    if (delta.text_bytes == kNotCompact) return 0;
    size_t end = kDataLineStart.size() + delta.end;
    size_t line = 0;
    if (word_at(bytes, end, "\n")) {
        line = end + 1;
    } else if (word_at(bytes, end, "\r\n")) {
        line = end + 2;
    } else {
        return 0;
    }
    if (line - 1 > kMaxEventLine) return 0;
    add_delta_bytes(delta.text_bytes);
    return line;
}

bool ResponseScanner::counting_text() const { return count_text_ && !usage_.tokens_in && !usage_.tokens_out; }

void ResponseScanner::add_delta_bytes(uint64_t bytes) {
    if (counting_text() && provider_info(provider_).counts_delta_text) text_chars_ += bytes;
}

void ResponseScanner::feed_lines(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!dropping_line_ && line_buffer_.empty()) {
            if (size_t taken = take_common_line(bytes)) {
                bytes.remove_prefix(taken);
                continue;
            }
        }
        size_t newline = bytes.find('\n');
        if (dropping_line_) {
            if (newline == std::string_view::npos) return;
            dropping_line_ = false;
            bytes.remove_prefix(newline + 1);
            continue;
        }
        if (newline == std::string_view::npos) {
            if (line_buffer_.size() + bytes.size() > kMaxEventLine) {
                release(line_buffer_);
                dropping_line_ = true;
            } else {
                line_buffer_.append(bytes);
            }
            return;
        }
        std::string_view piece = bytes.substr(0, newline + 1);
        bytes.remove_prefix(newline + 1);
        if (line_buffer_.size() + newline > kMaxEventLine) {
            release(line_buffer_);
            continue;
        }
        if (line_buffer_.empty()) {
            handle_line(piece);
        } else {
            line_buffer_.append(piece);
            handle_line(line_buffer_);
            line_buffer_.clear();
        }
    }
}

// `line` ends in LF.
void ResponseScanner::handle_line(std::string_view line) {
    if (line.size() == 1) return;  // the blank line
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!word_at(line, 0, kDataField)) return;
    handle_payload(trim_leading_space(line.substr(kDataField.size())));
}

void ResponseScanner::handle_payload(std::string_view payload) {
    // Most events of a long answer are its deltas: read without a parse.
    if (uint64_t chars = compact_delta_bytes(payload); chars != kNotCompact) {
        add_delta_bytes(chars);
        return;
    }
    // One pass tells whether any hint word is there at all.
    bool any_hint = find_hint_word(payload, 0) != kNoWord;
    bool usage_hint = any_hint && contains(payload, kUsageWord);
    bool tool_hint = any_hint && (contains(payload, kToolUseWord) || contains(payload, kFunctionCallWord));
    bool model_hint = any_hint && !model_ && contains(payload, kModelWord);
    bool delta_hint = counting_text() && payload.size() >= kMinDeltaPayload && contains(payload, "content_block_delta");
    if (!usage_hint && !tool_hint && !model_hint && !delta_hint) return;

    // The parser keeps buffers sized for the largest document it has seen;
    // rare large payloads get a parser of their own that is freed right after.
    std::optional<simdjson::dom::parser> large_parser;
    simdjson::dom::parser* parser = &parser_;
    if (payload.size() > kMaxRetainedParserDocument) parser = &large_parser.emplace();
    simdjson::dom::element event;
    if (parser->parse(payload.data(), payload.size()).get(event) != simdjson::SUCCESS) return;

    if (delta_hint) add_delta_text(event);
    if (!model_) model_ = extract_model(provider_, event);
    if (usage_hint) overwrite_present(usage_, extract_usage(provider_, event));
    if (tool_hint) collect_tools(event);
}

void ResponseScanner::add_delta_text(simdjson::dom::element event) {
    if (!provider_info(provider_).counts_delta_text) return;
    if (string_at(event, "type") != "content_block_delta") return;
    simdjson::dom::element delta;
    if (event["delta"].get(delta) != simdjson::SUCCESS) return;
    std::optional<std::string_view> delta_type = string_at(delta, "type");
    for (const DeltaTextKind& kind : kDeltaTextKinds) {
        if (delta_type == kind.type) {
            text_chars_ += string_at(delta, kind.key).value_or("").size();
            return;
        }
    }
}

void ResponseScanner::collect_tools(simdjson::dom::element event) {
    switch (provider_) {
        case Provider::Gemini: {
            std::vector<std::string> names = extract_tool_names(provider_, event);
            std::ranges::move(names, std::back_inserter(tools_));
            return;
        }
        case Provider::Anthropic: {
            if (string_at(event, "type") != "content_block_start") return;
            simdjson::dom::element block;
            if (event["content_block"].get(block) != simdjson::SUCCESS) return;
            if (string_at(block, "type") != "tool_use") return;
            tools_.emplace_back(string_at(block, "name").value_or("unknown"));
            return;
        }
        case Provider::OpenAi: return;
    }
}

UsageResult ResponseScanner::finish() const {
    if (disabled_ || !mode_) return {};
    switch (*mode_) {
        case ScanMode::Ignore: return {};
        case ScanMode::Json: {
            UsageResult result = usage_from_json_body(provider_, json_buffer_);
            result.streamed_text_chars.reset();
            return result;
        }
        case ScanMode::EventStream: {
            UsageResult result;
            result.tokens_in = usage_.tokens_in;
            result.tokens_out = usage_.tokens_out;
            result.cache_read_tokens = usage_.cache_read_tokens;
            result.cache_write_tokens = usage_.cache_write_tokens;
            if (counting_text()) result.streamed_text_chars = text_chars_;
            result.tools = tools_;
            result.tool_calls = tools_.size();
            result.model = model_;
            return result;
        }
    }
    return {};
}

size_t ResponseScanner::bytes_left_to_parse() const {
    return !disabled_ && mode_ == ScanMode::Json ? json_buffer_.size() : 0;
}

Http2ScanState new_http2_scan(std::optional<Provider> scan_provider, bool capture_body) {
    Http2ScanState state;
    state.provider = scan_provider;
    if (capture_body) state.capture.emplace();
    return state;
}

namespace {

constexpr std::string_view kGzipMagic = "\x1f\x8b";
constexpr std::string_view kZstdMagic = "\x28\xb5\x2f\xfd";

// Whether the body's first bytes may still grow into a compression magic, or
// (decoded) into the start of an event-stream field.
bool coding_undecided(std::string_view start) {
    return (start.size() < kGzipMagic.size() && kGzipMagic.starts_with(start)) ||
           (start.size() < kZstdMagic.size() && kZstdMagic.starts_with(start));
}

bool mode_undecided(std::string_view start) {
    if (start.size() >= kHttp2SniffLimit) return false;
    std::string_view field = trim_leading_space(start);
    return field.empty() || (field.size() < kEventField.size() && kEventField.starts_with(field)) ||
           (field.size() < kDataField.size() && kDataField.starts_with(field));
}

// Picks the coding and, from the start of the decoded body, the mode. When
// the start of a compressed body decodes to too little to tell (a frame
// holding only the gzip header, say), the mode is sniffed from the whole
// decoded body at the end instead.
void decide_http2_body(Http2ScanState& state, std::string_view start) {
    state.first_data_seen = true;
    state.coding = encoding_from_magic(start);
    if (state.coding == BodyEncoding::Identity) {
        state.scanner = ResponseScanner::new_for_body(*state.provider, kHttp2Status, sniff_mode(start), true);
        return;
    }
    std::optional<std::string> decoded = decompress_body(state.coding, start, kHttp2SniffLimit);
    if (decoded && !mode_undecided(*decoded)) {
        state.scanner = ResponseScanner::new_for_body(*state.provider, kHttp2Status, sniff_mode(*decoded), true);
    }
    state.compressed_body.emplace();
}

void take_http2_data(Http2ScanState& state, std::string_view payload) {
    if (state.compressed_body) {
        if (state.compressed_body->size() < kMaxHttp2CompressedBody) state.compressed_body->append(payload);
        return;
    }
    state.scanner->feed(payload);
    state.body_bytes += payload.size();
    if (state.capture && state.capture->size() < kMaxHttp2Capture) state.capture->append(payload);
}

// Decides with the bytes held so far and passes them on.
void decide_with_held_start(Http2ScanState& state) {
    std::string start = std::exchange(state.start, {});
    decide_http2_body(state, start);
    take_http2_data(state, start);
}

}  // namespace

// Empty payloads say nothing and are passed over. The first bytes are held
// while they cannot tell the coding or the mode; each decision reads only
// the body's first bytes, so any split of the body gives the same result.
void scan_http2_data(Http2ScanState& state, std::string_view payload) {
    if (!state.provider) return;
    if (!state.first_data_seen) {
        if (payload.empty()) return;
        if (state.start.empty() && !coding_undecided(payload) &&
            (encoding_from_magic(payload) != BodyEncoding::Identity || !mode_undecided(payload))) {
            decide_http2_body(state, payload);
        } else {
            state.start.append(payload);
            bool undecided = coding_undecided(state.start) ||
                             (encoding_from_magic(state.start) == BodyEncoding::Identity && mode_undecided(state.start));
            if (!undecided) decide_with_held_start(state);
            return;
        }
    }
    take_http2_data(state, payload);
}

UsageResult finish_http2_scan(Http2ScanState& state) {
    if (!state.provider) return {};
    if (!state.start.empty()) decide_with_held_start(state);
    if (state.compressed_body) {
        std::optional<std::string> decoded = decompress_body(state.coding, *state.compressed_body, kMaxHttp2DecodedBody);
        state.compressed_body.reset();
        if (decoded) {
            if (!state.scanner) {
                state.scanner = ResponseScanner::new_for_body(*state.provider, kHttp2Status,
                                                              sniff_mode(std::string_view(*decoded).substr(0, kHttp2SniffLimit)), true);
            }
            state.body_bytes += decoded->size();
            state.scanner->feed(*decoded);
            if (state.capture) state.capture->append(std::string_view(*decoded).substr(0, kMaxHttp2Capture));
        }
    }
    if (!state.scanner) return {};
    return state.scanner->finish();
}

size_t http2_scan_bytes_left(const Http2ScanState& state) {
    if (!state.provider) return 0;
    if (state.compressed_body) return SIZE_MAX;
    return state.start.size() + (state.scanner ? state.scanner->bytes_left_to_parse() : 0);
}

}  // namespace quib
