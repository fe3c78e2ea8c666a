#include "claude/session_resource.h"

#include "quib/json_read.h"

namespace quib {
namespace {

constexpr std::string_view kSessionsPath = "/v1/code/sessions";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_session_object(simdjson::dom::element value) {
    return json_field(value, "external_metadata").has_value() && json_string(json_field(value, "id")).has_value();
}

void collect_sessions(simdjson::dom::element value, int depth, std::vector<simdjson::dom::element>& found) {
    if (is_session_object(value)) {
        found.push_back(value);
        return;
    }
    if (depth == kSessionSearchDepth) return;
    if (simdjson::dom::object object; value.get(object) == simdjson::SUCCESS) {
        for (auto field : object) collect_sessions(field.value, depth + 1, found);
    } else if (simdjson::dom::array array; value.get(array) == simdjson::SUCCESS) {
        for (simdjson::dom::element item : array) collect_sessions(item, depth + 1, found);
    }
}

// Large bodies are walked with simdjson's On-Demand parser, which keeps one
// structural index over the body instead of a parsed tree many times its
// size. Arrays are walked in place; each object is taken whole (its raw
// text) and, when it is at most kMaxSessionObjectParsed, parsed on its own
// and searched as before. A larger object is never a session itself; its
// members are walked after the value holding it, with the same parser.
class LargeBodyWalk {
public:
    LargeBodyWalk(CoworkSessions& sessions, std::vector<Delta>& deltas) : sessions_(sessions), deltas_(deltas) {}

    void run(std::string_view body) {
        simdjson::padded_string padded(body);
        end_ = padded.data() + padded.size() + simdjson::SIMDJSON_PADDING;
        large_objects_.clear();
        walk_document(std::string_view(padded.data(), padded.size()), 0, false);
        // Deferred objects may defer more; each is walked once.
        for (size_t i = 0; i < large_objects_.size(); ++i) {
            walk_document(large_objects_[i].text, large_objects_[i].depth, true);
        }
    }

private:
    struct LargeObject {
        std::string_view text;
        int depth;
    };

    // Walks `text` (inside the padded body) as a document whose top value
    // sits at `depth`; `members` says it is a large object to walk into.
    void walk_document(std::string_view text, int depth, bool members) {
        simdjson::ondemand::document document;
        auto room = static_cast<size_t>(end_ - text.data());
        if (parser_.iterate(text.data(), text.size(), room).get(document)) return;
        simdjson::ondemand::value top;
        if (document.get_value().get(top)) return;
        if (members) {
            walk_members(top, depth);
        } else {
            walk(top, depth);
        }
    }

    void walk_members(simdjson::ondemand::value value, int depth) {
        if (depth == kSessionSearchDepth) return;
        simdjson::ondemand::object object;
        if (value.get_object().get(object)) return;
        for (auto field : object) {
            simdjson::ondemand::value member;
            if (field.value().get(member)) return;
            walk(member, depth + 1);
        }
    }

    void walk(simdjson::ondemand::value value, int depth) {
        simdjson::ondemand::json_type type;
        if (value.type().get(type)) return;
        if (type == simdjson::ondemand::json_type::array) {
            if (depth == kSessionSearchDepth) return;
            simdjson::ondemand::array array;
            if (value.get_array().get(array)) return;
            for (auto item : array) {
                simdjson::ondemand::value element;
                if (item.get(element)) return;
                walk(element, depth + 1);
            }
            return;
        }
        if (type != simdjson::ondemand::json_type::object) return;
        simdjson::ondemand::object object;
        std::string_view text;
        if (value.get_object().get(object) || object.raw_json().get(text)) return;
        // The top value's text runs on to the end of the document.
        while (!text.empty() && is_json_space(text.back())) text.remove_suffix(1);
        if (text.size() > kMaxSessionObjectParsed) {
            large_objects_.push_back({text, depth});
            return;
        }
        std::optional<simdjson::dom::element> parsed = parse_json(object_parser_, text);
        if (!parsed) return;
        std::vector<simdjson::dom::element> found;
        collect_sessions(*parsed, depth, found);
        for (simdjson::dom::element session : found) {
            if (std::optional<Delta> delta = sessions_.delta(session)) deltas_.push_back(std::move(*delta));
        }
    }

    CoworkSessions& sessions_;
    std::vector<Delta>& deltas_;
    const char* end_ = nullptr;
    simdjson::ondemand::parser parser_;
    simdjson::dom::parser object_parser_;
    std::vector<LargeObject> large_objects_;
};

}  // namespace

bool is_session_resource(std::string_view path) {
    path = path.substr(0, path.find('?'));
    if (path == kSessionsPath) return true;
    if (!path.starts_with(kSessionsPath) || path.size() <= kSessionsPath.size() || path[kSessionsPath.size()] != '/') {
        return false;
    }
    std::string_view id = path.substr(kSessionsPath.size() + 1);
    return !id.empty() && id.find('/') == std::string_view::npos && id != "watch";
}

std::vector<Delta> session_deltas_from_body(CoworkSessions& sessions, std::string_view body) {
    std::vector<Delta> deltas;
    if (body.size() > kMaxSessionObjectParsed) {
        LargeBodyWalk(sessions, deltas).run(body);
        return deltas;
    }
    simdjson::dom::parser parser(kMaxSessionObjectParsed);
    std::optional<simdjson::dom::element> top = parse_json(parser, body);
    if (!top) return {};
    std::vector<simdjson::dom::element> found;
    collect_sessions(*top, 0, found);
    for (simdjson::dom::element session : found) {
        if (std::optional<Delta> delta = sessions.delta(session)) deltas.push_back(std::move(*delta));
    }
    return deltas;
}

std::vector<Delta> session_deltas_from_body(std::string_view body) {
    return session_deltas_from_body(process_cowork_sessions(), body);
}

}  // namespace quib
