#pragma once
// Readers of the two long-lived event streams of the Claude code-session web
// app, fed one HTTP/2 DATA payload at a time:
//
//   watch stream    GET /v1/code/sessions/watch: its "changed" and "added"
//                   events carry whole session objects, compared with the
//                   cowork session tracker;
//   session events  GET /v1/code/sessions/{id}/events/stream: the assistant
//                   messages of each turn; a turn that ends in a "result"
//                   other than success is charged for what its messages
//                   spent beyond the result's usage.
//
// The body coding is decided on the first payload (gzip and zstd are decoded
// incrementally); text is decoded across payloads and split into event
// blocks. Damaged compressed data makes the stream ignored from then on.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "exchange/cowork_delta.h"
#include "claude/cowork_sessions.h"
#include "claude/event_blocks.h"
#include "claude/seen_results.h"
#include "claude/turn_usage.h"
#include "quib/stream_decoder.h"
#include "quib/utf8_stream.h"

namespace quib {

enum class WatchCoding {
    Undecided,  // no payload yet
    Identity,
    Decoded,  // gzip or zstd, through `decoder`
    Ignored,  // damaged compressed data
};

// A stream's parser keeps the capacity of the blocks it parsed, up to this;
// a larger block's parse gives the memory back once the block is read.
inline constexpr size_t kWatchParserKeptCapacity = 64 * 1024;

// One per HTTP/2 stream of either kind, owned by the response stream.
struct WatchStream {
    std::optional<std::string> session;  // absent for the watch stream
    WatchCoding coding = WatchCoding::Undecided;
    std::optional<StreamDecoder> decoder;
    Utf8Stream text;
    EventBlockReader blocks;
    TurnTable turn;
    std::optional<std::string> current_message;
    // Never parses more than one block (kMaxWatchPendingText).
    std::unique_ptr<simdjson::dom::parser> parser = std::make_unique<simdjson::dom::parser>(kMaxWatchPendingText);
};

// A reader for a GET of the watch stream or of a session's event stream
// (query ignored); nothing for anything else.
std::optional<WatchStream> open_watch_stream(std::optional<std::string_view> method,
                                             std::optional<std::string_view> path);

// Consumes one DATA payload: every decoded byte goes to `decoded` (the
// stream dump), and the spends the payload completes come back.
std::vector<Delta> read_watch_payload(WatchStream& stream, CoworkSessions& sessions, SeenResults& seen,
                                      std::string_view payload, const DecodedSink& decoded);

// The relay's form: the process-wide tracker and result set; with a dump name
// the decoded bytes are appended to that stream's dump file.
std::vector<Delta> feed_watch_stream(WatchStream& stream, std::optional<std::string_view> dump_name,
                                     std::string_view payload);

}  // namespace quib
