/*
 * Finds the chat id in web-app request paths, recognises a GET of a whole conversation, and sizes
 * a fetched conversation by summing the character lengths of message text, tool inputs and
 * results, and attachment extracts. conversation_chars parses the body once and records each
 * message under its uuid with its parent and size. It then walks from the current leaf up through
 * the parents and sums only that branch. When no leaf is usable it falls back to the total of all
 * messages. The sizing helpers nest: a message holds content blocks, and blocks can hold nested
 * content.
 */
#include "exchange/conversation.h"

#include <simdjson.h>

#include <string>
#include <unordered_map>

#include "quib/json_read.h"

namespace quib {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::string_view kChatMarker = "/chat_conversations/";

// Byte length of the decoded string under `key`, 0 when missing or not a string.
uint64_t string_length(element value, std::string_view key) {
    return json_string(json_field(value, key)).value_or(std::string_view{}).size();
}

// Text, title and url of objects, recursively through "content"; strings count
// their length; arrays their elements. Depth is bounded by the parser's.
uint64_t nested_size(element value) {
    switch (value.type()) {
        case element_type::OBJECT: {
            // Example: {"text":"hi","title":"abc"} gives 2 + 3 + 0 = 5, plus whatever its
            // "content" holds.
            uint64_t size = string_length(value, "text") + string_length(value, "title") + string_length(value, "url");
            if (std::optional<element> content = json_field(value, "content")) size += nested_size(*content);
            return size;
        }
        case element_type::ARRAY: {
            uint64_t size = 0;
            if (std::optional<simdjson::dom::array> items = json_array(value)) {
                for (element item : *items) size += nested_size(item);
            }
            return size;
        }
        case element_type::STRING:
            return json_string(value).value_or(std::string_view{}).size();
        case element_type::INT64:
        case element_type::UINT64:
        case element_type::DOUBLE:
        case element_type::BOOL:
        case element_type::NULL_VALUE:
            return 0;
    }
    return 0;
}

uint64_t block_size(element block) {
    std::string_view type = json_string(json_field(block, "type")).value_or(std::string_view{});
    if (type == "tool_use") {
        uint64_t size = string_length(block, "name");
        // The input counts as its minified JSON text; {"q": 1} becomes {"q":1}, which is 7
        // characters.
        if (std::optional<element> input = json_field(block, "input")) size += simdjson::minify(*input).size();
        return size;
    }
    if (type == "tool_result") {
        uint64_t size = string_length(block, "name");
        if (std::optional<element> content = json_field(block, "content")) size += nested_size(*content);
        return size;
    }
    // Thinking blocks and token budgets add nothing; any other type, a missing one included,
    // counts only its "text".
    if (type == "thinking" || type == "redacted_thinking" || type == "token_budget") return 0;
    return string_length(block, "text");
}

uint64_t message_size(element message) {
    uint64_t size = 0;
    // A "content" array takes precedence; the message's own "text" is read only when there is no
    // such array.
    if (std::optional<simdjson::dom::array> content = json_array(json_field(message, "content"))) {
        for (element block : *content) size += block_size(block);
    } else {
        size += string_length(message, "text");
    }
    // Attachments add only their "extracted_content" length.
    if (std::optional<simdjson::dom::array> attachments = json_array(json_field(message, "attachments"))) {
        for (element attachment : *attachments) size += string_length(attachment, "extracted_content");
    }
    return size;
}

// One message's parent link and size, kept under its uuid.
struct MessageNode {
    std::optional<std::string_view> parent;
    uint64_t size = 0;
    bool on_branch = false;  // already counted in the current branch
};

}  // namespace

std::optional<std::string_view> chat_id_from_path(std::string_view path) {
    size_t marker = path.find(kChatMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    std::string_view rest = path.substr(marker + kChatMarker.size());
    // With no "/" or "?", find_first_of gives npos and the whole rest is the id;
    // "/api/chat_conversations/abc?x=1" gives "abc".
    std::string_view id = rest.substr(0, rest.find_first_of("/?"));
    if (id.empty()) return std::nullopt;
    return id;
}

bool is_conversation_fetch(std::optional<std::string_view> method, std::optional<std::string_view> path) {
    // An absent method compares unequal to "GET", and the comparison is case-sensitive.
    if (method != std::optional<std::string_view>("GET") || !path) return false;
    std::optional<std::string_view> id = chat_id_from_path(*path);
    if (!id) return false;
    // The id is a view into the path; look at what follows it.
    size_t after = static_cast<size_t>(id->data() - path->data()) + id->size();
    // ".../chat_conversations/abc/completion" has a "/" after the id, so it is not a fetch.
    return after == path->size() || (*path)[after] == '?';
}

std::optional<uint64_t> conversation_chars(std::string_view body) {
    simdjson::dom::parser parser;
    std::optional<element> root = parse_json(parser, body);
    if (!root) return std::nullopt;
    std::optional<simdjson::dom::array> messages = json_array(json_field(*root, "chat_messages"));
    if (!messages) return std::nullopt;

    // Views into the parser's string buffer, valid while `parser` lives.
    std::unordered_map<std::string_view, MessageNode> nodes;
    uint64_t total = 0;
    for (element message : *messages) {
        std::optional<std::string_view> uuid = json_string(json_field(message, "uuid"));
        // A message without a string uuid is skipped and does not count toward the total either.
        if (!uuid) continue;
        MessageNode node{json_string(json_field(message, "parent_message_uuid")), message_size(message)};
        total += node.size;
        // On a duplicate uuid, both sizes go into the total but the map keeps only the later node.
        nodes[*uuid] = node;
    }

    std::optional<std::string_view> leaf = json_string(json_field(*root, "current_leaf_message_uuid"));
    if (!leaf || nodes.empty()) return total;
    auto found = nodes.find(*leaf);
    if (found == nodes.end()) return total;

    // Each message counts once, so a cyclic parent chain ends where it loops.
    uint64_t branch = 0;
    // The walk ends at a root, at a parent that is not in the map, or at a node already counted.
    // Example: leaf C (10) → B (5) → A (3) gives 18, and sibling branches are left out.
    while (found != nodes.end() && !found->second.on_branch) {
        found->second.on_branch = true;
        branch += found->second.size;
        if (!found->second.parent) break;
        found = nodes.find(*found->second.parent);
    }
    return branch;
}

}  // namespace quib
