#include "quib/utf8_stream.h"

#include "quib/env.h"

namespace quib {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length a lead byte announces; 0 for bytes that cannot start a sequence.
size_t announced_length(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

// Bytes at the end of `text` that start a sequence still waiting for its
// continuation bytes.
size_t unfinished_tail(std::string_view text) {
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        unsigned char c = static_cast<unsigned char>(text[text.size() - back]);
        if (is_continuation(c)) continue;
        size_t length = announced_length(c);
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

std::string Utf8Stream::decode(std::string_view bytes) {
    std::string joined = std::move(carry_);
    joined.append(bytes);
    size_t tail = unfinished_tail(joined);
    carry_ = joined.substr(joined.size() - tail);
    joined.resize(joined.size() - tail);
    return utf8_lossy(joined);
}

}  // namespace quib
