#pragma once
// Following a chunked body through the relay's byte stream: where it ends,
// and (for request capture) which bytes are chunk data. A thin layer over the
// metering library's constant-memory chunk tracker.
#include <cstdint>
#include <string>
#include <string_view>

#include "quib/chunk_tracker.h"

namespace quib {

struct ChunkedBody {
    ChunkTracker tracker;
};

struct ChunkedStep {
    // Bytes at the front of the input that belong to the body (framing and
    // data); the rest follows the body.
    size_t consumed = 0;
    bool done = false;
};

// Advances `body` over `input`. Chunk data bytes are appended to `data` (when
// not null) while it holds fewer than `data_limit` bytes.
ChunkedStep chunked_feed(ChunkedBody& body, std::string_view input, std::string* data = nullptr,
                         size_t data_limit = 0);

}  // namespace quib
