#pragma once
// The taps: readers beside metering that some exchanges get, chosen by host
// and path from one list, the same for HTTP/1.1 and HTTP/2.
//
//   exchange dump        dump hosts: the request and the captured response
//                        written at the end (exchange/dump.h)
//   chat-cache seeding   a GET of a whole web-app conversation: its size
//                        seeds the prompt-prefix cache (claude/chat_cache.h)
//   cowork session list  a code-session resource on a metered tunnel: the
//                        spend of every session it lists (claude/session_resource.h)
//   cowork event streams the session watch stream and session event streams
//                        on a metered tunnel, read as they stream
//                        (claude/watch_stream.h), with a stream dump on dump hosts
//
// The first three read the decoded response at the end of the exchange, on
// the finaliser thread: an observer captures the body when `choose_taps`
// asks for it. The event-stream readers run on the response pump, which
// opens them when `choose_taps` asks for them.
#include <optional>
#include <string>
#include <string_view>

#include "quib/provider.h"

namespace quib {

struct ProxyState;
struct ExchangeOutcome;

// What a tap is chosen by.
struct TapTarget {
    std::string_view host;
    bool dump_host = false;
    std::optional<Provider> provider;
    std::optional<std::string_view> method;
    std::optional<std::string_view> path;
};

struct TapChoice {
    // Some end-of-exchange tap reads the response: capture its body.
    bool capture = false;
    // Open a cowork event-stream reader beside the usage reading.
    bool event_stream_reader = false;
};

TapChoice choose_taps(const TapTarget& target);

// Runs every end-of-exchange tap that wants `outcome` on its decoded
// response body; spend found is finalised here, before `outcome` itself.
void run_end_taps(const ProxyState& state, const ExchangeOutcome& outcome, const std::string& capture);

}  // namespace quib
