#include "http1/chunked.h"

#include <algorithm>
#include <limits>

namespace quib {
namespace {

constexpr uint64_t kDataEndBytes = 2;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_line(const std::string& line) { return line.size() >= 2 && line.ends_with("\r\n"); }

}  // namespace

uint64_t parse_chunk_size(std::string_view line) {
    uint64_t size = 0;
    for (char c : line) {
        int v = hex_value(c);
        if (v < 0) break;
        if (size > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(v)) / 16) {
            size = std::numeric_limits<uint64_t>::max();
        } else {
            size = size * 16 + static_cast<uint64_t>(v);
        }
    }
    return size;
}

ChunkedStep chunked_feed(ChunkedBody& body, std::string_view input, std::string* data, size_t data_limit) {
    size_t i = 0;
    while (i < input.size() && body.phase != ChunkPhase::Done) {
        switch (body.phase) {
            case ChunkPhase::SizeLine: {
                body.line.push_back(input[i++]);
                if (ends_line(body.line) || body.line.size() >= kMaxChunkSizeLine) {
                    uint64_t size = parse_chunk_size(body.line);
                    body.line.clear();
                    body.remaining = size;
                    body.phase = size == 0 ? ChunkPhase::Trailer : ChunkPhase::Data;
                }
                break;
            }
            case ChunkPhase::Data: {
                size_t take = static_cast<size_t>(std::min<uint64_t>(body.remaining, input.size() - i));
                if (data != nullptr && data->size() < data_limit) {
                    data->append(input.substr(i, std::min(take, data_limit - data->size())));
                }
                i += take;
                body.remaining -= take;
                if (body.remaining == 0) {
                    body.phase = ChunkPhase::DataEnd;
                    body.remaining = kDataEndBytes;
                }
                break;
            }
            case ChunkPhase::DataEnd: {
                size_t take = static_cast<size_t>(std::min<uint64_t>(body.remaining, input.size() - i));
                i += take;
                body.remaining -= take;
                if (body.remaining == 0) body.phase = ChunkPhase::SizeLine;
                break;
            }
            case ChunkPhase::Trailer: {
                body.line.push_back(input[i++]);
                if (ends_line(body.line)) {
                    bool empty = body.line.size() == 2;
                    body.line.clear();
                    if (empty) body.phase = ChunkPhase::Done;
                } else if (body.line.size() >= kMaxTrailerLine) {
                    body.line.clear();
                    body.phase = ChunkPhase::Done;
                }
                break;
            }
            case ChunkPhase::Done:
                break;
        }
    }
    return ChunkedStep{i, body.phase == ChunkPhase::Done};
}

}  // namespace quib
