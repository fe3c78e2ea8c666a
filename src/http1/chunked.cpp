#include "http1/chunked.h"

#include <algorithm>

namespace quib {

ChunkedStep chunked_feed(ChunkedBody& body, std::string_view input, std::string* data, size_t data_limit) {
    ChunkTracker& tracker = body.tracker;
    ChunkedStep step;
    while (step.consumed < input.size() && !chunked_body_ended(tracker)) {
        std::string_view rest = input.substr(step.consumed);
        // Chunk data goes through whole; framing one byte at a time, so the
        // tracker stops exactly where the data starts.
        std::string_view piece = tracker.phase == ChunkPhase::Data
                                     ? rest.substr(0, static_cast<size_t>(std::min<uint64_t>(tracker.remaining, rest.size())))
                                     : rest.substr(0, 1);
        if (tracker.phase == ChunkPhase::Data && data != nullptr && data->size() < data_limit) {
            data->append(piece.substr(0, std::min(piece.size(), data_limit - data->size())));
        }
        step.consumed += track_chunks(tracker, piece);
    }
    step.done = chunked_body_ended(tracker);
    return step;
}

}  // namespace quib
