#pragma once
// The answer text one stream event carries: what an estimate counts when the
// provider reported no usage. One reading per provider, used for every
// transport (event streams over HTTP/1.1 and HTTP/2, WebSocket messages), so
// the same events give the same count whatever carried them.
//
//   Anthropic  content_block_delta: text_delta "text", thinking_delta
//              "thinking", input_json_delta "partial_json"
//   OpenAI     chat completion chunks: choices[].delta "content", "refusal"
//              and tool_calls[].function "arguments"; Responses and Realtime
//              events named in kOpenAiTextDeltaEvents: their "delta" string
//   Gemini     candidates[].content.parts[] "text", and the arguments of a
//              part's functionCall ("args", counted as compact JSON)
//
// Lengths are bytes of the decoded strings. Pure: JSON in, a count out.
#include <array>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "quib/provider.h"

namespace quib {

// OpenAI Responses (over SSE or a WebSocket) and Realtime events whose
// "delta" string is answer text (or tool-call arguments).
inline constexpr std::array<std::string_view, 9> kOpenAiTextDeltaEvents = {
    "response.output_text.delta",
    "response.refusal.delta",
    "response.function_call_arguments.delta",
    "response.reasoning_text.delta",
    "response.reasoning_summary_text.delta",
    "response.text.delta",
    "response.audio_transcript.delta",
    "response.output_audio_transcript.delta",
    "response.custom_tool_call_input.delta",
};

// The text bytes `event` (one parsed stream event) carries for `provider`;
// 0 for events that carry none, or that are not objects.
uint64_t event_text_bytes(Provider provider, simdjson::dom::element event);

// Text bytes of a Gemini "parts" array: each part's "text" and its
// functionCall's "args" as compact JSON. 0 when `parts` is not an array.
uint64_t gemini_parts_text_bytes(simdjson::dom::element parts);

// Whether an event payload may carry text for `provider`: a cheap substring
// test made before parsing (false means event_text_bytes would give 0).
bool may_carry_text(Provider provider, std::string_view payload);

}  // namespace quib
