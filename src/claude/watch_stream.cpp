/*
 * Turns the DATA payloads of a watch or session event stream into spend deltas. read_watch_payload
 * fixes the body coding on the first payload, decodes the bytes to text and feeds it to the
 * stream's EventBlockReader, then hands each completed block to on_block. On the watch stream,
 * changed and added blocks go to the session tracker. On a session stream, stream events and
 * assistant messages fill the TurnTable, and a result block swaps the table out and charges its
 * excess when the turn failed and the result is new.
 */
#include "claude/watch_stream.h"

#include <algorithm>

#include "exchange/dump.h"
#include "quib/json_read.h"

namespace quib {
namespace {

constexpr std::string_view kWatchPath = "/v1/code/sessions/watch";
constexpr std::string_view kSessionsPrefix = "/v1/code/sessions/";
constexpr std::string_view kEventsSuffix = "/events/stream";

// "input_tokens", "output_tokens", "cache_read_input_tokens" and
// "cache_creation_input_tokens" of a usage object; 0 when missing.
TokenCounts usage_quad(std::optional<simdjson::dom::element> usage) {
    // A missing usage object or key, or a value json_token_count rejects, counts as 0.
    auto count = [&](std::string_view key) { return json_token_count(json_field(usage, key)).value_or(0); };
    return {count("input_tokens"), count("output_tokens"), count("cache_read_input_tokens"),
            count("cache_creation_input_tokens")};
}

uint64_t text_length(std::optional<simdjson::dom::element> value) {
    std::optional<std::string_view> text = json_string(value);
    return text ? text->size() : 0;
}

std::optional<std::string> model_of(std::optional<simdjson::dom::element> message) {
    std::optional<std::string_view> model = json_string(json_field(message, "model"));
    if (!model) return std::nullopt;
    return std::string(*model);
}

void on_stream_event(WatchStream& stream, simdjson::dom::element event) {
    std::optional<std::string_view> type = json_string(json_field(event, "type"));
    if (!type) return;
    // message_start creates or reuses the message's entry, overwrites its model and all four
    // counters from the message, and makes it the current message.
    if (*type == "message_start") {
        std::optional<simdjson::dom::element> message = json_field(event, "message");
        std::optional<std::string_view> id = json_string(json_field(message, "id"));
        if (!id) return;
        MessageStats& stats = stream.turn.take(*id);
        TokenCounts usage = usage_quad(json_field(message, "usage"));
        stats.model = model_of(message);
        stats.input = usage.input;
        stats.output = usage.output;
        stats.cache_read = usage.cache_read;
        stats.cache_write = usage.cache_write;
        stream.current_message = std::string(*id);
        return;
    }
    // Other events apply to the current message; before any message_start, or after a result has
    // cleared it, they are ignored.
    if (!stream.current_message) return;
    MessageStats* current = stream.turn.find(*stream.current_message);
    if (current == nullptr) return;
    if (*type == "content_block_delta") {
        std::optional<simdjson::dom::element> delta = json_field(event, "delta");
        // Adds the string lengths of the text, thinking and partial_json fields; an absent or
        // non-string field adds 0.
        current->chars += text_length(json_field(delta, "text")) + text_length(json_field(delta, "thinking")) +
                          text_length(json_field(delta, "partial_json"));
    } else if (*type == "message_delta") {
        simdjson::dom::element output;
        // A message_delta replaces the output count instead of taking the larger one; a missing or
        // non-count value leaves it unchanged.
        if (event.at_pointer("/usage/output_tokens").get(output) != simdjson::SUCCESS) return;
        if (std::optional<uint64_t> tokens = json_token_count(output)) current->output = *tokens;
    }
}

void on_assistant(WatchStream& stream, simdjson::dom::element payload) {
    std::optional<simdjson::dom::element> message = json_field(payload, "message");
    std::optional<std::string_view> id = json_string(json_field(message, "id"));
    std::optional<simdjson::dom::element> usage_value = json_field(message, "usage");
    if (!id || !usage_value) return;
    MessageStats& stats = stream.turn.take(*id);
    if (std::optional<std::string> model = model_of(message)) stats.model = std::move(model);
    TokenCounts usage = usage_quad(usage_value);
    stats.input = usage.input;
    stats.cache_read = usage.cache_read;
    stats.cache_write = usage.cache_write;
    // Output keeps the larger of what streaming recorded and this usage, while the other three
    // counters are replaced.
    stats.output = std::max(stats.output, usage.output);
}

std::optional<Delta> on_result(WatchStream& stream, SeenResults& seen, simdjson::dom::element data,
                               simdjson::dom::element payload) {
    std::optional<std::string_view> event_id = json_string(json_field(data, "event_id"));
    if (!event_id) return std::nullopt;
    // The turn is taken and reset for every result that has an event id, success included, so the
    // next turn starts empty.
    TurnTable turn = std::exchange(stream.turn, {});
    stream.current_message.reset();
    // A missing subtype compares unequal to "success", so it is treated as a failed turn.
    if (json_string(json_field(payload, "subtype")) == "success") return std::nullopt;
    // Only failed results are remembered; a replayed id yields nothing, though its turn was still
    // cleared above.
    if (!seen.insert(*event_id)) return std::nullopt;
    return turn_excess(turn, usage_quad(json_field(payload, "usage")), *stream.session);
}

std::optional<Delta> on_block(WatchStream& stream, CoworkSessions& sessions, SeenResults& seen,
                              const EventBlock& block) {
    // block.data is present on every block here, because the reader emits only blocks that have a
    // data line.
    std::optional<simdjson::dom::element> data = parse_json(*stream.parser, *block.data);
    if (!data) return std::nullopt;
    if (!stream.session) {
        // Watch stream: only changed and added blocks reach the tracker; a block without an event
        // name compares unequal to both.
        if (block.event == "changed" || block.event == "added") return sessions.delta(*data);
        return std::nullopt;
    }
    std::optional<simdjson::dom::element> payload = json_field(data, "payload");
    std::optional<std::string_view> event_type = json_string(json_field(data, "event_type"));
    if (!payload || !event_type) return std::nullopt;
    if (*event_type == "stream_event") {
        if (std::optional<simdjson::dom::element> event = json_field(payload, "event")) {
            on_stream_event(stream, *event);
        }
    } else if (*event_type == "assistant") {
        on_assistant(stream, *payload);
    } else if (*event_type == "result") {
        return on_result(stream, seen, *data, *payload);
    }
    return std::nullopt;
}

WatchCoding choose_coding(WatchStream& stream, std::string_view first) {
    // A one-byte first payload is taken as identity without a magic check.
    BodyEncoding encoding = first.size() == 1 ? BodyEncoding::Identity : encoding_from_magic(first);
    if (encoding == BodyEncoding::Identity) return WatchCoding::Identity;
    stream.decoder = StreamDecoder::create(encoding);
    return stream.decoder ? WatchCoding::Decoded : WatchCoding::Ignored;
}

}  // namespace

std::optional<WatchStream> open_watch_stream(std::optional<std::string_view> method,
                                             std::optional<std::string_view> path) {
    if (method != "GET" || !path) return std::nullopt;
    std::string_view route = path->substr(0, path->find('?'));
    if (route == kWatchPath) return WatchStream{};
    if (!route.starts_with(kSessionsPrefix) || !route.ends_with(kEventsSuffix)) return std::nullopt;
    // Rejects routes where prefix and suffix would overlap: "/v1/code/sessions/events/stream" is
    // 31 bytes, not more than 18 + 14, so the id length computed next is at least 1.
    if (route.size() <= kSessionsPrefix.size() + kEventsSuffix.size()) return std::nullopt;
    std::string_view id = route.substr(kSessionsPrefix.size(), route.size() - kSessionsPrefix.size() - kEventsSuffix.size());
    // An id that holds a slash, as in "a/b", means a deeper path and is refused.
    if (id.find('/') != std::string_view::npos) return std::nullopt;
    WatchStream stream;
    stream.session = std::string(id);
    return stream;
}

std::vector<Delta> read_watch_payload(WatchStream& stream, CoworkSessions& sessions, SeenResults& seen,
                                      std::string_view payload, const DecodedSink& decoded) {
    // choose_coding never returns Undecided, so this runs on the first payload only.
    if (stream.coding == WatchCoding::Undecided) stream.coding = choose_coding(stream, payload);
    std::vector<Delta> deltas;
    std::vector<EventBlock> blocks;
    // Blocks are read as each decoded step completes them, so a payload that
    // decodes to much text never piles up.
    auto take_text = [&](std::string_view bytes) {
        decoded(bytes);
        // The block reader keeps a partial line across calls, so a line split between payloads or
        // decode steps is joined.
        stream.blocks.feed(stream.text.decode(bytes), blocks);
        for (const EventBlock& block : blocks) {
            if (std::optional<Delta> delta = on_block(stream, sessions, seen, block)) deltas.push_back(std::move(*delta));
            // A parser grown past kWatchParserKeptCapacity is replaced only after the block is
            // handled, since elements parsed from the block live in its buffers.
            if (stream.parser->capacity() > kWatchParserKeptCapacity) {
                stream.parser = std::make_unique<simdjson::dom::parser>(kMaxWatchPendingText);
            }
        }
        blocks.clear();
    };
    switch (stream.coding) {
        case WatchCoding::Undecided:
        case WatchCoding::Ignored: break;
        case WatchCoding::Identity: take_text(payload); break;
        case WatchCoding::Decoded:
            // The decoder calls take_text for each decoded step; a false return makes the stream
            // Ignored for all later payloads.
            if (!stream.decoder->feed(payload, take_text)) stream.coding = WatchCoding::Ignored;
            break;
    }
    return deltas;
}

std::vector<Delta> feed_watch_stream(WatchStream& stream, std::optional<std::string_view> dump_name,
                                     std::string_view payload) {
    // The sink appends decoded bytes to the dump only when a dump name is given.
    return read_watch_payload(stream, process_cowork_sessions(), process_seen_results(), payload,
                              [&](std::string_view bytes) {
                                  if (dump_name) append_stream_dump(*dump_name, bytes);
                              });
}

}  // namespace quib
