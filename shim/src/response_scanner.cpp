// Response scanner. Phases: head (collect until the blank line, skip 1xx
// heads) → body. In the body, chunked coding is undone by a small machine
// (size line → data → skip the 2 line-break bytes → size line ... until a
// zero or empty size line), and the data goes to the mode: event-stream text
// is cut into lines, JSON is collected. Event payloads are parsed only when a
// cheap substring test says they can carry something we read. Content-block
// deltas in the compact form the API writes (most events of a long answer)
// are never parsed: their text is measured in place, with the validation a
// parse would do, and lines made of them are taken without a search for
// their end.
#include "quib/response_scanner.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "compact_delta.h"
#include "event_hints.h"
#include "quib/chunk_size.h"
#include "quib/http_head.h"
#include "quib/json_read.h"
#include "quib/stream_text.h"

namespace quib {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kDataField = "data:";
// Bytes after each chunk's data (its CR LF, not examined).
constexpr uint8_t kChunkDataEndBytes = 2;
// Largest event payload parsed with the scanner's long-lived parser.
constexpr size_t kMaxRetainedParserDocument = 65536;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_leading_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    return text;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

void release(std::string& buffer) { std::string().swap(buffer); }

using scan::CompactDelta;
using scan::compact_delta_at;
using scan::compact_delta_bytes;
using scan::find_hint_word;
using scan::kDataLineStart;
using scan::kDeltaEventLine;
using scan::kNoWord;
using scan::kNotCompact;
using scan::word_at;

constexpr std::string_view kUsageWord = kScannerHintWords[0];
constexpr std::string_view kToolUseWord = kScannerHintWords[1];
constexpr std::string_view kFunctionCallWord = kScannerHintWords[2];
constexpr std::string_view kModelWord = kScannerHintWords[3];

void overwrite_present(UsageCounts& stored, const UsageCounts& seen) {
    if (seen.tokens_in) stored.tokens_in = seen.tokens_in;
    if (seen.tokens_out) stored.tokens_out = seen.tokens_out;
    if (seen.cache_read_tokens) stored.cache_read_tokens = seen.cache_read_tokens;
    if (seen.cache_write_tokens) stored.cache_write_tokens = seen.cache_write_tokens;
}

std::optional<std::string_view> string_at(simdjson::dom::element object, std::string_view key) {
    std::string_view value;
    if (object[key].get(value) != simdjson::SUCCESS) return std::nullopt;
    return value;
}

}  // namespace

ResponseScanner ResponseScanner::new_for_response(Provider provider, bool count_text) {
    return ResponseScanner(provider, count_text);
}

ResponseScanner ResponseScanner::new_for_body(Provider provider, uint16_t status, ScanMode mode, bool count_text) {
    ResponseScanner scanner(provider, count_text);
    scanner.head_seen_ = true;
    scanner.status_ = status;
    scanner.in_body_ = true;
    scanner.mode_ = mode;
    if (mode == ScanMode::Ignore) scanner.disable();
    return scanner;
}

std::optional<uint16_t> ResponseScanner::status() const {
    if (!head_seen_) return std::nullopt;
    return status_;
}

void ResponseScanner::disable() {
    disabled_ = true;
    release(head_buffer_);
    release(size_line_);
    release(line_buffer_);
    release(json_buffer_);
}

void ResponseScanner::feed(std::string_view bytes) {
    if (disabled_) return;
    if (in_body_) {
        dechunk(bytes);
        return;
    }
    feed_head(bytes);
}

// A head must end within the first kMaxScannedHead bytes, however the bytes
// are split; the buffer never holds more than one byte beyond that.
void ResponseScanner::feed_head(std::string_view bytes) {
    while (true) {
        size_t room = kMaxScannedHead + 1 - head_buffer_.size();
        size_t take = std::min(room, bytes.size());
        head_buffer_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (head_buffer_.size() < kHeadEnd.size()) return;

        size_t found = head_buffer_.find(kHeadEnd, head_searched_);
        size_t head_length = found == std::string::npos ? std::string::npos : found + kHeadEnd.size();
        if (head_length == std::string::npos || head_length > kMaxScannedHead) {
            if (head_buffer_.size() > kMaxScannedHead) {
                disable();
            } else {
                head_searched_ = head_buffer_.size() - (kHeadEnd.size() - 1);
            }
            return;
        }

        ResponseHeadInfo info = parse_response_head(std::string_view(head_buffer_).substr(0, head_length));
        if (!info.status) {
            disable();
            return;
        }
        if (*info.status >= 100 && *info.status <= 199) {
            head_buffer_.erase(0, head_length);
            head_searched_ = 0;
            continue;
        }

        head_seen_ = true;
        status_ = *info.status;
        chunked_ = info.chunked.value_or(false);
        if (info.event_stream) {
            mode_ = ScanMode::EventStream;
        } else if (info.json) {
            mode_ = ScanMode::Json;
        } else {
            mode_ = ScanMode::Ignore;
        }
        in_body_ = true;
        std::string buffered = std::move(head_buffer_);
        release(head_buffer_);
        if (mode_ == ScanMode::Ignore) {
            disable();
            return;
        }
        dechunk(std::string_view(buffered).substr(head_length));
        dechunk(bytes);
        return;
    }
}

