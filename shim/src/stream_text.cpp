// Answer text of stream events, one reader per provider. Each reader walks
// only the keys its provider writes text under; anything of another shape
// counts 0. Counts saturate rather than wrap.
#include "quib/stream_text.h"

#include <algorithm>
#include <limits>

#include "quib/json_read.h"

namespace quib {
namespace {

using simdjson::dom::element;
using OptElement = std::optional<element>;

// For example, a = max-1 and b = 5 gives max instead of wrapping to 3.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Counts the byte length of the string. An absent value or a non-string value counts 0.
uint64_t string_bytes(OptElement value) { return json_string(value).value_or("").size(); }

// --- Anthropic --------------------------------------------------------------

struct AnthropicDeltaKind {
    std::string_view type;
    std::string_view key;
};
// Each delta type is paired with the key that holds its text. Any other delta type counts 0.
constexpr std::array<AnthropicDeltaKind, 3> kAnthropicDeltaKinds = {{
    {"text_delta", "text"},
    {"thinking_delta", "thinking"},
    {"input_json_delta", "partial_json"},
}};

uint64_t anthropic_text(element event) {
    // Only content_block_delta events carry countable text.
    if (json_string(json_field(event, "type")) != "content_block_delta") return 0;
    OptElement delta = json_field(event, "delta");
    std::optional<std::string_view> type = json_string(json_field(delta, "type"));
    // A missing type is nullopt, and nullopt equals no entry in the table.
    for (const AnthropicDeltaKind& kind : kAnthropicDeltaKinds) {
        if (type == kind.type) return string_bytes(json_field(delta, kind.key));
    }
    return 0;
}

// --- OpenAI -----------------------------------------------------------------

// A chat completion chunk's choices: content, refusal and tool-call arguments.
uint64_t openai_chat_text(simdjson::dom::array choices) {
    uint64_t bytes = 0;
    // For each choice, the count sums its content, its refusal and every tool call's function
    // arguments, saturating at the maximum.
    for (element choice : choices) {
        OptElement delta = json_field(choice, "delta");
        bytes = saturating_add(bytes, string_bytes(json_field(delta, "content")));
        bytes = saturating_add(bytes, string_bytes(json_field(delta, "refusal")));
        if (auto calls = json_array(json_field(delta, "tool_calls"))) {
            for (element call : *calls) {
                bytes = saturating_add(bytes, string_bytes(json_field(json_field(call, "function"), "arguments")));
            }
        }
    }
    return bytes;
}

uint64_t openai_text(element event) {
    // A choices array takes precedence. Without one, only events whose type is listed in
    // kOpenAiTextDeltaEvents count, and they count their delta string.
    if (auto choices = json_array(json_field(event, "choices"))) return openai_chat_text(*choices);
    std::optional<std::string_view> type = json_string(json_field(event, "type"));
    if (!type || std::ranges::find(kOpenAiTextDeltaEvents, *type) == kOpenAiTextDeltaEvents.end()) return 0;
    return string_bytes(json_field(event, "delta"));
}

// --- Gemini -----------------------------------------------------------------

uint64_t gemini_text(element event) {
    uint64_t bytes = 0;
    // Parts are read from each candidate's content.parts, and candidates without them add nothing.
    if (auto candidates = json_array(json_field(event, "candidates"))) {
        for (element candidate : *candidates) {
            if (OptElement parts = json_field(json_field(candidate, "content"), "parts")) {
                bytes = saturating_add(bytes, gemini_parts_text_bytes(*parts));
            }
        }
    }
    return bytes;
}

}  // namespace

// Text parts count their string bytes. Function-call args are measured by their minified JSON, so
// args {"a": 1} count as {"a":1}, which is 7 bytes.
uint64_t gemini_parts_text_bytes(element parts) {
    auto list = json_array(parts);
    if (!list) return 0;
    uint64_t bytes = 0;
    for (element part : *list) {
        bytes = saturating_add(bytes, string_bytes(json_field(part, "text")));
        if (OptElement args = json_field(json_field(part, "functionCall"), "args")) {
            bytes = saturating_add(bytes, simdjson::minify(*args).size());
        }
    }
    return bytes;
}

uint64_t event_text_bytes(Provider provider, element event) {
    // A non-object event counts 0 for every provider.
    if (!event.is_object()) return 0;
    switch (provider) {
        case Provider::Anthropic: return anthropic_text(event);
        case Provider::OpenAi: return openai_text(event);
        case Provider::Gemini: return gemini_text(event);
    }
    return 0;
}

// A substring test run before any parse. A false result lets the caller skip parsing, while a true
// result may still count 0 once the event is parsed.
bool may_carry_text(Provider provider, std::string_view payload) {
    return payload.find(provider_info(provider).text_hint) != std::string_view::npos;
}

}  // namespace quib
