// Compact delta events measured in place, with the validation a JSON parse
// would do: a string that a parser would reject makes the event take the
// parsing path instead.
#include "compact_delta.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <simdjson.h>

#include "event_hints.h"
#include "quib/response_scanner.h"

namespace quib::scan {
namespace {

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


}  // namespace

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


}  // namespace quib::scan

namespace quib {

std::optional<uint64_t> compact_delta_text_bytes(std::string_view payload) {
    uint64_t bytes = scan::compact_delta_bytes(payload);
    if (bytes == scan::kNotCompact) return std::nullopt;
    return bytes;
}

}  // namespace quib
