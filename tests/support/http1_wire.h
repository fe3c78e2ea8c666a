#pragma once
// HTTP/1.1 bytes for parser tests.
#include <cstddef>
#include <string>
#include <string_view>

namespace quib::test {

// `body` in chunked coding, `chunk_size` data bytes per chunk, then the last chunk.
std::string chunked(std::string_view body, size_t chunk_size);

}  // namespace quib::test
