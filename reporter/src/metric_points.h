#pragma once
// The one way capture and the rate tick put points into the metric buffer:
// each point is built and appended as it is generated, so a long run of
// points never exists in memory twice. Once the buffer refuses a point the
// writer is full: later points are counted into the sinks' dropped counter
// without being built.
#include <cstdint>
#include <string>
#include <string_view>

#include "quib/sinks.h"

namespace quib {

// `text` as a compact JSON string (quoted, escaped, invalid UTF-8 replaced).
std::string json_string_text(std::string_view text);

// A ScalarEvent from the JSON string texts of the task, title and variant.
std::string scalar_text(std::string_view task_json, std::string_view title_json, std::string_view variant_json,
                        double value, int64_t iteration, uint64_t timestamp_ms);

class PointWriter {
public:
    explicit PointWriter(SinkState& sinks) : sinks_(sinks), task_json_(json_string_text(sinks.task)) {}

    void add(std::string_view title, std::string_view variant, double value, int64_t iteration,
             uint64_t timestamp_ms) {
        ++points_;
        if (full_) {
            ++sinks_.dropped;
            return;
        }
        std::string point =
            scalar_text(task_json_, title_.json_of(title), variant_.json_of(variant), value, iteration, timestamp_ms);
        full_ = !buffer_item(sinks_, sinks_.metrics, std::move(point));
    }

    // Counts `count` points that are not generated because the writer is full.
    void skip(uint64_t count) {
        points_ += count;
        sinks_.dropped += count;
    }

    // Points generated so far, kept or dropped.
    uint64_t points() const { return points_; }
    bool full() const { return full_; }

private:
    // Runs of points share titles and labels: the last one's JSON text is kept.
    struct LastText {
        std::string text;
        std::string json;
        bool set = false;
        const std::string& json_of(std::string_view value) {
            if (!set || value != text) {
                text = value;
                json = json_string_text(value);
                set = true;
            }
            return json;
        }
    };

    SinkState& sinks_;
    std::string task_json_;
    LastText title_;
    LastText variant_;
    uint64_t points_ = 0;
    bool full_ = false;
};

}  // namespace quib
