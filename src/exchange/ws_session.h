#pragma once
// Metered WebSocket sessions: the upgraded-session reader for the model APIs
// that talk over one long-lived socket (OpenAI Responses and Realtime,
// Gemini Live). Each response the socket completes (ws/meter.h) becomes one
// exchange record, built by the exchange tracker like any other, with the
// WebSocket transport: the upgrade's method (GET), the socket's request
// target as path, its status (101), the response's model, its usage (or the
// captured input and the streamed text for the estimate), started at the
// client's create message (else the response's first server event) and
// ended at its completing event. A response cut off by the socket's end is
// finalised with what was seen of it, like a stream cut short.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/upgraded_session.h"

namespace quib {

// The request target is a path one of the three APIs is read on (for any
// provider: the provider is checked when the session opens).
bool ws_session_matches(std::string_view host, std::optional<std::string_view> target);

// A metering session for a provider tunnel whose upgrade path has a reader;
// null otherwise (the bytes are then only counted).
std::unique_ptr<UpgradedSession> open_ws_session(const UpgradeStart& start);

// The Sec-WebSocket-Extensions the 101 agreed, every such field joined with
// ", "; "" without one or when the head does not parse.
std::string agreed_ws_extensions(std::string_view response_head);

// Registers the reader above; call once at start-up before the listener opens.
bool register_ws_session_reader();

}  // namespace quib
