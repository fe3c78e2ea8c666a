#pragma once
// The scanner's prefilter: hint words whose absence means an event-stream
// line carries nothing the scanner reads (usage, tool calls, the model), so
// whole runs of lines can be passed over by looking for the words alone.
#include <cstddef>
#include <cstring>
#include <string_view>

namespace quib::scan {

// Inlined so that a constant word is compared without a call.
[[gnu::always_inline]] inline bool word_at(std::string_view text, size_t start, std::string_view word) {
    return start <= text.size() && word.size() <= text.size() - start &&
           std::memcmp(text.data() + start, word.data(), word.size()) == 0;
}

constexpr size_t kNoWord = std::string_view::npos;

// Start of the first hint word (kScannerHintWords) in `text` whose anchor
// lies at or after `from`, or kNoWord.
size_t find_hint_word(std::string_view text, size_t from);

}  // namespace quib::scan
