#pragma once
// TEMPORARY STUB — delete at merge together with shim/src/decompress_stub.cpp
// and point its one user (src/exchange/meter.cpp) at "quib/decompress.h".
// Same names as the real body-decompression interface.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quib {

enum class BodyEncoding { Identity, Gzip, Zstd };

BodyEncoding encoding_from_magic(std::string_view body);

// Decoded bytes (at least `limit` when stopped early), or nothing when
// nothing could be decoded.
std::optional<std::string> decompress_body(std::string_view body, BodyEncoding encoding, size_t limit);

}  // namespace quib
