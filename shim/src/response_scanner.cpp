// Response scanner. Phases: head (collect until the blank line, skip 1xx
// heads) → body. In the body, chunked coding is undone by a small machine
// (size line → data → skip the 2 line-break bytes → size line ... until a
// zero or empty size line), and the data goes to the mode: event-stream text
// is cut into lines, JSON is collected. Event payloads are parsed only when a
// cheap substring test says they can carry something we read.
#include "quib/response_scanner.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "quib/chunk_size.h"
#include "quib/http_head.h"

namespace quib {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kDataField = "data:";
// Bytes after each chunk's data (its CR LF, not examined).
constexpr uint8_t kChunkDataEndBytes = 2;
// Shortest payload that can hold "content_block_delta".
constexpr size_t kMinDeltaPayload = 19;
constexpr uint16_t kHttp2Status = 200;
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

// Hint words that make an event payload worth parsing when delta text is not
// counted. A line without any of them is left alone whatever else it holds,
// so whole runs of lines can be skipped by looking for the words alone. Each
// word is found through a two-byte anchor inside it: "us" for "usage" and
// "tool_use", "nC" for "functionCall", a quote and "m" for "\"model\"".
constexpr std::string_view kUsageWord = kScannerHintWords[0];
constexpr std::string_view kToolUseWord = kScannerHintWords[1];
constexpr std::string_view kFunctionCallWord = kScannerHintWords[2];
constexpr std::string_view kModelWord = kScannerHintWords[3];

// A provider whose stream events carry their usage or tool calls under a key
// without any hint word would have every such line skipped and meter zero.
consteval bool every_stream_key_holds_a_hint_word() {
    for (const ProviderInfo& info : kProviders) {
        for (std::string_view key : info.stream_keys) {
            bool held = false;
            for (std::string_view word : kScannerHintWords) held = held || key.find(word) != std::string_view::npos;
            if (!held) return false;
        }
    }
    return true;
}
static_assert(every_stream_key_holds_a_hint_word(), "a provider's stream keys hold no scanner hint word");
constexpr size_t kToolUseAnchor = 5;      // "us" in "tool_use"
constexpr size_t kFunctionCallAnchor = 7;  // "nC" in "functionCall"
constexpr size_t kAnchorBlock = 16;

bool word_at(std::string_view text, size_t start, std::string_view word) {
    return start + word.size() <= text.size() && text.substr(start, word.size()) == word;
}

// Start of the hint word anchored at `i` (i + 1 < text.size()), if any.
std::optional<size_t> hint_word_at_anchor(std::string_view text, size_t i) {
    char first = text[i];
    char second = text[i + 1];
    if (first == 'u' && second == 's') {
        if (word_at(text, i, kUsageWord)) return i;
        if (i >= kToolUseAnchor && word_at(text, i - kToolUseAnchor, kToolUseWord)) return i - kToolUseAnchor;
    } else if (first == 'n' && second == 'C') {
        if (i >= kFunctionCallAnchor && word_at(text, i - kFunctionCallAnchor, kFunctionCallWord)) {
            return i - kFunctionCallAnchor;
        }
    } else if (first == '"' && second == 'm') {
        if (word_at(text, i, kModelWord)) return i;
    }
    return std::nullopt;
}

// Start of the first hint word in `text` whose anchor lies at or after
// `from`. Sixteen positions are tested at a time for any of the anchors.
std::optional<size_t> find_hint_word(std::string_view text, size_t from) {
    using Block = unsigned char __attribute__((vector_size(kAnchorBlock)));
    auto splat = [](char c) { return Block{} + static_cast<unsigned char>(c); };
    const Block u = splat('u'), s = splat('s'), n = splat('n'), c = splat('C'), quote = splat('"'), m = splat('m');
    size_t i = from;
    for (; i + kAnchorBlock + 1 <= text.size(); i += kAnchorBlock) {
        Block first;
        Block second;
        std::memcpy(&first, text.data() + i, kAnchorBlock);
        std::memcpy(&second, text.data() + i + 1, kAnchorBlock);
        auto anchors = ((first == u) & (second == s)) | ((first == n) & (second == c)) | ((first == quote) & (second == m));
        uint64_t lanes[2];
        std::memcpy(lanes, &anchors, sizeof lanes);
        if ((lanes[0] | lanes[1]) == 0) continue;
        for (size_t j = i; j < i + kAnchorBlock; ++j) {
            if (auto word = hint_word_at_anchor(text, j)) return word;
        }
    }
    for (; i + 1 < text.size(); ++i) {
        if (auto word = hint_word_at_anchor(text, i)) return word;
    }
    return std::nullopt;
}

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

// Mode of an HTTP/2 body from its first bytes: event-stream field or comment
// after optional whitespace; JSON when an object or array opens (or nothing
// but whitespace came yet); anything else carries no usage and is not kept.
ScanMode sniff_mode(std::string_view start) {
    start = trim_leading_space(start);
    if (start.starts_with("event:") || start.starts_with("data:") || start.starts_with(":")) return ScanMode::EventStream;
    if (start.empty() || start.front() == '{' || start.front() == '[') return ScanMode::Json;
    return ScanMode::Ignore;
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
    if (count_text_) {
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
    while (auto word = find_hint_word(complete, line_start)) {
        size_t before = complete.rfind('\n', *word);
        size_t start = before == std::string_view::npos || before < line_start ? line_start : before + 1;
        size_t end = complete.find('\n', *word) + 1;
        feed_lines(complete.substr(start, end - start));
        line_start = end;
    }
    feed_lines(bytes.substr(last_newline + 1));
}

void ResponseScanner::feed_lines(std::string_view bytes) {
    while (!bytes.empty()) {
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
    if (line == "\n") return;
    line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < kDataField.size() || !line.starts_with(kDataField)) return;
    handle_payload(trim_leading_space(line.substr(kDataField.size())));
}

void ResponseScanner::handle_payload(std::string_view payload) {
    bool usage_hint = contains(payload, kUsageWord);
    bool tool_hint = contains(payload, kToolUseWord) || contains(payload, kFunctionCallWord);
    bool model_hint = !model_ && contains(payload, kModelWord);
    bool delta_hint = count_text_ && payload.size() >= kMinDeltaPayload && contains(payload, "content_block_delta");
    if (!usage_hint && !tool_hint && !model_hint && !delta_hint) return;

    // The parser keeps buffers sized for the largest document it has seen;
    // rare large payloads get a parser of their own that is freed right after.
    std::optional<simdjson::dom::parser> large_parser;
    simdjson::dom::parser* parser = &parser_;
    if (payload.size() > kMaxRetainedParserDocument) parser = &large_parser.emplace();
    simdjson::dom::element event;
    if (parser->parse(payload.data(), payload.size()).get(event) != simdjson::SUCCESS) return;

    if (delta_hint) add_delta_text(event);
    if (!model_) model_ = extract_model(provider_, event);
    if (usage_hint) overwrite_present(usage_, extract_usage(provider_, event));
    if (tool_hint) collect_tools(event);
}

void ResponseScanner::add_delta_text(simdjson::dom::element event) {
    if (!provider_info(provider_).counts_delta_text) return;
    if (string_at(event, "type") != "content_block_delta") return;
    simdjson::dom::element delta;
    if (event["delta"].get(delta) != simdjson::SUCCESS) return;
    std::optional<std::string_view> delta_type = string_at(delta, "type");
    std::string_view text_key;
    if (delta_type == "text_delta") {
        text_key = "text";
    } else if (delta_type == "thinking_delta") {
        text_key = "thinking";
    } else if (delta_type == "input_json_delta") {
        text_key = "partial_json";
    } else {
        return;
    }
    text_chars_ += string_at(delta, text_key).value_or("").size();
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
            if (count_text_) result.streamed_text_chars = text_chars_;
            result.tools = tools_;
            result.tool_calls = tools_.size();
            result.model = model_;
            return result;
        }
    }
    return {};
}

