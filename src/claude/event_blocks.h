#pragma once
// Event blocks of a long-lived event stream, from its decoded text in pieces
// of any size. A block ends at a blank line; lines end in LF or CR LF. Of a
// block only the first "event: " line and the first "data: " line are kept.
// Pure.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quib {

// Text of one unfinished block (its lines so far and the unfinished line);
// beyond this the block is dropped up to its end.
inline constexpr size_t kMaxWatchPendingText = 1048576;

struct EventBlock {
    std::optional<std::string> event;  // after "event: "
    std::optional<std::string> data;   // after "data: "
};

class EventBlockReader {
public:
    // Consumes the next text; appends the blocks it completes that have a
    // data line.
    void feed(std::string_view text, std::vector<EventBlock>& blocks);

private:
    void end_line(std::string_view line, std::vector<EventBlock>& blocks);
    void drop_block();

    std::string line_;  // the unfinished line (a 2-byte prefix of it while dropping)
    EventBlock block_;
    size_t block_bytes_ = 0;
    bool dropping_ = false;
};

}  // namespace quib
