/*
 * Estimates how many prompt characters of a request are fresh, read from a provider-side prompt
 * cache, or written to it. prompt_shape reads the body's model, tools, system, prompt and
 * attachments members. It turns them into character counts plus hashed keys for the model and for
 * the system-and-tools prefix. ChatCache keeps two capped maps, each under its own mutex: the
 * last-seen time per prefix key, and accumulated characters per conversation. split_prompt
 * combines both maps. seed_from_conversation_fetch sets a conversation's size from a fetched
 * conversation.
 */
#include "exchange/chat_cache.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "exchange/conversation.h"
#include "exchange/siphash.h"
#include "quib/json_read.h"
#include "quib/result.h"

namespace quib {
namespace {

// One 0xff byte is hashed after each variable-length part, so system "ab" with tools "c" hashes
// differently from system "a" with tools "bc".
constexpr char kHashTerminator = '\xff';
constexpr std::string_view kTerminator(&kHashTerminator, 1);

// The sum clamps at the maximum instead of wrapping, so huge lengths cannot wrap around into small
// totals.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Gives a fixed byte order whatever the host, so the same value always hashes the same; for
// example, 1 becomes 01 followed by seven zero bytes.
std::array<char, 8> little_endian(uint64_t value) {
    std::array<char, 8> bytes{};
    for (char& byte : bytes) {
        byte = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    return bytes;
}

// Raw text of a JSON value exactly as written in the document (quotes and
// escapes included, trailing whitespace trimmed). The view points into the
// parsed buffer.
Result<std::string_view> raw_value_text(simdjson::ondemand::value value) {
    simdjson::ondemand::json_type type;
    if (value.type().get(type) != simdjson::SUCCESS) return fail("bad value");
    std::string_view raw;
    switch (type) {
        case simdjson::ondemand::json_type::array: {
            simdjson::ondemand::array array;
            if (value.get_array().get(array) != simdjson::SUCCESS || array.raw_json().get(raw) != simdjson::SUCCESS) {
                return fail("bad array");
            }
            break;
        }
        case simdjson::ondemand::json_type::object: {
            simdjson::ondemand::object object;
            if (value.get_object().get(object) != simdjson::SUCCESS ||
                object.raw_json().get(raw) != simdjson::SUCCESS) {
                return fail("bad object");
            }
            break;
        }
        case simdjson::ondemand::json_type::number:
        case simdjson::ondemand::json_type::string:
        case simdjson::ondemand::json_type::boolean:
        case simdjson::ondemand::json_type::null:
            raw = value.raw_json_token();
            break;
    }
    // The token view can carry whitespace up to the next token. Trimming it keeps lengths and
    // hashed bytes independent of spacing after a value.
    size_t end = raw.find_last_not_of(" \t\n\r");
    return end == std::string_view::npos ? std::string_view{} : raw.substr(0, end + 1);
}

// Whole-document check (integers beyond 64 bits are accepted); the ondemand
// reader below only checks what it visits.
bool is_valid_json(std::string_view bytes) {
    simdjson::dom::parser validator;
    return parse_json(validator, bytes).has_value();
}

// Raw texts of the members of a JSON object named by `keys`; a null member
// counts as missing and a later duplicate replaces an earlier one. Nothing
// when `padded` is not one valid JSON object. Views point into `padded`.
template <size_t N>
std::optional<std::array<std::optional<std::string_view>, N>> object_members(
    simdjson::ondemand::parser& parser, const simdjson::padded_string& padded,
    const std::array<std::string_view, N>& keys) {
    // The ondemand reader only parses what it visits, so validating first means a body broken
    // anywhere yields no members at all.
    if (!is_valid_json(std::string_view(padded.data(), padded.size()))) return std::nullopt;
    simdjson::ondemand::document document;
    simdjson::ondemand::object object;
    if (parser.iterate(padded).get(document) != simdjson::SUCCESS ||
        document.get_object().get(object) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    std::array<std::optional<std::string_view>, N> members;
    for (auto field_result : object) {
        simdjson::ondemand::field field;
        std::string_view key;
        if (std::move(field_result).get(field) != simdjson::SUCCESS || field.unescaped_key().get(key) != simdjson::SUCCESS) {
            return std::nullopt;
        }
        auto wanted = std::find(keys.begin(), keys.end(), key);
        if (wanted == keys.end()) continue;
        Result<std::string_view> raw = raw_value_text(field.value());
        if (!raw) return std::nullopt;
        auto& slot = members[static_cast<size_t>(wanted - keys.begin())];
        // The literal null is treated as absent; `"system": null` then counts zero characters,
        // like a body with no system member.
        if (*raw == "null") {
            slot.reset();
        } else {
            slot = *raw;
        }
    }
    return members;
}

// These are raw lengths with quotes and escapes included; for example, the string hi counts 4.
uint64_t raw_length(const std::optional<std::string_view>& raw) { return raw ? raw->size() : 0; }

// Characters of one element of "tools": name, description, overhead and
// input schema for a tool object with a schema, its raw length otherwise.
uint64_t tool_chars(std::string_view element) {
    if (!element.starts_with('{')) return element.size();
    static constexpr std::array<std::string_view, 3> kToolKeys = {"name", "description", "input_schema"};
    simdjson::ondemand::parser parser;
    simdjson::padded_string padded(element);
    auto tool = object_members(parser, padded, kToolKeys);
    // A tool with no input_schema, or one that is not a valid object, counts its whole raw length.
    if (!tool || !(*tool)[2]) return element.size();
    // Example: name `"get"` (5), no description (0), and schema `{}` (2) give 7 plus
    // kToolOverheadChars.
    return raw_length((*tool)[0]) + raw_length((*tool)[1]) + kToolOverheadChars + (*tool)[2]->size();
}

// Tool characters of a "tools" value: the per-tool sum for an array, the raw
// length for anything else.
uint64_t tools_chars(std::string_view tools) {
    if (!tools.starts_with('[')) return tools.size();
    simdjson::ondemand::parser parser;
    simdjson::padded_string padded(tools);
    simdjson::ondemand::document document;
    simdjson::ondemand::array array;
    if (parser.iterate(padded).get(document) != simdjson::SUCCESS ||
        document.get_array().get(array) != simdjson::SUCCESS) {
        return tools.size();
    }
    uint64_t total = 0;
    for (auto element_result : array) {
        simdjson::ondemand::value element;
        // Any unreadable element makes the whole value count its raw length, rather than a partial
        // sum.
        if (std::move(element_result).get(element) != simdjson::SUCCESS) return tools.size();
        Result<std::string_view> raw = raw_value_text(element);
        if (!raw) return tools.size();
        total = saturating_add(total, tool_chars(*raw));
    }
    return total;
}

// The presence flag is hashed first, so a missing model and every named model get different keys.
uint64_t model_key(const std::optional<std::string_view>& model) {
    std::array<char, 8> present = little_endian(model ? 1 : 0);
    if (!model) return siphash13_zero_key(std::string_view(present.data(), present.size()));
    std::array<std::string_view, 3> parts = {std::string_view(present.data(), present.size()), *model, kTerminator};
    return siphash13_zero_key(parts);
}

// The prefix key covers the model key, system and tools, so a change in any of them starts a new
// prefix.
uint64_t prefix_key(uint64_t model, const std::optional<std::string_view>& system,
                    const std::optional<std::string_view>& tools) {
    std::array<char, 8> model_bytes = little_endian(model);
    std::array<std::string_view, 5> parts = {std::string_view(model_bytes.data(), model_bytes.size()),
                                             system.value_or(""), kTerminator, tools.value_or(""), kTerminator};
    return siphash13_zero_key(parts);
}

// The key depends on the chat id only; a model change is caught in advance_conversation through
// the stored model key.
uint64_t conversation_key(std::string_view chat_id) {
    std::array<std::string_view, 2> parts = {chat_id, kTerminator};
    return siphash13_zero_key(parts);
}

// Removes the entry whose time is smallest.
template <typename Map, typename TimeOf>
void evict_oldest(Map& map, TimeOf time_of) {
    // This is a linear scan, run only when an insert pushes a map one past its cap, so each map
    // stays at its cap.
    auto oldest = std::min_element(map.begin(), map.end(),
                                   [&](const auto& a, const auto& b) { return time_of(a.second) < time_of(b.second); });
    if (oldest != map.end()) map.erase(oldest);
}

}  // namespace

std::optional<PromptShape> prompt_shape(std::string_view body) {
    enum Member : size_t { kModel, kTools, kSystem, kPrompt, kAttachments };
    static constexpr std::array<std::string_view, 5> kRequestKeys = {"model", "tools", "system", "prompt",
                                                                     "attachments"};
    simdjson::ondemand::parser parser;
    simdjson::padded_string padded(body);
    auto request = object_members(parser, padded, kRequestKeys);
    if (!request) return std::nullopt;
    const auto& model = (*request)[kModel];
    const auto& tools = (*request)[kTools];
    const auto& system = (*request)[kSystem];
    const auto& prompt = (*request)[kPrompt];
    const auto& attachments = (*request)[kAttachments];

    uint64_t tool_total = tools ? tools_chars(*tools) : 0;
    // Rounds tool_total × 75/64 half away from zero.
    uint64_t weighted_tools = (tool_total * kToolWeightNumerator + kToolWeightDenominator / 2) / kToolWeightDenominator;

    PromptShape shape;
    shape.model_key = model_key(model);
    shape.prefix_key = prefix_key(shape.model_key, system, tools);
    // The preamble counts only when the tools came to a nonzero number of characters.
    shape.prefix_chars = raw_length(system) + weighted_tools + (tool_total != 0 ? kToolsPreambleChars : 0);
    shape.turn_chars = raw_length(prompt) + raw_length(attachments);
    // Example: a 1000-byte body with tools 300 and system 200 but no prompt member gives 500 fresh
    // characters.
    shape.fresh_chars = prompt ? shape.turn_chars
                               : saturating_sub(body.size(), raw_length(tools) + raw_length(system));
    return shape;
}

bool ChatCache::touch_prefix(uint64_t key, uint64_t now_ms) {
    std::lock_guard lock(prefixes_mutex_);
    auto found = prefixes_.find(key);
    // Now earlier than the stored time gives 0, which counts as within the TTL.
    bool hit = found != prefixes_.end() && saturating_sub(now_ms, found->second) <= kPromptCacheTtlMs;
    // The time is refreshed on both a hit and a miss, so a second identical prefix within the TTL
    // hits, and steady reuse keeps it alive.
    prefixes_[key] = now_ms;
    if (prefixes_.size() > kMaxCachedPrefixes) evict_oldest(prefixes_, [](uint64_t seen) { return seen; });
    return hit;
}

// Returns the size as it was before this turn; the turn's input and output are added for the next
// call.
ChatCache::History ChatCache::advance_conversation(uint64_t key, uint64_t model, uint64_t added, uint64_t now_ms) {
    std::lock_guard lock(conversations_mutex_);
    auto [entry, inserted] = conversations_.try_emplace(key, ConversationEntry{0, now_ms, model, false});
    ConversationEntry& conversation = entry->second;
    History history;
    history.chars = conversation.chars;
    // A seeded entry never hits on its first turn, so its history is counted as a cache write.
    history.hit = !conversation.seeded && conversation.model_key == model &&
                  saturating_sub(now_ms, conversation.last_seen) <= kPromptCacheTtlMs;
    conversation.chars = saturating_add(conversation.chars, added);
    conversation.last_seen = now_ms;
    conversation.seeded = false;
    conversation.model_key = model;
    // Seeded entries keep last_seen 0, so they are evicted before any conversation that has had a
    // turn.
    if (conversations_.size() > kMaxCachedConversations) {
        evict_oldest(conversations_, [](const ConversationEntry& e) { return e.last_seen; });
    }
    return history;
}

std::optional<PromptSplit> ChatCache::split_prompt(std::string_view body, std::optional<std::string_view> chat_id,
                                                   uint64_t output_chars, uint64_t now_ms) {
    std::optional<PromptShape> shape = prompt_shape(body);
    // Prefixes under kMinCachedPrefixChars get no split at all, not an all-fresh one.
    if (!shape || shape->prefix_chars < kMinCachedPrefixChars) return std::nullopt;

    PromptSplit split;
    split.fresh = shape->fresh_chars;
    if (touch_prefix(shape->prefix_key, now_ms)) {
        split.cache_read = shape->prefix_chars;
    } else {
        split.cache_write = shape->prefix_chars;
    }
    // Example: a prefix of 5000 that hits, plus a history of 2000 that hits, gives cache_read
    // 7000; if the history misses, 2000 goes to cache_write instead.
    if (chat_id) {
        History history = advance_conversation(conversation_key(*chat_id), shape->model_key,
                                               saturating_add(shape->turn_chars, output_chars), now_ms);
        uint64_t& target = history.hit ? split.cache_read : split.cache_write;
        target = saturating_add(target, history.chars);
    }
    return split;
}

// Seeding an existing entry only replaces its size and keeps its time, model and seeded flag, so
// an active conversation can still hit on its next turn.
void ChatCache::seed_conversation(std::string_view chat_id, uint64_t chars) {
    uint64_t key = conversation_key(chat_id);
    std::lock_guard lock(conversations_mutex_);
    auto found = conversations_.find(key);
    if (found != conversations_.end()) {
        found->second.chars = chars;
        return;
    }
    conversations_.emplace(key, ConversationEntry{chars, 0, 0, true});
    if (conversations_.size() > kMaxCachedConversations) {
        evict_oldest(conversations_, [](const ConversationEntry& e) { return e.last_seen; });
    }
}

// A function-local static, so it is built once on first use and shared by every thread.
ChatCache& process_chat_cache() {
    static ChatCache cache;
    return cache;
}

std::optional<uint64_t> seed_from_conversation_fetch(ChatCache& cache, std::optional<std::string_view> method,
                                                     std::optional<std::string_view> path,
                                                     std::string_view response_body) {
    if (!is_conversation_fetch(method, path)) return std::nullopt;
    std::optional<std::string_view> chat_id = chat_id_from_path(*path);
    std::optional<uint64_t> chars = conversation_chars(response_body);
    // Both the chat id from the path and the size from the body are needed; without either,
    // nothing is seeded.
    if (!chat_id || !chars) return std::nullopt;
    cache.seed_conversation(*chat_id, *chars);
    return chars;
}

}  // namespace quib
