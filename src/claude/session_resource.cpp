#include "claude/session_resource.h"

#include "quib/json_read.h"

namespace quib {
namespace {

constexpr std::string_view kSessionsPath = "/v1/code/sessions";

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
    if (body.size() > kMaxSessionBodyParsed) return {};
    simdjson::dom::parser parser(kMaxSessionBodyParsed);
    std::optional<simdjson::dom::element> top = parse_json(parser, body);
    if (!top) return {};
    std::vector<simdjson::dom::element> found;
    collect_sessions(*top, 0, found);
    std::vector<Delta> deltas;
    for (simdjson::dom::element session : found) {
        if (std::optional<Delta> delta = sessions.delta(session)) deltas.push_back(std::move(*delta));
    }
    return deltas;
}

std::vector<Delta> session_deltas_from_body(std::string_view body) {
    return session_deltas_from_body(process_cowork_sessions(), body);
}

}  // namespace quib