Http2ScanState new_http2_scan(std::optional<Provider> scan_provider, bool capture_body) {
    Http2ScanState state;
    state.provider = scan_provider;
    if (capture_body) state.capture.emplace();
    return state;
}

// The first non-empty payload picks the coding and, from the start of the
// decoded body, the mode. An empty payload says nothing and is passed over.
// When the first payload of a compressed body decodes to nothing on its own
// (a frame holding only the gzip header, say), the mode is sniffed from the
// whole decoded body at the end instead.
void scan_http2_data(Http2ScanState& state, std::string_view payload) {
    if (!state.provider) return;
    if (!state.first_data_seen) {
        if (payload.empty()) return;
        state.first_data_seen = true;
        state.coding = encoding_from_magic(payload);
        if (state.coding == BodyEncoding::Identity) {
            state.scanner = ResponseScanner::new_for_body(*state.provider, kHttp2Status, sniff_mode(payload), true);
        } else {
            if (std::optional<std::string> start = decompress_body(state.coding, payload, kHttp2SniffLimit)) {
                state.scanner =
                    ResponseScanner::new_for_body(*state.provider, kHttp2Status, sniff_mode(*start), true);
            }
            state.compressed_body.emplace();
        }
    }
    if (state.compressed_body) {
        if (state.compressed_body->size() < kMaxHttp2CompressedBody) state.compressed_body->append(payload);
        return;
    }
    state.scanner->feed(payload);
    state.body_bytes += payload.size();
    if (state.capture && state.capture->size() < kMaxHttp2Capture) state.capture->append(payload);
}

UsageResult finish_http2_scan(Http2ScanState& state) {
    if (!state.provider) return {};
    if (state.compressed_body) {
        std::optional<std::string> decoded = decompress_body(state.coding, *state.compressed_body, kMaxHttp2DecodedBody);
        state.compressed_body.reset();
        if (decoded) {
            if (!state.scanner) {
                state.scanner = ResponseScanner::new_for_body(*state.provider, kHttp2Status,
                                                              sniff_mode(std::string_view(*decoded).substr(0, kHttp2SniffLimit)), true);
            }
            state.body_bytes += decoded->size();
            state.scanner->feed(*decoded);
            if (state.capture) state.capture->append(std::string_view(*decoded).substr(0, kMaxHttp2Capture));
        }
    }
    if (!state.scanner) return {};
    return state.scanner->finish();
}

}  // namespace quib
