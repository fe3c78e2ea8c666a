/*
 * Estimates how much text a conversation fetch carries. The path tests pick out a GET of one
 * conversation. conversation_chars parses the response, sizes each message from its content blocks
 * and attachments, and sums the messages on the branch from the current leaf back through parent
 * links. Sizes are byte lengths of decoded strings, not tokens.
 */
#include "claude/conversation.h"

#include <simdjson.h>

#include <string>
#include <unordered_map>

namespace quib {
namespace {

constexpr std::string_view kChatMarker = "/chat_conversations/";

// Byte length of the decoded string under `key`, 0 when missing or not a string.
uint64_t string_length(simdjson::dom::element value, std::string_view key) {
    std::string_view text;
    if (value[key].get_string().get(text) != simdjson::SUCCESS) return 0;
    return text.size();
}

// Text, title and url of objects, recursively through "content"; strings count
// their length; arrays their elements. Depth is bounded by the parser's.
uint64_t nested_size(simdjson::dom::element value) {
    switch (value.type()) {
        case simdjson::dom::element_type::OBJECT: {
            // Only these three keys and a nested "content" count; any other field of the object
            // adds nothing.
            uint64_t size = string_length(value, "text") + string_length(value, "title") + string_length(value, "url");
            simdjson::dom::element content;
            if (value["content"].get(content) == simdjson::SUCCESS) size += nested_size(content);
            return size;
        }
        case simdjson::dom::element_type::ARRAY: {
            uint64_t size = 0;
            simdjson::dom::array items;
            if (value.get_array().get(items) != simdjson::SUCCESS) return 0;
            for (simdjson::dom::element item : items) size += nested_size(item);
            return size;
        }
        case simdjson::dom::element_type::STRING: {
            std::string_view text;
            return value.get_string().get(text) == simdjson::SUCCESS ? text.size() : 0;
        }
        case simdjson::dom::element_type::INT64:
        case simdjson::dom::element_type::UINT64:
        case simdjson::dom::element_type::DOUBLE:
        case simdjson::dom::element_type::BOOL:
        case simdjson::dom::element_type::NULL_VALUE:
            return 0;
    }
    return 0;
}

uint64_t block_size(simdjson::dom::element block) {
    std::string_view type;
    if (block["type"].get_string().get(type) != simdjson::SUCCESS) type = {};
    // Tool input is counted as its minified JSON, so {"a": 1} adds 7 bytes on top of the name's
    // length.
    if (type == "tool_use") {
        uint64_t size = string_length(block, "name");
        simdjson::dom::element input;
        if (block["input"].get(input) == simdjson::SUCCESS) size += simdjson::minify(input).size();
        return size;
    }
    if (type == "tool_result") {
        uint64_t size = string_length(block, "name");
        simdjson::dom::element content;
        if (block["content"].get(content) == simdjson::SUCCESS) size += nested_size(content);
        return size;
    }
    // Thinking and budget blocks add nothing. Any other type, or a block with no string type,
    // counts only its "text".
    if (type == "thinking" || type == "redacted_thinking" || type == "token_budget") return 0;
    return string_length(block, "text");
}

uint64_t message_size(simdjson::dom::element message) {
    uint64_t size = 0;
    simdjson::dom::array content;
    // A message with a content array is sized by its blocks, and its own "text" is not added;
    // "text" counts only when the array is absent.
    if (message["content"].get_array().get(content) == simdjson::SUCCESS) {
        for (simdjson::dom::element block : content) size += block_size(block);
    } else {
        size += string_length(message, "text");
    }
    simdjson::dom::array attachments;
    if (message["attachments"].get_array().get(attachments) == simdjson::SUCCESS) {
        for (simdjson::dom::element attachment : attachments) size += string_length(attachment, "extracted_content");
    }
    return size;
}

// One message in the parent graph: its parent's uuid when it has one, and its size from
// message_size.
struct MessageNode {
    std::optional<std::string_view> parent;
    uint64_t size = 0;
};

}  // namespace

std::optional<std::string_view> chat_id_from_path(std::string_view path) {
    size_t marker = path.find(kChatMarker);
    if (marker == std::string_view::npos) return std::nullopt;
    std::string_view rest = path.substr(marker + kChatMarker.size());
    // For "/api/o/chat_conversations/abc/completion?x=1" the id is "abc": it ends at the first "/"
    // or "?" after the marker.
    std::string_view id = rest.substr(0, rest.find_first_of("/?"));
    if (id.empty()) return std::nullopt;
    return id;
}

bool is_conversation_fetch(std::optional<std::string_view> method, std::optional<std::string_view> path) {
    // An unset method compares unequal to "GET", so it is rejected here as well.
    if (method != std::optional<std::string_view>("GET") || !path) return false;
    std::optional<std::string_view> id = chat_id_from_path(*path);
    if (!id) return false;
    // The id is a view into the path; look at what follows it.
    size_t after = static_cast<size_t>(id->data() - path->data()) + id->size();
    // Only the bare conversation resource qualifies: ".../chat_conversations/abc" and
    // ".../abc?tree=True" pass, but ".../abc/title" does not.
    return after == path->size() || (*path)[after] == '?';
}

std::optional<uint64_t> conversation_chars(std::string_view body) {
    simdjson::dom::parser parser;
    // The body is copied into the padded buffer simdjson needs, so the caller's view need not be
    // padded.
    simdjson::padded_string padded(body);
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::array messages;
    if (root["chat_messages"].get_array().get(messages) != simdjson::SUCCESS) return std::nullopt;

    // Views into the parser's string buffer, valid while `parser` lives.
    std::unordered_map<std::string_view, MessageNode> nodes;
    uint64_t total = 0;
    for (simdjson::dom::element message : messages) {
        std::string_view uuid;
        // Messages without a string uuid count toward neither the total nor the branch. A repeated
        // uuid adds to the total twice but keeps only its last entry in the map.
        if (message["uuid"].get_string().get(uuid) != simdjson::SUCCESS) continue;
        MessageNode node;
        std::string_view parent;
        if (message["parent_message_uuid"].get_string().get(parent) == simdjson::SUCCESS) node.parent = parent;
        node.size = message_size(message);
        total += node.size;
        nodes[uuid] = node;
    }

    std::string_view leaf;
    if (root["current_leaf_message_uuid"].get_string().get(leaf) != simdjson::SUCCESS || nodes.empty()) {
        // Without a usable leaf, every sized message counts, as if the whole conversation were one
        // branch.
        return total;
    }
    auto found = nodes.find(leaf);
    if (found == nodes.end()) return total;

    // At most one step per message, so a cyclic parent chain ends.
    uint64_t branch = 0;
    size_t steps = 0;
    while (found != nodes.end()) {
        branch += found->second.size;
        // For a leaf C with parent B and root A, the walk adds C, then B, then A; steps reaches 3
        // at A and the walk ends. A parent uuid missing from the map also ends the walk, after
        // that node's own size has been added.
        if (++steps >= nodes.size() || !found->second.parent) break;
        found = nodes.find(*found->second.parent);
    }
    return branch;
}

}  // namespace quib
