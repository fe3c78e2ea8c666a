#pragma once
// Code-session resources: "/v1/code/sessions" (the list) and
// "/v1/code/sessions/{id}" (one session), any method. Their responses carry
// session objects with cumulative usage in "external_metadata".
#include <cstddef>
#include <string_view>
#include <vector>

#include "exchange/cowork_delta.h"
#include "claude/cowork_sessions.h"

namespace quib {

// Session objects are looked for at most this many levels below the top value.
inline constexpr int kSessionSearchDepth = 3;

// A body or object at most this large is parsed whole (a parsed tree costs
// memory many times the text: over 10x for a list of tiny values). A larger
// body is walked in place with one structural index (about four bytes per
// structural character) and only its objects of at most this size are
// parsed: a larger object is never taken for a session itself, only
// searched inside.
inline constexpr size_t kMaxSessionObjectParsed = 2 * 1024 * 1024;

// The path (query ignored) is the session list or one session; the session
// watch stream and anything below a session are not.
bool is_session_resource(std::string_view path);

// The spends of every session object in a response body (an object with
// "external_metadata" and a string "id", searched at most 3 levels deep), in
// body order (sessions inside an object larger than kMaxSessionObjectParsed
// come after the value that holds it). Nothing when the body is not JSON;
// what came before a fault in a large body still counts.
std::vector<Delta> session_deltas_from_body(CoworkSessions& sessions, std::string_view body);
std::vector<Delta> session_deltas_from_body(std::string_view body);

}  // namespace quib
