// The hand-off of a finished HTTP/2 stream's captured response: a fetch of a
// whole conversation seeds the chat cache with its size; anything else does not.
#include <gtest/gtest.h>

#include <string>

#include "exchange/chat_cache.h"
#include "exchange/captured.h"

namespace quib {
namespace {

constexpr uint64_t kNow = 1'000'000;

// A completion in `chat` with a system prompt long enough to be cached.
std::optional<PromptSplit> complete_in(std::string_view chat, char system_letter) {
    std::string body = R"({"model":"claude-x","system":")" + std::string(4000, system_letter) + R"(","prompt":"hi"})";
    return process_chat_cache().split_prompt(body, chat, 0, kNow);
}

TEST(HandleCapturedExchange, ConversationFetchSeedsTheChatCache) {
    const std::string conversation =
        R"({"chat_messages":[{"uuid":"a","text":"0123456789"},{"uuid":"b","parent_message_uuid":"a","text":"01234567890123456789"}],)"
        R"("current_leaf_message_uuid":"b"})";
    struct Case {
        const char* name;
        const char* method;
        std::string chat;
        char system_letter;
        uint64_t history;
    };
    const Case cases[] = {
        {"GET of the conversation", "GET", "seeded-chat", 's', 30},
        {"POST to it", "POST", "posted-chat", 'p', 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "/api/organizations/o/chat_conversations/" + c.chat + "?tree=True";
        handle_captured_exchange(1, "claude.example", c.method, path, "", conversation);
        auto split = complete_in(c.chat, c.system_letter);
        ASSERT_TRUE(split.has_value());
        // Prefix (4002 characters with its quotes) and history are both cache writes.
        EXPECT_EQ(split->cache_write, 4002 + c.history);
        EXPECT_EQ(split->cache_read, 0u);
    }
}

}  // namespace
}  // namespace quib
