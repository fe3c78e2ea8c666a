#pragma once
// The one way capture and the rate tick put points into the metric buffer:
// each point is built and appended as it is generated, so a long run of
// points never exists in memory twice. Once the buffer refuses a point the
// writer is full: later points are counted into the sinks' dropped counter
// without being built.
#include <cstdint>
#include <string_view>

#include "quib/sinks.h"

namespace quib {

struct PointWriter {
    SinkState& sinks;
    // Points generated so far, kept or dropped.
    uint64_t points = 0;
    bool full = false;

    void add(std::string_view title, std::string_view variant, double value, int64_t iteration,
             uint64_t timestamp_ms) {
        ++points;
        if (full) {
            ++sinks.dropped;
            return;
        }
        std::string point = make_scalar(sinks.task, title, variant, value, iteration, timestamp_ms);
        full = !buffer_item(sinks, sinks.metrics, std::move(point));
    }

    // Counts `count` points that are not generated because the writer is full.
    void skip(uint64_t count) {
        points += count;
        sinks.dropped += count;
    }
};

}  // namespace quib
