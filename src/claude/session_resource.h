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

// A session resource body larger than this is not read: parsing costs
// memory many times the body's size (a list of tiny values over 10x), and a
// real session list is far smaller.
inline constexpr size_t kMaxSessionBodyParsed = 2 * 1024 * 1024;

// The path (query ignored) is the session list or one session; the session
// watch stream and anything below a session are not.
bool is_session_resource(std::string_view path);

// The spends of every session object in a response body (an object with
// "external_metadata" and a string "id", searched at most 3 levels deep), in
// body order. Nothing when the body is not JSON or is larger than
// kMaxSessionBodyParsed.
std::vector<Delta> session_deltas_from_body(CoworkSessions& sessions, std::string_view body);
std::vector<Delta> session_deltas_from_body(std::string_view body);

}  // namespace quib
