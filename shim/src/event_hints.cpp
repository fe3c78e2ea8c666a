// Hint-word search: each word is found through a two-byte anchor inside it,
// sixteen (SSE2) or thirty-two (AVX2) positions tested at a time.
#include "event_hints.h"

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "quib/provider.h"

namespace quib::scan {
namespace {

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


// Start of the hint word anchored at `i` (i + 1 < text.size()), or npos.
// Plain offsets rather than optionals: these run for every anchor found, and
// an optional would come back through memory.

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

}  // namespace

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

}  // namespace quib::scan
