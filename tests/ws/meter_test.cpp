/*
 * Drives the websocket usage meter with scripted conversations for the OpenAI Responses and
 * Realtime APIs and for Gemini Live, and checks the completions it books: model, tokens, cache
 * reads, streamed text length, abort flag, times, request input and tools. Each Case lists timed
 * messages per side. run() encodes each message as frames, optionally deflated and fragmented, and
 * feeds it to ws_client_bytes or ws_server_bytes, then calls ws_end if an end time is given. Every
 * case is replayed under three deflate modes, fed both whole and byte by byte, and must book the
 * same completions each time. Further tests cover API selection by path, the bound on open
 * responses, and a protocol error stopping one direction.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/ws_wire.h"
#include "ws/meter.h"

namespace quib::ws {
namespace {

using test::kWsBinary;
using test::kWsText;
using test::ws_message;
using test::WsDeflater;

// Side picks the meter entry point and the masking: client messages are masked, server messages
// are not.
enum class Side { Client, Server };

// One message on the socket. `fragments` > 1 sends it in that many frames
// with a ping between each pair.
struct Msg {
    Side side;
    uint64_t at_ms;
    // The message text as sent. A create may nest model and input under response, as in the
    // fragmented case, where an earlier create answered by an error event books nothing.
    std::string json;
    // run also puts pings between the frames whenever the count is above one.
    size_t fragments = 1;
    // Some Gemini server messages are sent as binary frames and are expected to be read like text.
    bool binary = false;
};

// Expected completion, filled positionally in field order. An empty input_has matches any request
// input, since finding an empty string returns 0.
struct Expect {
    std::optional<std::string> model;
    std::optional<uint64_t> tokens_in, tokens_out, cache_read;
    // Checked only when the completion carries no token counts; in measured expectations this
    // number goes unchecked.
    uint64_t text_chars = 0;
    bool aborted = false;
    uint64_t start_ms = 0, end_ms = 0;
    std::string input_has = "";
    // Also fixes tool_calls, which must equal the number of names.
    std::vector<std::string> tools = {};
};

// One scripted socket: the provider and request target pick the API, and the messages are fed in
// order, each with its own timestamp.
struct Case {
    std::string name;
    Provider provider;
    std::string target;
    // In the realtime case a client-requested response starts at the client's response.create (3),
    // and a server-started one at its response.created (5). The model from session.created names
    // both, and each ends at its own response.done.
    std::vector<Msg> messages;
    // The socket ends at this time after the messages.
    std::optional<uint64_t> end_ms;
    // Listed in booking order. In the first Gemini turn the usage comes from the turnComplete
    // message (50 in, 7 out, 10 cached), not from the earlier 40 and 2. The second turn opens with
    // realtimeInput at 7 and takes its input from the tool response and its tool from the
    // toolCall.
    std::vector<Expect> expect;
};

// Unlike the frame tests, one repeated letter.
std::string text_of(size_t size) { return std::string(size, 'w'); }

// The 70 KiB delta of the fragmented case; that response is measured, so its length is not
// checked.
const std::string kBigDelta = text_of(70 * 1024);

// In the first case, completion events whose response is absent, null, a string or a list open or
// finish nothing, and neither does a created with a null response. r1 is booked at 30 with 5 in
// and 2 out. After r1 has finished, the late delta, completion and created for r1 are ignored, so
// r2 counts only "de", 2 chars, and is aborted at the socket's end, 50.
const Case kCases[] = {
    {"responses: a hostile server's completions without a response object, and late events of finished ones, book nothing",
     Provider::OpenAi,
     "/v1/responses",
     {
         {Side::Client, 10, R"({"type":"response.create","model":"gpt-5","input":"q1"})"},
         {Side::Server, 20, R"({"type":"response.created","response":{"id":"r1"}})"},
         {Side::Server, 21, R"({"type":"response.output_text.delta","response_id":"r1","delta":"abc"})"},
         {Side::Server, 22, R"({"type":"response.completed"})"},
         {Side::Server, 23, R"({"type":"response.completed","response":null})"},
         {Side::Server, 24, R"({"type":"response.completed","response":"r1"})"},
         {Side::Server, 25, R"({"type":"response.failed","response":[{"id":"r1"}]})"},
         {Side::Server, 26, R"({"type":"response.created","response":null})"},
         {Side::Server, 30, R"({"type":"response.completed","response":{"id":"r1","usage":{"input_tokens":5,"output_tokens":2}}})"},
         {Side::Client, 40, R"({"type":"response.create","model":"gpt-5","input":"q2"})"},
         {Side::Server, 41, R"({"type":"response.created","response":{"id":"r2"}})"},
         {Side::Server, 42, R"({"type":"response.output_text.delta","response_id":"r1","delta":"late"})"},
         {Side::Server, 43, R"({"type":"response.output_text.delta","response_id":"r2","delta":"de"})"},
         {Side::Server, 44, R"({"type":"response.completed","response":{"id":"r1","usage":{"input_tokens":5,"output_tokens":2}}})"},
         {Side::Server, 45, R"({"type":"response.created","response":{"id":"r1"}})"},
     },
     50,
     {
         {"gpt-5", 5, 2, std::nullopt, 0, false, 10, 30, "q1"},
         {"gpt-5", std::nullopt, std::nullopt, std::nullopt, 2, true, 40, 50, "q2"},
     }},
    {"responses: two in flight, completed out of order, keyed by id",
     Provider::OpenAi,
     "/v1/responses",
     {
         {Side::Client, 10, R"({"type":"response.create","model":"gpt-5","input":"first question"})"},
         {Side::Client, 20, R"({"type":"response.create","model":"gpt-5-mini","input":"second question"})"},
         {Side::Server, 30, R"({"type":"response.created","response":{"id":"resp_1","model":"gpt-5-2025"}})"},
         {Side::Server, 31, R"({"type":"response.created","response":{"id":"resp_2"}})"},
         {Side::Server, 40, R"({"type":"response.output_text.delta","delta":"Hello"})"},
         {Side::Server, 50,
          R"({"type":"response.completed","response":{"id":"resp_2","model":"gpt-5-mini-2025","usage":)"
          R"({"input_tokens":120,"input_tokens_details":{"cached_tokens":100},"output_tokens":30,)"
          R"("output_tokens_details":{"reasoning_tokens":20}}}})"},
         {Side::Server, 60,
          R"({"type":"response.incomplete","response":{"id":"resp_1","model":"gpt-5-2025","usage":)"
          R"({"input_tokens":9,"output_tokens":4}}})"},
     },
     std::nullopt,
     {
         {"gpt-5-mini-2025", 120, 30, 100, 5, false, 20, 50, "second question"},
         {"gpt-5-2025", 9, 4, std::nullopt, 0, false, 10, 60, "first question"},
     }},
    {"responses: fragmented completion with a ping, a 70 KiB delta, a refused create",
     Provider::OpenAi,
     "/openai/v1/responses?api-version=1",
     {
         {Side::Client, 5, R"({"type":"response.create","model":"gpt-4.1","input":"bad"})"},
         {Side::Server, 6, R"({"type":"error","error":{"code":"previous_response_not_found"}})"},
         {Side::Client, 10, R"({"type":"response.create","response":{"model":"gpt-4.1","input":"hi"}})"},
         {Side::Server, 11, R"({"type":"response.created","response":{"id":"r"}})"},
         {Side::Server, 12, R"({"type":"response.output_text.delta","delta":")" + kBigDelta + R"("})", 3},
         {Side::Server, 13,
          R"({"type":"response.completed","response":{"id":"r","usage":{"input_tokens":7,"output_tokens":3}}})", 4},
     },
     std::nullopt,
     {{"gpt-4.1", 7, 3, std::nullopt, kBigDelta.size(), false, 10, 13, "\"hi\""}}},
    {"responses: socket closed mid-response, and a create never answered",
     Provider::OpenAi,
     "/v1/responses",
     {
         {Side::Client, 10, R"({"type":"response.create","model":"gpt-5","input":"q"})"},
         {Side::Server, 11, R"({"type":"response.created","response":{"id":"r1"}})"},
         {Side::Server, 12, R"({"type":"response.output_text.delta","delta":"abc"})"},
         {Side::Client, 13, R"({"type":"response.create","model":"gpt-5","input":"q2"})"},
     },
     99,
     {
         {"gpt-5", std::nullopt, std::nullopt, std::nullopt, 3, true, 10, 99, "\"q\""},
         {"gpt-5", std::nullopt, std::nullopt, std::nullopt, 0, true, 13, 99, "q2"},
     }},
    {"responses: a failed response without usage is unmeasured",
     Provider::OpenAi,
     "/v1/responses",
     {
         {Side::Server, 10, R"({"type":"response.created","response":{"id":"r1","model":"gpt-5"}})"},
         {Side::Server, 12, R"({"type":"response.output_text.delta","delta":"ab"})"},
         {Side::Server, 15, R"({"type":"response.failed","response":{"id":"r1","usage":null}})"},
     },
     std::nullopt,
     {{"gpt-5", std::nullopt, std::nullopt, std::nullopt, 2, false, 10, 15}}},
    {"realtime: session model, client items, interleaved responses with deltas by id",
     Provider::OpenAi,
     "/v1/realtime?model=gpt-realtime",
     {
         {Side::Server, 1, R"({"type":"session.created","session":{"model":"gpt-realtime-2025-08-28"}})"},
         {Side::Client, 2,
          R"({"type":"conversation.item.create","item":{"type":"message","content":[{"type":"input_text","text":"hello there"}]}})"},
         {Side::Client, 3, R"({"type":"response.create"})"},
         {Side::Server, 4, R"({"type":"response.created","response":{"id":"rt_1"}})"},
         // A server-started response (voice activity), no client create.
         {Side::Server, 5, R"({"type":"response.created","response":{"id":"rt_2"}})"},
         {Side::Server, 6, R"({"type":"response.output_text.delta","response_id":"rt_1","delta":"Hi!"})", 2},
         {Side::Server, 7, R"({"type":"response.output_audio_transcript.delta","response_id":"rt_2","delta":"Yes"})"},
         {Side::Server, 8,
          R"({"type":"response.done","response":{"id":"rt_1","usage":{"total_tokens":130,"input_tokens":100,)"
          R"("output_tokens":30,"input_token_details":{"cached_tokens":64,"text_tokens":90,"audio_tokens":10},)"
          R"("output_token_details":{"text_tokens":5,"audio_tokens":25}}}})"},
         {Side::Server, 9, R"({"type":"response.done","response":{"id":"rt_2","usage":{"input_tokens":5,"output_tokens":6}}})"},
     },
     std::nullopt,
     {
         {"gpt-realtime-2025-08-28", 100, 30, 64, 3, false, 3, 8, "hello there"},
         {"gpt-realtime-2025-08-28", 5, 6, std::nullopt, 3, false, 5, 9},
     }},
    {"realtime: model from the query, closed mid-response",
     Provider::OpenAi,
     "/v1/realtime?intent=x&model=gpt-4o-realtime-preview",
     {
         {Side::Server, 4, R"({"type":"response.created","response":{"id":"rt_1"}})"},
         {Side::Server, 6, R"({"type":"response.text.delta","response_id":"rt_1","delta":"partial"})"},
     },
     20,
     {{"gpt-4o-realtime-preview", std::nullopt, std::nullopt, std::nullopt, 7, true, 4, 20}}},
    {"gemini live: two turns in binary frames, usage once per turn, tool calls",
     Provider::Gemini,
     "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent?key=k",
     {
         {Side::Client, 1, R"({"setup":{"model":"models/gemini-live-2.5-flash"}})"},
         {Side::Server, 2, R"({"setupComplete":{}})", 1, true},
         {Side::Client, 3, R"({"clientContent":{"turns":[{"role":"user","parts":[{"text":"tell me"}]}],"turnComplete":true}})"},
         {Side::Server, 4, R"({"serverContent":{"modelTurn":{"parts":[{"text":"Once"}]}}})", 2, true},
         {Side::Server, 5,
          R"({"serverContent":{"modelTurn":{"parts":[{"text":" upon"}]}},"usageMetadata":{"promptTokenCount":40,"responseTokenCount":2}})",
          1, true},
         {Side::Server, 6,
          R"({"serverContent":{"turnComplete":true},"usageMetadata":{"promptTokenCount":50,"cachedContentTokenCount":10,)"
          R"("responseTokenCount":7,"thoughtsTokenCount":3,"toolUsePromptTokenCount":4}})",
          1, true},
         {Side::Client, 7, R"({"realtimeInput":{"audio":{"data":"AAAA","mimeType":"audio/pcm"}}})"},
         {Side::Server, 8, R"({"toolCall":{"functionCalls":[{"id":"1","name":"get_weather","args":{}}]}})"},
         {Side::Client, 9, R"({"toolResponse":{"functionResponses":[{"id":"1","response":{"t":"sunny"}}]}})"},
         {Side::Server, 10,
          R"({"serverContent":{"turnComplete":true},"usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":2}})"},
     },
     std::nullopt,
     {
         {"gemini-live-2.5-flash", 50, 7, 10, 9, false, 3, 6, "tell me"},
         {"gemini-live-2.5-flash", 8, 2, std::nullopt, 0, false, 7, 10, "sunny", {"get_weather"}},
     }},
    {"gemini live v1alpha: closed mid-turn",
     Provider::Gemini,
     "/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContent",
     {
         {Side::Client, 1, R"({"setup":{"model":"models/gemini-2.0-flash-exp"}})"},
         {Side::Client, 3, R"({"clientContent":{"turns":[{"parts":[{"text":"go"}]}],"turnComplete":true}})"},
         {Side::Server, 4, R"({"serverContent":{"outputTranscription":{"text":"spoken"}}})"},
     },
     30,
     {{"gemini-2.0-flash-exp", std::nullopt, std::nullopt, std::nullopt, 6, true, 3, 30, "go"}}},
    {"gemini live: usage after turnComplete counts for that turn, once; held turn let go by the next content",
     Provider::Gemini,
     "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent",
     {
         {Side::Client, 1, R"({"setup":{"model":"models/gemini-live-2.5-flash"}})"},
         {Side::Client, 2, R"({"clientContent":{"turns":[{"parts":[{"text":"one"}]}],"turnComplete":true}})"},
         {Side::Server, 3, R"({"serverContent":{"modelTurn":{"parts":[{"text":"abc"}]}}})"},
         {Side::Server, 4, R"({"serverContent":{"turnComplete":true}})"},
         {Side::Server, 5, R"({"usageMetadata":{"promptTokenCount":11,"responseTokenCount":3}})", 2, true},
         {Side::Client, 6, R"({"clientContent":{"turns":[{"parts":[{"text":"two"}]}],"turnComplete":true}})"},
         {Side::Server, 7, R"({"serverContent":{"modelTurn":{"parts":[{"text":"de"}]}}})"},
         {Side::Server, 8, R"({"serverContent":{"turnComplete":true}})"},
         {Side::Client, 9, R"({"clientContent":{"turns":[{"parts":[{"text":"three"}]}],"turnComplete":true}})"},
         {Side::Server, 10, R"({"serverContent":{"modelTurn":{"parts":[{"text":"f"}]}}})"},
         {Side::Server, 11,
          R"({"serverContent":{"turnComplete":true},"usageMetadata":{"promptTokenCount":30,"responseTokenCount":1}})"},
     },
     std::nullopt,
     {
         {"gemini-live-2.5-flash", 11, 3, std::nullopt, 3, false, 2, 4, "one"},
         {"gemini-live-2.5-flash", std::nullopt, std::nullopt, std::nullopt, 2, false, 6, 8, "two"},
         {"gemini-live-2.5-flash", 30, 1, std::nullopt, 1, false, 9, 11, "three"},
     }},
    {"gemini live: a turn completed without usage is finished, not aborted, at the socket's end",
     Provider::Gemini,
     "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent",
     {
         {Side::Client, 1, R"({"clientContent":{"turns":[{"parts":[{"text":"hi"}]}],"turnComplete":true}})"},
         {Side::Server, 2, R"({"serverContent":{"modelTurn":{"parts":[{"text":"hey"}]},"turnComplete":true}})"},
     },
     20,
     {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3, false, 1, 2, "hi"}}},
};

// A negotiated extensions header, with each side's context flag for the test deflaters.
struct Deflate {
    std::string_view name;
    std::string_view header;
    bool client_keeps, server_keeps;
};
constexpr Deflate kDeflateModes[] = {
    {"no deflate", "", false, false},
    {"deflate, context kept", "permessage-deflate", true, true},
    {"deflate, no context", "permessage-deflate; server_no_context_takeover; client_no_context_takeover", false, false},
};

// Runs `c`, each direction's bytes fed `byte_by_byte` or whole per message.
std::vector<WsCompletion> run(const Case& c, const Deflate& deflate, bool byte_by_byte) {
    // The meter gets the extensions header as negotiated; an empty header means frames are not
    // compressed.
    auto meter = open_ws_meter(c.provider, c.target, deflate.header);
    EXPECT_NE(meter, nullptr);
    if (!meter) return {};
    bool deflating = !deflate.header.empty();
    // One deflater per direction: each side has its own compression stream, which must see that
    // side's messages in order.
    WsDeflater client_deflater(deflate.client_keeps), server_deflater(deflate.server_keeps);
    std::vector<WsCompletion> out;
    for (const Msg& m : c.messages) {
        bool client = m.side == Side::Client;
        WsDeflater* deflater = !deflating ? nullptr : client ? &client_deflater : &server_deflater;
        // The second argument masks client frames.
        std::string bytes = ws_message(m.json, client, m.binary ? kWsBinary : kWsText, deflater, m.fragments,
                                       m.fragments > 1);
        auto data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        // A step of 1 sends each byte alone; otherwise the whole message goes in one call.
        size_t step = byte_by_byte ? 1 : data.size();
        for (size_t at = 0; at < data.size(); at += step) {
            auto piece = data.subspan(at, std::min(step, data.size() - at));
            // Every piece of a message is stamped with its at_ms, so splitting a message must not
            // move start or end times.
            auto error = client ? ws_client_bytes(*meter, piece, m.at_ms, out) : ws_server_bytes(*meter, piece, m.at_ms, out);
            // No case here contains a protocol error.
            EXPECT_FALSE(error.has_value()) << *error;
        }
    }
    if (c.end_ms) ws_end(*meter, *c.end_ms, out);
    return out;
}

TEST(WsMeter, CompletionsOfTheThreeApis) {
    // In the held-turn Gemini case, turn one completes at 4 and is booked when its usage arrives
    // at 5, still ending at 4. Turn two completes at 8 with no usage and is let go, unmeasured, by
    // the client content at 9.
    for (const Case& c : kCases) {
        for (const Deflate& deflate : kDeflateModes) {
            for (bool byte_by_byte : {false, true}) {
                // The trace names the case, the mode and the feeding, so a failure shows which of
                // the six runs broke.
                SCOPED_TRACE(c.name + " / " + std::string(deflate.name) + (byte_by_byte ? " / byte by byte" : ""));
                std::vector<WsCompletion> got = run(c, deflate, byte_by_byte);
                // got is in booking order. In "two in flight", resp_2, created second and finished
                // first, is booked first with start 20, then resp_1 from 10 to 60.
                ASSERT_EQ(got.size(), c.expect.size());
                for (size_t i = 0; i < got.size(); ++i) {
                    SCOPED_TRACE("completion " + std::to_string(i));
                    const Expect& e = c.expect[i];
                    const WsCompletion& g = got[i];
                    EXPECT_EQ(g.model, e.model);
                    EXPECT_EQ(g.usage.tokens_in, e.tokens_in);
                    EXPECT_EQ(g.usage.tokens_out, e.tokens_out);
                    EXPECT_EQ(g.usage.cache_read_tokens, e.cache_read);
                    // No case produces cache writes.
                    EXPECT_FALSE(g.usage.cache_write_tokens.has_value());
                    // Measured means at least one token count is present; the failed response
                    // whose usage is null has none and stays unmeasured.
                    EXPECT_EQ(g.usage.measured(), e.tokens_in.has_value() || e.tokens_out.has_value());
                    // Text is counted for an estimate only: a measured response carries none.
                    if (g.usage.measured()) {
                        EXPECT_FALSE(g.usage.streamed_text_chars.has_value());
                    } else {
                        EXPECT_EQ(g.usage.streamed_text_chars, e.text_chars);
                    }
                    EXPECT_EQ(g.aborted, e.aborted);
                    EXPECT_EQ(g.start_ms, e.start_ms);
                    EXPECT_EQ(g.end_ms, e.end_ms);
                    EXPECT_NE(g.request_input.find(e.input_has), std::string::npos) << g.request_input;
                    EXPECT_EQ(g.usage.tools, e.tools);
                    EXPECT_EQ(g.usage.tool_calls, e.tools.size());
                }
            }
        }
    }
}

// ws_api_for picks the API from provider and path. A trailing slash, a query and a full URL are
// accepted. A path below /v1/responses, or a provider that does not match the path, gets none. For
// Gemini, both the v1beta and v1alpha live methods, including the Constrained suffix, map to
// GeminiLive.
TEST(WsMeter, ReaderChosenByProviderAndPath) {
    struct PathCase {
        Provider provider;
        std::string_view target;
        std::optional<WsApi> api;
    };
    const PathCase cases[] = {
        {Provider::OpenAi, "/v1/responses", WsApi::Responses},
        {Provider::OpenAi, "/v1/responses/?x=1", WsApi::Responses},
        {Provider::OpenAi, "https://api.openai.com/v1/realtime?model=m", WsApi::Realtime},
        {Provider::OpenAi, "/v1/chat/completions", std::nullopt},
        {Provider::OpenAi, "/v1/responses/resp_1", std::nullopt},
        {Provider::Gemini, "/v1/responses", std::nullopt},
        {Provider::Anthropic, "/v1/realtime", std::nullopt},
        {Provider::Gemini, "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent",
         WsApi::GeminiLive},
        {Provider::Gemini,
         "/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContentConstrained?access_token=t",
         WsApi::GeminiLive},
        {Provider::Gemini, "/ws/google.ai.generativelanguage.v1beta.GenerativeService.StreamGenerateContent",
         std::nullopt},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(ws_api_for(c.provider, c.target), c.api);
        // open_ws_meter returns a meter exactly when an API is found.
        EXPECT_EQ(open_ws_meter(c.provider, c.target, "") != nullptr, c.api.has_value());
    }
}

// kMaxWsOpenResponses + 1 creates, one per millisecond: the last one pushes the oldest, model m0,
// out at once as an aborted completion, and the open set is back at the bound.
TEST(WsMeter, OpenResponsesAreBoundedOldestFinishedAsAborted) {
    auto meter = open_ws_meter(Provider::OpenAi, "/v1/responses", "");
    ASSERT_NE(meter, nullptr);
    std::vector<WsCompletion> out;
    for (size_t i = 0; i <= kMaxWsOpenResponses; ++i) {
        std::string create = ws_message(R"({"type":"response.create","model":"m)" + std::to_string(i) + R"("})", true);
        ws_client_bytes(*meter, std::span(reinterpret_cast<const uint8_t*>(create.data()), create.size()), i, out);
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].aborted);
    EXPECT_EQ(out[0].model, "m0");
    EXPECT_EQ(meter->open.size(), kMaxWsOpenResponses);
    // Ending books every response still open; a second end finds none open.
    ws_end(*meter, 1000, out);
    EXPECT_EQ(out.size(), kMaxWsOpenResponses + 1);
    ws_end(*meter, 2000, out);
    EXPECT_EQ(out.size(), kMaxWsOpenResponses + 1) << "a second end adds nothing";
}

// Responses announced beyond the bound finish the oldest as aborted; their
// late completions open or finish nothing, so each response is booked once.
TEST(WsMeter, ResponsesFinishedAtTheBoundAreNeverBookedAgain) {
    // The expected counts rely on kMaxWsOpenResponses being below 100. The first loop evicts 100
    // minus the bound responses as aborted. The second completes all 100, which books only those
    // still open, with usage, and ends nothing new.
    constexpr size_t kAnnounced = 100;
    auto meter = open_ws_meter(Provider::OpenAi, "/v1/responses", "");
    ASSERT_NE(meter, nullptr);
    std::vector<WsCompletion> out;
    auto server = [&](const std::string& json, uint64_t now) {
        std::string bytes = ws_message(json, false);
        ws_server_bytes(*meter, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), now, out);
    };
    for (size_t i = 0; i < kAnnounced; ++i) {
        server(R"({"type":"response.created","response":{"id":"r)" + std::to_string(i) + R"("}})", i);
    }
    EXPECT_EQ(out.size(), kAnnounced - kMaxWsOpenResponses);
    for (size_t i = 0; i < kAnnounced; ++i) {
        server(R"({"type":"response.completed","response":{"id":"r)" + std::to_string(i) +
                   R"(","usage":{"input_tokens":3,"output_tokens":1}}})",
               1000 + i);
    }
    // Nothing stays open, so the end adds no completion.
    ws_end(*meter, 5000, out);
    ASSERT_EQ(out.size(), kAnnounced);
    std::set<std::string> ids;
    size_t aborted = 0;
    for (const WsCompletion& done : out) {
        ASSERT_TRUE(done.response_id.has_value());
        // Each id appears once: the later completion of an evicted response books nothing.
        EXPECT_TRUE(ids.insert(*done.response_id).second) << *done.response_id << " booked twice";
        // Aborted exactly when unmeasured: evicted responses carry no usage, completed ones do.
        EXPECT_EQ(done.aborted, !done.usage.measured());
        aborted += done.aborted ? 1 : 0;
    }
    EXPECT_EQ(aborted, kAnnounced - kMaxWsOpenResponses);
}

// Masked frames are for the client only, so a masked server frame is a protocol error that stops
// the server direction.
TEST(WsMeter, ProtocolErrorStopsOneDirectionOnce) {
    auto meter = open_ws_meter(Provider::OpenAi, "/v1/responses", "");
    ASSERT_NE(meter, nullptr);
    std::vector<WsCompletion> out;
    auto feed = [&](bool client, const std::string& bytes, uint64_t now) {
        auto data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return client ? ws_client_bytes(*meter, data, now, out) : ws_server_bytes(*meter, data, now, out);
    };
    EXPECT_FALSE(feed(true, ws_message(R"({"type":"response.create","model":"gpt-5"})", true), 1));
    // A masked server frame: the server direction stops, reported once.
    auto error = feed(false, ws_message(R"({"type":"response.created","response":{"id":"r"}})", true), 2);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("masked"), std::string::npos);
    // The stopped direction returns no error again and does not read this completion.
    EXPECT_FALSE(feed(false, ws_message(R"({"type":"response.completed","response":{"id":"r"}})", false), 3));
    // The client direction goes on.
    EXPECT_FALSE(feed(true, ws_message(R"({"type":"response.create","model":"gpt-5-mini"})", true), 4));
    // Both creates are still open, since the first never saw its response once the created frame
    // was refused. Both are booked at the end, in the order they were created.
    ws_end(*meter, 9, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].aborted);
    EXPECT_EQ(out[1].model, "gpt-5-mini");
}

}  // namespace
}  // namespace quib::ws
