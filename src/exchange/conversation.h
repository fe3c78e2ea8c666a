#pragma once
// Claude web-app conversation resources: the chat id in a request path, and
// the size of a fetched conversation's current branch. Pure functions.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quib {

// The text after the first "/chat_conversations/" up to the next "/", "?" or
// the end; nothing when the marker is missing or the id is empty. The view
// points into `path`.
std::optional<std::string_view> chat_id_from_path(std::string_view path);

// A GET of a whole conversation: the path has a chat id and nothing after it
// but an optional query string.
bool is_conversation_fetch(std::optional<std::string_view> method, std::optional<std::string_view> path);

// Characters held by the current branch of a fetched conversation (the
// messages from "current_leaf_message_uuid" up through their parents), or of
// all messages when the leaf is missing or unknown. Nothing when the body is
// not JSON or has no "chat_messages" array.
std::optional<uint64_t> conversation_chars(std::string_view body);

}  // namespace quib
