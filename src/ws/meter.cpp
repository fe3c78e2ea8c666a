// Per-connection WebSocket metering: frames → JSON messages → responses.
//
// The open responses of a socket sit in one queue in creation order. A client
// create message opens one that the server has not announced yet; the
// server's "created" event announces the oldest unannounced one (creates and
// created events pair in order), or opens one itself when the client sent no
// create (server-started responses). Text deltas go to the response they
// name, else to the newest announced one. The completing event finishes the
// response it names with the usage it carries. Gemini Live has one turn at a
// time: client content starts it, server messages feed it, turnComplete ends
// it. A turn that completes without usage is held: the server may send its
// usageMetadata in a message of its own just after; the next server message
// with content, or the socket's end, lets it go without. Whatever is open
// when the socket ends is finished as aborted.
#include "ws/meter.h"

#include <algorithm>
#include <array>

#include <simdjson.h>

#include "quib/json_read.h"
#include "quib/stream_text.h"
#include "quib/usage_extract.h"

namespace quib::ws {
namespace {

using simdjson::dom::element;
using OptElement = std::optional<element>;

constexpr std::string_view kResponsesSuffix = "/v1/responses";
constexpr std::string_view kRealtimeSuffix = "/v1/realtime";
constexpr std::array<std::string_view, 3> kGeminiLiveSuffixes = {
    "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent",
    "/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContent",
    "/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContentConstrained",
};
constexpr std::string_view kGeminiModelPrefix = "models/";

// The path of a request target, origin or absolute form, without query.
std::string_view target_path(std::string_view target) {
    if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
        size_t slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return target.substr(0, std::min(target.find('?'), target.find('#')));
}

// The value of query parameter `name` in `target`, as written.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
    size_t question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return trimmed_nonempty(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

void append_bounded(std::string& to, std::string_view text) {
    size_t room = kMaxWsCapturedInput - std::min(to.size(), kMaxWsCapturedInput);
    to.append(text.substr(0, room));
}

std::optional<std::string> string_field(OptElement value, std::string_view key) {
    auto text = json_string(json_field(value, key));
    if (!text) return std::nullopt;
    return trimmed_nonempty(*text);
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

bool finished_before(const WsMeter& meter, std::string_view id) {
    return std::ranges::find(meter.finished_ids, id) != meter.finished_ids.end();
}

void finish(WsMeter& meter, WsOpenResponse&& response, uint64_t now_ms, bool aborted,
            std::vector<WsCompletion>& out) {
    if (response.id) {
        if (meter.finished_ids.size() >= kMaxWsFinishedIds) meter.finished_ids.pop_front();
        meter.finished_ids.push_back(*response.id);
    }
    WsCompletion done;
    done.usage = std::move(response.usage);
    // The text an estimate reads; a response that reported usage needs none,
    // as on the HTTP relays.
    if (!done.usage.measured()) done.usage.streamed_text_chars = response.text_chars;
    done.usage.tool_calls = done.usage.tools.size();
    if (done.usage.model) {
        done.model = done.usage.model;
    } else if (response.model) {
        done.model = response.model;
    } else {
        done.model = meter.session_model;
    }
    done.start_ms = response.start_ms;
    done.end_ms = std::max(now_ms, response.start_ms);
    done.request_input = std::move(response.input);
    done.aborted = aborted;
    done.response_id = std::move(response.id);
    out.push_back(std::move(done));
}

// A new open response at the back, after finishing the oldest as aborted when
// the socket holds kMaxWsOpenResponses already.
WsOpenResponse& open_response(WsMeter& meter, uint64_t now_ms, std::vector<WsCompletion>& out) {
    if (meter.open.size() >= kMaxWsOpenResponses) {
        finish(meter, std::move(meter.open.front()), now_ms, true, out);
        meter.open.pop_front();
    }
    meter.open.emplace_back();
    meter.open.back().start_ms = now_ms;
    return meter.open.back();
}

WsOpenResponse* find_by_id(WsMeter& meter, std::string_view id) {
    for (auto& response : meter.open) {
        if (response.id == id) return &response;
    }
    return nullptr;
}

WsOpenResponse* newest_announced(WsMeter& meter) {
    for (auto it = meter.open.rbegin(); it != meter.open.rend(); ++it) {
        if (it->announced) return &*it;
    }
    return nullptr;
}

// The server announced the response whose object is `response`: the open
// one with its id, else the oldest unannounced create, else a new one.
// Nothing when `response` is not an object or names a response already
// finished (late events of a response finished at a bound or cut off open
// nothing).
WsOpenResponse* announce(WsMeter& meter, OptElement response, uint64_t now_ms, std::vector<WsCompletion>& out) {
    if (!response || !response->is_object()) return nullptr;
    auto id = string_field(response, "id");
    if (id) {
        if (WsOpenResponse* known = find_by_id(meter, *id)) return known;
        if (finished_before(meter, *id)) return nullptr;
    }
    auto pending = std::ranges::find_if(meter.open, [](const WsOpenResponse& r) { return !r.announced; });
    WsOpenResponse* target = nullptr;
    if (pending != meter.open.end()) {
        target = &*pending;
    } else {
        target = &open_response(meter, now_ms, out);
        target->input = std::move(meter.pending_input);
        meter.pending_input.clear();
    }
    target->announced = true;
    target->id = std::move(id);
    if (!target->model) target->model = string_field(response, "model");
    return target;
}

// The response a delta event belongs to: the one it names, else the newest
// announced; none when it names a response already finished.
WsOpenResponse* delta_target(WsMeter& meter, element event) {
    if (auto id = string_field(event, "response_id")) {
        if (WsOpenResponse* named = find_by_id(meter, *id)) return named;
        if (finished_before(meter, *id)) return nullptr;
    }
    return newest_announced(meter);
}

void add_text(WsOpenResponse* response, uint64_t bytes) {
    if (response) response->text_chars = saturating_add(response->text_chars, bytes);
}

bool is_text_delta(std::string_view type) {
    return std::ranges::find(kOpenAiTextDeltaEvents, type) != kOpenAiTextDeltaEvents.end();
}

// Finishes the response the completing event's "response" object names.
// A "response" that is not an object, or names a response already finished,
// finishes nothing.
void complete(WsMeter& meter, element event, OptElement response, UsageCounts counts, uint64_t now_ms,
              std::vector<WsCompletion>& out) {
    if (!response || !response->is_object()) return;
    auto id = string_field(response, "id");
    auto it = meter.open.end();
    if (id) it = std::ranges::find_if(meter.open, [&](const WsOpenResponse& r) { return r.id == id; });
    if (it == meter.open.end()) {
        // Never announced: its start is this event, unless an unanswered create is waiting.
        WsOpenResponse* opened = announce(meter, response, now_ms, out);
        if (!opened) return;
        it = std::ranges::find_if(meter.open, [&](const WsOpenResponse& r) { return &r == opened; });
    }
    WsOpenResponse done = std::move(*it);
    meter.open.erase(it);
    done.usage.tokens_in = counts.tokens_in;
    done.usage.tokens_out = counts.tokens_out;
    done.usage.cache_read_tokens = counts.cache_read_tokens;
    done.usage.cache_write_tokens = counts.cache_write_tokens;
    done.usage.model = extract_model(Provider::OpenAi, event);
    finish(meter, std::move(done), now_ms, false, out);
}

// --- OpenAI Responses ------------------------------------------------------

void responses_client(WsMeter& meter, element message, std::string_view text, uint64_t now_ms,
                      std::vector<WsCompletion>& out) {
    if (json_string(json_field(message, "type")) != "response.create") return;
    WsOpenResponse& created = open_response(meter, now_ms, out);
    created.model = string_field(message, "model");
    if (!created.model) created.model = string_field(json_field(message, "response"), "model");
    append_bounded(created.input, text);
}

void responses_server(WsMeter& meter, element message, uint64_t now_ms, std::vector<WsCompletion>& out) {
    auto type = json_string(json_field(message, "type"));
    if (!type) return;
    OptElement response = json_field(message, "response");
    if (*type == "response.created" || *type == "response.in_progress") {
        announce(meter, response, now_ms, out);
    } else if (is_text_delta(*type)) {
        add_text(delta_target(meter, message), event_text_bytes(Provider::OpenAi, message));
    } else if (*type == "response.completed" || *type == "response.incomplete" || *type == "response.failed") {
        complete(meter, message, response, extract_usage(Provider::OpenAi, message), now_ms, out);
    } else if (*type == "error") {
        // A create the server refused opens no response and is not charged.
        auto pending = std::ranges::find_if(meter.open, [](const WsOpenResponse& r) { return !r.announced; });
        if (pending != meter.open.end()) meter.open.erase(pending);
    }
}

// --- OpenAI Realtime -------------------------------------------------------

void realtime_client(WsMeter& meter, element message, std::string_view text, uint64_t now_ms,
                     std::vector<WsCompletion>& out) {
    auto type = json_string(json_field(message, "type"));
    if (type == "conversation.item.create") {
        append_bounded(meter.pending_input, text);
    } else if (type == "response.create") {
        WsOpenResponse& created = open_response(meter, now_ms, out);
        created.input = std::move(meter.pending_input);
        meter.pending_input.clear();
        append_bounded(created.input, text);
    }
}

// Realtime usage: input_tokens (cached included), output_tokens, and the
// cached part under input_token_details; the text and audio splits are not kept.
UsageCounts realtime_usage(OptElement response) {
    OptElement usage = json_field(response, "usage");
    if (!usage || !usage->is_object()) return {};
    return UsageCounts{
        .tokens_in = json_token_count(json_field(usage, "input_tokens")),
        .tokens_out = json_token_count(json_field(usage, "output_tokens")),
        .cache_read_tokens = json_token_count(json_field(json_field(usage, "input_token_details"), "cached_tokens")),
        .cache_write_tokens = std::nullopt,
    };
}

void realtime_server(WsMeter& meter, element message, uint64_t now_ms, std::vector<WsCompletion>& out) {
    auto type = json_string(json_field(message, "type"));
    if (!type) return;
    OptElement response = json_field(message, "response");
    if (*type == "session.created" || *type == "session.updated") {
        if (auto model = string_field(json_field(message, "session"), "model")) meter.session_model = model;
    } else if (*type == "response.created") {
        announce(meter, response, now_ms, out);
    } else if (is_text_delta(*type)) {
        add_text(delta_target(meter, message), event_text_bytes(Provider::OpenAi, message));
    } else if (*type == "response.done") {
        complete(meter, message, response, realtime_usage(response), now_ms, out);
    }
}

// --- Gemini Live -----------------------------------------------------------

void gemini_client(WsMeter& meter, element message, std::string_view text, uint64_t now_ms) {
    if (OptElement setup = json_field(message, "setup")) {
        if (auto model = string_field(setup, "model")) {
            std::string_view name = *model;
            if (name.starts_with(kGeminiModelPrefix)) name.remove_prefix(kGeminiModelPrefix.size());
            meter.session_model = trimmed_nonempty(name);
        }
        return;
    }
    bool content = json_field(message, "clientContent") || json_field(message, "toolResponse");
    bool realtime = json_field(message, "realtimeInput").has_value();
    if (!content && !realtime) return;
    if (meter.open.empty() && !meter.turn_started_ms) meter.turn_started_ms = now_ms;
    // Streamed audio is not text the estimate could count.
    if (content) append_bounded(meter.open.empty() ? meter.pending_input : meter.open.front().input, text);
}

// Gemini Live usage, read like the HTTP responses' usageMetadata; the output
// count is "responseTokenCount", or "candidatesTokenCount" without it.
void gemini_usage(OptElement metadata, UsageResult& usage) {
    auto set = [](std::optional<uint64_t>& to, std::optional<uint64_t> value) {
        if (value) to = value;
    };
    set(usage.tokens_in, json_token_count(json_field(metadata, "promptTokenCount")));
    OptElement output = json_field(metadata, "responseTokenCount");
    if (!output) output = json_field(metadata, "candidatesTokenCount");
    set(usage.tokens_out, json_token_count(output));
    set(usage.cache_read_tokens, json_token_count(json_field(metadata, "cachedContentTokenCount")));
}

// Finishes the turn held for late usage, at the time it completed.
void release_held_turn(WsMeter& meter, std::vector<WsCompletion>& out) {
    if (!meter.held_turn) return;
    WsOpenResponse held = std::move(*meter.held_turn);
    meter.held_turn.reset();
    finish(meter, std::move(held), meter.held_turn_end_ms, false, out);
}

void gemini_server(WsMeter& meter, element message, uint64_t now_ms, std::vector<WsCompletion>& out) {
    OptElement content = json_field(message, "serverContent");
    OptElement tool_call = json_field(message, "toolCall");
    OptElement metadata = json_field(message, "usageMetadata");
    if (!content && !tool_call && !metadata) return;
    if (meter.held_turn) {
        // Usage alone after a completed turn is that turn's; anything else
        // belongs to the next turn.
        if (!content && !tool_call && metadata->is_object()) {
            gemini_usage(metadata, meter.held_turn->usage);
            release_held_turn(meter, out);
            return;
        }
        release_held_turn(meter, out);
    }
    if (meter.open.empty()) {
        WsOpenResponse& turn = open_response(meter, meter.turn_started_ms.value_or(now_ms), out);
        turn.announced = true;
        turn.input = std::move(meter.pending_input);
        meter.pending_input.clear();
        meter.turn_started_ms.reset();
    }
    WsOpenResponse& turn = meter.open.front();
    if (metadata && metadata->is_object()) gemini_usage(metadata, turn.usage);
    if (OptElement parts = json_field(json_field(content, "modelTurn"), "parts")) {
        add_text(&turn, gemini_parts_text_bytes(*parts));
    }
    add_text(&turn, json_string(json_field(json_field(content, "outputTranscription"), "text")).value_or("").size());
    if (auto calls = json_array(json_field(tool_call, "functionCalls"))) {
        for (element call : *calls) {
            turn.usage.tools.push_back(std::string(json_string(json_field(call, "name")).value_or("unknown")));
            if (OptElement args = json_field(call, "args")) add_text(&turn, simdjson::minify(*args).size());
        }
    }
    if (json_is_true(json_field(content, "turnComplete"))) {
        WsOpenResponse done = std::move(meter.open.front());
        meter.open.pop_front();
        if (done.usage.measured()) {
            finish(meter, std::move(done), now_ms, false, out);
        } else {
            meter.held_turn = std::move(done);
            meter.held_turn_end_ms = now_ms;
        }
    }
}

// --- Dispatch --------------------------------------------------------------

void handle_message(WsMeter& meter, WsDirection from, simdjson::dom::parser& parser, const WsMessage& message,
                    uint64_t now_ms, std::vector<WsCompletion>& out) {
    // Gemini Live sends its JSON in binary frames too; anything not JSON is passed over.
    auto value = parse_json(parser, message.payload);
    if (!value || !value->is_object()) return;
    bool client = from == WsDirection::ClientToServer;
    switch (meter.api) {
        case WsApi::Responses:
            client ? responses_client(meter, *value, message.payload, now_ms, out)
                   : responses_server(meter, *value, now_ms, out);
            break;
        case WsApi::Realtime:
            client ? realtime_client(meter, *value, message.payload, now_ms, out)
                   : realtime_server(meter, *value, now_ms, out);
            break;
        case WsApi::GeminiLive:
            client ? gemini_client(meter, *value, message.payload, now_ms) : gemini_server(meter, *value, now_ms, out);
            break;
    }
}

std::optional<std::string> feed(WsMeter& meter, WsFrameReader& reader, std::span<const uint8_t> bytes,
                                uint64_t now_ms, std::vector<WsCompletion>& out) {
    if (meter.ended) return std::nullopt;
    std::vector<WsMessage> messages;
    auto error = ws_read(reader, bytes, messages);
    if (!messages.empty()) {
        simdjson::dom::parser parser;
        for (const auto& message : messages) handle_message(meter, reader.direction, parser, message, now_ms, out);
    }
    return error;
}

}  // namespace

std::optional<WsApi> ws_api_for(Provider provider, std::string_view request_target) {
    std::string_view path = target_path(request_target);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    switch (provider) {
        case Provider::OpenAi:
            if (path.ends_with(kResponsesSuffix)) return WsApi::Responses;
            if (path.ends_with(kRealtimeSuffix)) return WsApi::Realtime;
            return std::nullopt;
        case Provider::Gemini:
            for (std::string_view suffix : kGeminiLiveSuffixes) {
                if (path.ends_with(suffix)) return WsApi::GeminiLive;
            }
            return std::nullopt;
        case Provider::Anthropic: return std::nullopt;
    }
    return std::nullopt;
}

std::unique_ptr<WsMeter> open_ws_meter(Provider provider, std::string_view request_target,
                                       std::string_view response_extensions_header) {
    auto api = ws_api_for(provider, request_target);
    if (!api) return nullptr;
    auto meter = std::make_unique<WsMeter>();
    meter->api = *api;
    meter->provider = provider;
    WsExtensions extensions = parse_ws_extensions(response_extensions_header);
    meter->client = make_ws_frame_reader(WsDirection::ClientToServer, extensions);
    meter->server = make_ws_frame_reader(WsDirection::ServerToClient, extensions);
    if (*api == WsApi::Realtime) meter->session_model = query_param(request_target, "model");
    return meter;
}

std::optional<std::string> ws_client_bytes(WsMeter& meter, std::span<const uint8_t> bytes, uint64_t now_ms,
                                           std::vector<WsCompletion>& out) {
    return feed(meter, meter.client, bytes, now_ms, out);
}

std::optional<std::string> ws_server_bytes(WsMeter& meter, std::span<const uint8_t> bytes, uint64_t now_ms,
                                           std::vector<WsCompletion>& out) {
    return feed(meter, meter.server, bytes, now_ms, out);
}

void ws_end(WsMeter& meter, uint64_t now_ms, std::vector<WsCompletion>& out) {
    if (meter.ended) return;
    meter.ended = true;
    release_held_turn(meter, out);
    while (!meter.open.empty()) {
        finish(meter, std::move(meter.open.front()), now_ms, true, out);
        meter.open.pop_front();
    }
    if (meter.turn_started_ms) {
        WsOpenResponse turn;
        turn.start_ms = *meter.turn_started_ms;
        turn.input = std::move(meter.pending_input);
        finish(meter, std::move(turn), now_ms, true, out);
    }
}

}  // namespace quib::ws
