#pragma once
// Base64 as RFC 4648 defines it. Decoding is strict: the standard alphabet,
// the padding the length requires, nothing else (no line breaks, no spaces).
#include <string>
#include <string_view>

#include "quib/result.h"

namespace quib {

std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::string_view bytes);

// Decoded bytes, or an error text naming the first problem.
Result<std::string> base64_decode_strict(std::string_view text);
// URL-safe alphabet; padding optional (JWT segments come without it).
Result<std::string> base64url_decode(std::string_view text);

}  // namespace quib