void ResponseScanner::dechunk(std::string_view bytes) {
    if (disabled_) return;
    if (!chunked_) {
        process_body(bytes);
        return;
    }
    size_t pos = 0;
    while (pos < bytes.size() && !chunks_ended_) {
        if (skip_ > 0) {
            size_t dropped = std::min<size_t>(skip_, bytes.size() - pos);
            pos += dropped;
            skip_ = static_cast<uint8_t>(skip_ - dropped);
            continue;
        }
        if (expect_size_line_) {
            char c = bytes[pos++];
            if (c == '\r') continue;
            if (c != '\n') {
                if (size_line_.size() < kMaxChunkSizeLine) size_line_.push_back(c);
                continue;
            }
            uint64_t size = size_line_.empty() ? 0 : parse_chunk_size(size_line_);
            size_line_.clear();
            if (size == 0) {
                chunks_ended_ = true;
                release(size_line_);
                break;
            }
            chunk_remaining_ = size;
            expect_size_line_ = false;
            continue;
        }
        if (chunk_remaining_ == 0) {
            expect_size_line_ = true;
            continue;
        }
        size_t take = static_cast<size_t>(std::min<uint64_t>(chunk_remaining_, bytes.size() - pos));
        process_body(bytes.substr(pos, take));
        pos += take;
        chunk_remaining_ -= take;
        if (chunk_remaining_ == 0) {
            skip_ = kChunkDataEndBytes;
            expect_size_line_ = true;
        }
    }
}

void ResponseScanner::process_body(std::string_view bytes) {
    if (!mode_) return;
    switch (*mode_) {
        case ScanMode::Ignore: return;
        case ScanMode::Json: {
            size_t room = kMaxJsonBody - std::min(kMaxJsonBody, json_buffer_.size());
            json_buffer_.append(bytes.substr(0, std::min(room, bytes.size())));
            return;
        }
        case ScanMode::EventStream: feed_event_stream(bytes); return;
    }
}

// Lines whose text (without the LF) is longer than kMaxEventLine are dropped
// whole, whatever the split, so a tail is never taken for a line of its own.
// Without delta-text counting only lines holding a hint word can change the
// result, so complete lines are not walked one by one: the piece is searched
// for hint words and only their lines are handled. The line begun in an
// earlier piece and the unfinished last line take the line-by-line path.
void ResponseScanner::feed_event_stream(std::string_view bytes) {
    if (counting_text()) {
        feed_lines(bytes);
        return;
    }
    if (dropping_line_ || !line_buffer_.empty()) {
        size_t newline = bytes.find('\n');
        size_t first_line = newline == std::string_view::npos ? bytes.size() : newline + 1;
        feed_lines(bytes.substr(0, first_line));
        bytes.remove_prefix(first_line);
    }
    size_t last_newline = bytes.rfind('\n');
    if (last_newline == std::string_view::npos) {
        feed_lines(bytes);
        return;
    }
    std::string_view complete = bytes.substr(0, last_newline + 1);
    size_t line_start = 0;
    for (size_t word = find_hint_word(complete, line_start); word != kNoWord; word = find_hint_word(complete, line_start)) {
        size_t before = complete.rfind('\n', word);
        size_t start = before == std::string_view::npos || before < line_start ? line_start : before + 1;
        size_t end = complete.find('\n', word) + 1;
        feed_lines(complete.substr(start, end - start));
        line_start = end;
    }
    feed_lines(bytes.substr(last_newline + 1));
}

// The lines most of a long answer is made of are taken without searching
// for their end: blank lines, "event: content_block_delta" lines and "data: "
// lines holding a compact delta. Returns the length of the whole line (LF
// included) when `bytes` starts with one, else 0.
size_t ResponseScanner::take_common_line(std::string_view bytes) {
    if (bytes.front() == '\n') return 1;
    if (word_at(bytes, 0, kDeltaEventLine)) return kDeltaEventLine.size();
    if (!word_at(bytes, 0, kDataLineStart)) return 0;
    CompactDelta delta = compact_delta_at(bytes.substr(kDataLineStart.size()));
    if (delta.text_bytes == kNotCompact) return 0;
    size_t end = kDataLineStart.size() + delta.end;
    size_t line = 0;
    if (word_at(bytes, end, "\n")) {
        line = end + 1;
    } else if (word_at(bytes, end, "\r\n")) {
        line = end + 2;
    } else {
        return 0;
    }
    if (line - 1 > kMaxEventLine) return 0;
    add_compact_delta_bytes(delta.text_bytes);
    return line;
}

bool ResponseScanner::counting_text() const { return count_text_ && !usage_.tokens_in && !usage_.tokens_out; }

// Compact deltas are Anthropic's form; under another provider they carry
// no text, as a parse of them would find.
void ResponseScanner::add_compact_delta_bytes(uint64_t bytes) {
    if (provider_ == Provider::Anthropic) add_text_bytes(bytes);
}

