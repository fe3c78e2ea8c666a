#pragma once
// A small model of the provider's prompt cache, used when a completion's
// tokens are estimated. It splits one request's characters into fresh,
// cache-read and cache-write parts from two bounded memories:
//
//   prefixes       prefix key (model, system prompt, tools) → last time seen
//   conversations  chat id key → characters the conversation holds so far
//
// A prefix or conversation seen within the last five minutes with the same
// model is a cache read; otherwise its characters are written to the cache.
// Conversation sizes are also seeded from the web app's own fetches of whole
// conversations; a seeded size is never a read. Each map has its own lock and
// the two are never held together. Time is passed in by the caller.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace quib {

inline constexpr uint64_t kPromptCacheTtlMs = 300'000;
inline constexpr size_t kMaxCachedPrefixes = 64;
inline constexpr size_t kMaxCachedConversations = 512;
// Prefixes shorter than this are not cached by the provider.
inline constexpr uint64_t kMinCachedPrefixChars = 3072;
// Per tool with an input schema, beyond its name, description and schema.
inline constexpr uint64_t kToolOverheadChars = 40;
// Added once to the prefix of a request that defines tools.
inline constexpr uint64_t kToolsPreambleChars = 840;
// Tool characters weigh 1.171875 = 75/64 in the prefix.
inline constexpr uint64_t kToolWeightNumerator = 75;
inline constexpr uint64_t kToolWeightDenominator = 64;

struct PromptSplit {
    uint64_t fresh = 0;
    uint64_t cache_read = 0;
    uint64_t cache_write = 0;
    bool operator==(const PromptSplit&) const = default;
};

struct ConversationEntry {
    uint64_t chars = 0;
    // 0 for seeded entries.
    uint64_t last_seen = 0;
    uint64_t model_key = 0;
    // The size came from a conversation fetch, not from a completion.
    bool seeded = false;
};

// What the cache model reads from a completion request body.
struct PromptShape {
    uint64_t model_key = 0;
    uint64_t prefix_key = 0;
    // System prompt plus weighted tool characters.
    uint64_t prefix_chars = 0;
    uint64_t fresh_chars = 0;
    // Characters this turn adds to the conversation: prompt plus attachments.
    uint64_t turn_chars = 0;
};

// Reads a completion request body: the raw JSON texts of "model", "tools",
// "system", "prompt" and "attachments" (null counts as missing). Nothing when
// the body is not a JSON object. Pure.
std::optional<PromptShape> prompt_shape(std::string_view body);

class ChatCache {
public:
    // Splits a completion request's characters. Nothing (the caller then
    // counts the whole body) when the body is not a JSON object or its prefix
    // is below kMinCachedPrefixChars. Remembers the prefix, and with a chat id
    // grows the conversation by this turn and `output_chars`.
    std::optional<PromptSplit> split_prompt(std::string_view body, std::optional<std::string_view> chat_id,
                                            uint64_t output_chars, uint64_t now_ms);

    // Records the size of a fetched conversation.
    void seed_conversation(std::string_view chat_id, uint64_t chars);

private:
    // Whether the prefix was seen within the TTL; stores `now_ms` for it.
    bool touch_prefix(uint64_t prefix_key, uint64_t now_ms);

    struct History {
        uint64_t chars = 0;
        bool hit = false;
    };
    // The conversation's size before this turn, then grows it by `added`.
    History advance_conversation(uint64_t conversation_key, uint64_t model_key, uint64_t added, uint64_t now_ms);

    std::mutex prefixes_mutex_;
    std::unordered_map<uint64_t, uint64_t> prefixes_;
    std::mutex conversations_mutex_;
    std::unordered_map<uint64_t, ConversationEntry> conversations_;
};

// The process-wide cache, created on first use.
ChatCache& process_chat_cache();

// The seeding hook for the end of an exchange: when the request fetched a
// whole conversation and `response_body` (decoded) gives its size, seeds the
// cache and returns the size for the caller's debug line.
std::optional<uint64_t> seed_from_conversation_fetch(ChatCache& cache, std::optional<std::string_view> method,
                                                     std::optional<std::string_view> path,
                                                     std::string_view response_body);

}  // namespace quib
