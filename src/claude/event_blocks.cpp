/*
 * Splits streamed text into event blocks. The unfinished line is held in line_ and the open block
 * in block_ between feed calls. Each line that ends in LF goes to end_line, and a blank line
 * closes the block. A block whose text would pass kMaxWatchPendingText is dropped, and until its
 * blank line only a two-byte prefix of each line is kept.
 */
#include "claude/event_blocks.h"

namespace quib {
namespace {

constexpr std::string_view kEventField = "event: ";
constexpr std::string_view kDataField = "data: ";
// While dropping, enough of a line is kept to tell a blank line ("" or "\r").
constexpr size_t kDroppedLinePrefix = 2;

}  // namespace

void EventBlockReader::feed(std::string_view text, std::vector<EventBlock>& blocks) {
    while (!text.empty()) {
        size_t newline = text.find('\n');
        std::string_view piece = text.substr(0, newline);
        if (dropping_) {
            line_.append(piece.substr(0, kDroppedLinePrefix));
            if (line_.size() > kDroppedLinePrefix) line_.resize(kDroppedLinePrefix);
        } else if (block_bytes_ + line_.size() + piece.size() > kMaxWatchPendingText) {
            // The first two bytes of the line carry over, so the blank-or-not test on this line
            // still works after the block is dropped.
            std::string prefix = line_.substr(0, kDroppedLinePrefix);
            prefix.append(piece.substr(0, kDroppedLinePrefix - prefix.size()));
            drop_block();
            line_ = std::move(prefix);
        } else {
            line_.append(piece);
        }
        if (newline == std::string_view::npos) return;
        std::string line = std::move(line_);
        // A moved-from string has unspecified contents, so it is cleared before the next line
        // builds in it.
        line_.clear();
        end_line(line, blocks);
        text.remove_prefix(newline + 1);
    }
}

void EventBlockReader::end_line(std::string_view line, std::vector<EventBlock>& blocks) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
        if (!dropping_ && block_.data) blocks.push_back(std::move(block_));
        block_ = {};
        block_bytes_ = 0;
        dropping_ = false;
        return;
    }
    if (dropping_) return;
    // Counts the line without its CR, plus one for its LF, so the limit check in feed sees the
    // block's text so far.
    block_bytes_ += line.size() + 1;
    if (!block_.event && line.starts_with(kEventField)) block_.event = std::string(line.substr(kEventField.size()));
    if (!block_.data && line.starts_with(kDataField)) block_.data = std::string(line.substr(kDataField.size()));
}

void EventBlockReader::drop_block() {
    dropping_ = true;
    block_ = {};
    block_bytes_ = 0;
    line_.clear();
}

}  // namespace quib