void ResponseScanner::add_text_bytes(uint64_t bytes) {
    if (!counting_text()) return;
    text_chars_ = bytes > std::numeric_limits<uint64_t>::max() - text_chars_ ? std::numeric_limits<uint64_t>::max()
                                                                             : text_chars_ + bytes;
}

void ResponseScanner::feed_lines(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!dropping_line_ && line_buffer_.empty()) {
            if (size_t taken = take_common_line(bytes)) {
                bytes.remove_prefix(taken);
                continue;
            }
        }
        size_t newline = bytes.find('\n');
        if (dropping_line_) {
            if (newline == std::string_view::npos) return;
            dropping_line_ = false;
            bytes.remove_prefix(newline + 1);
            continue;
        }
        if (newline == std::string_view::npos) {
            if (line_buffer_.size() + bytes.size() > kMaxEventLine) {
                release(line_buffer_);
                dropping_line_ = true;
            } else {
                line_buffer_.append(bytes);
            }
            return;
        }
        std::string_view piece = bytes.substr(0, newline + 1);
        bytes.remove_prefix(newline + 1);
        if (line_buffer_.size() + newline > kMaxEventLine) {
            release(line_buffer_);
            continue;
        }
        if (line_buffer_.empty()) {
            handle_line(piece);
        } else {
            line_buffer_.append(piece);
            handle_line(line_buffer_);
            line_buffer_.clear();
        }
    }
}

// `line` ends in LF.
void ResponseScanner::handle_line(std::string_view line) {
    if (line.size() == 1) return;  // the blank line
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!word_at(line, 0, kDataField)) return;
    handle_payload(trim_leading_space(line.substr(kDataField.size())));
}

void ResponseScanner::handle_payload(std::string_view payload) {
    // Most events of a long answer are its deltas: read without a parse.
    if (uint64_t chars = compact_delta_bytes(payload); chars != kNotCompact) {
        add_compact_delta_bytes(chars);
        return;
    }
    // One pass tells whether any hint word is there at all.
    bool any_hint = find_hint_word(payload, 0) != kNoWord;
    bool usage_hint = any_hint && contains(payload, kUsageWord);
    bool tool_hint = any_hint && (contains(payload, kToolUseWord) || contains(payload, kFunctionCallWord));
    bool model_hint = any_hint && !model_ && contains(payload, kModelWord);
    bool text_hint = counting_text() && may_carry_text(provider_, payload);
    if (!usage_hint && !tool_hint && !model_hint && !text_hint) return;

    // The parser keeps buffers sized for the largest document it has seen;
    // rare large payloads get a parser of their own that is freed right after.
    std::optional<simdjson::dom::parser> large_parser;
    simdjson::dom::parser* parser = &parser_;
    if (payload.size() > kMaxRetainedParserDocument) parser = &large_parser.emplace();
    std::optional<simdjson::dom::element> parsed = parse_json(*parser, payload);
    if (!parsed) return;
    simdjson::dom::element event = *parsed;

    if (text_hint) add_text_bytes(event_text_bytes(provider_, event));
    if (!model_) model_ = extract_model(provider_, event);
    if (usage_hint) overwrite_present(usage_, extract_usage(provider_, event));
    if (tool_hint) collect_tools(event);
}

void ResponseScanner::collect_tools(simdjson::dom::element event) {
    switch (provider_) {
        case Provider::Gemini: {
            std::vector<std::string> names = extract_tool_names(provider_, event);
            std::ranges::move(names, std::back_inserter(tools_));
            return;
        }
        case Provider::Anthropic: {
            if (string_at(event, "type") != "content_block_start") return;
            simdjson::dom::element block;
            if (event["content_block"].get(block) != simdjson::SUCCESS) return;
            if (string_at(block, "type") != "tool_use") return;
            tools_.emplace_back(string_at(block, "name").value_or("unknown"));
            return;
        }
        case Provider::OpenAi: return;
    }
}

UsageResult ResponseScanner::finish() const {
    if (disabled_ || !mode_) return {};
    switch (*mode_) {
        case ScanMode::Ignore: return {};
        case ScanMode::Json: {
            UsageResult result = usage_from_json_body(provider_, json_buffer_);
            result.streamed_text_chars.reset();
            return result;
        }
        case ScanMode::EventStream: {
            UsageResult result;
            result.tokens_in = usage_.tokens_in;
            result.tokens_out = usage_.tokens_out;
            result.cache_read_tokens = usage_.cache_read_tokens;
            result.cache_write_tokens = usage_.cache_write_tokens;
            if (counting_text()) result.streamed_text_chars = text_chars_;
            result.tools = tools_;
            result.tool_calls = tools_.size();
            result.model = model_;
            return result;
        }
    }
    return {};
}

size_t ResponseScanner::bytes_left_to_parse() const {
    return !disabled_ && mode_ == ScanMode::Json ? json_buffer_.size() : 0;
}

}  // namespace quib
