#pragma once
// Metering of one upgraded WebSocket connection: the frames of both
// directions are read (ws/frames.h) and their JSON messages turned into
// completed responses with their usage, for three model APIs:
//
//   OpenAI Responses (path …/v1/responses): client "response.create", server
//     response.* events; usage on response.completed / .incomplete / .failed.
//   OpenAI Realtime (path …/v1/realtime): usage on "response.done".
//   Gemini Live (path …/ws/google.ai.generativelanguage.v1…GenerativeService.
//     BidiGenerateContent): "setup".model, "usageMetadata" counted once per
//     turn, at "serverContent"."turnComplete"; usage that comes in a message
//     of its own after turnComplete still counts for that turn.
//
// Usage lands in the same UsageResult fields as the provider's HTTP readers
// fill: tokens_in is the whole prompt (cached tokens included), tokens_out
// the output as the provider reports it, cache_read_tokens the cached part.
//
// The caller forwards bytes first and then hands a copy here, per direction,
// in order. Pure: no sockets, clocks or logging; times come from the caller.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quib/provider.h"
#include "quib/usage.h"
#include "ws/frames.h"

namespace quib::ws {

// Responses open on one socket (created and not yet completed, plus creates
// the server has not answered yet); at the bound the oldest is finished as
// aborted to make room.
inline constexpr size_t kMaxWsOpenResponses = 64;
// Ids of finished responses remembered per socket, so that late events of a
// response finished at the bound or cut off open or finish nothing; the
// oldest id is forgotten.
inline constexpr size_t kMaxWsFinishedIds = 1024;
// Client input kept per response for estimation; the rest is not kept.
inline constexpr size_t kMaxWsCapturedInput = 2 * 1024 * 1024;

enum class WsApi { Responses, Realtime, GeminiLive };

struct WsCompletion {
    // The model the response reported, else the one the client asked for.
    std::optional<std::string> model;
    // Measured when the server reported usage; otherwise streamed_text_chars
    // holds the bytes of answer text seen (quib/stream_text.h), for estimation.
    UsageResult usage;
    // The client's create message, else the response's first server event.
    uint64_t start_ms = 0;
    uint64_t end_ms = 0;
    // The client's request text (the create message, or the turn's client
    // content), bounded by kMaxWsCapturedInput.
    std::string request_input;
    // Cut off by the end of the socket (or by the open-response bound)
    // before the server finished it. Its usage holds only counts the server
    // reported before the cut (a Gemini turn's usageMetadata), usually none.
    bool aborted = false;
    // The server's id of the response, when it gave one.
    std::optional<std::string> response_id;
};

// A response (Responses, Realtime) or a turn (Gemini Live) in progress.
struct WsOpenResponse {
    std::optional<std::string> id;
    // The server has announced it (response.created, or the turn's first server message).
    bool announced = false;
    std::optional<std::string> model;
    uint64_t start_ms = 0;
    std::string input;
    uint64_t text_chars = 0;
    UsageResult usage;
};

struct WsMeter {
    WsApi api = WsApi::Responses;
    Provider provider = Provider::OpenAi;
    WsFrameReader client;
    WsFrameReader server;
    // The model from the request target or the session/setup messages.
    std::optional<std::string> session_model;
    // In creation order; creates the server has not announced come after
    // the announced ones.
    std::deque<WsOpenResponse> open;
    // Ids of responses already finished, oldest first (kMaxWsFinishedIds).
    std::deque<std::string> finished_ids;
    // Client input seen since the last create (Realtime items, Gemini turns).
    std::string pending_input;
    // Client input began a Gemini turn at this time.
    std::optional<uint64_t> turn_started_ms;
    // A Gemini turn that completed before its usageMetadata came, held until
    // the next usage (counted for it), the next turn's first server content,
    // or the socket's end; finished at `held_turn_end_ms` either way.
    std::optional<WsOpenResponse> held_turn;
    uint64_t held_turn_end_ms = 0;
    bool ended = false;
};

// Which API a connection upgraded on `request_target` speaks, if one is read.
std::optional<WsApi> ws_api_for(Provider provider, std::string_view request_target);

// A meter for a connection upgraded on `request_target` whose 101 carried
// `response_extensions_header` (Sec-WebSocket-Extensions, "" without one);
// null when no reader exists for the path.
std::unique_ptr<WsMeter> open_ws_meter(Provider provider, std::string_view request_target,
                                       std::string_view response_extensions_header);

// The next bytes the client sent (or the server sent), after they were
// forwarded. Completed responses are appended to `out`. Returns the reason
// the direction's reading stopped when it stops in this call (log it once as
// a debug line); the meter keeps reading the other direction.
std::optional<std::string> ws_client_bytes(WsMeter& meter, std::span<const uint8_t> bytes, uint64_t now_ms,
                                           std::vector<WsCompletion>& out);
std::optional<std::string> ws_server_bytes(WsMeter& meter, std::span<const uint8_t> bytes, uint64_t now_ms,
                                           std::vector<WsCompletion>& out);

// The connection ended: every response still open is appended to `out`
// as aborted. Later calls add nothing.
void ws_end(WsMeter& meter, uint64_t now_ms, std::vector<WsCompletion>& out);

}  // namespace quib::ws
