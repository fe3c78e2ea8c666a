#pragma once
// Text from bytes that arrive in pieces: a UTF-8 sequence split between two
// pieces is held back and decoded whole with the next piece, so it becomes
// one character, not two replacement characters. Invalid sequences become
// U+FFFD as in utf8_lossy.
#include <string>
#include <string_view>

namespace quib {

class Utf8Stream {
public:
    // The text of `bytes`, less an unfinished sequence at their end (kept
    // for the next call).
    std::string decode(std::string_view bytes);

private:
    std::string carry_;  // at most 3 bytes
};

}  // namespace quib
