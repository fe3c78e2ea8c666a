#pragma once
// The taps: readers beside metering that some exchanges get, chosen by host
// and path from one list, the same for HTTP/1.1 and HTTP/2.
//
//   exchange dump        dump hosts: the request and the captured response
//                        written at the end (exchange/dump.h)
//   chat-cache seeding   a GET of a whole web-app conversation: its size
//                        seeds the prompt-prefix cache (exchange/chat_cache.h)
//   cowork session list  a code-session resource on a metered tunnel: the
//                        spend of every session it lists (claude/session_resource.h)
//   cowork event streams the session watch stream and session event streams
//                        on a metered tunnel, read as they stream
//                        (claude/watch_stream.h), with a stream dump on dump hosts
//
// The first two are built in; the web-app layer registers the cowork taps
// (claude/cowork_taps.h) at start-up, before the listener opens, after which
// the list is read without a lock.
//
// The first three read the decoded response at the end of the exchange, on
// the finaliser thread: an observer captures the body when `choose_taps`
// asks for it. The event-stream readers run on the response pump, which
// opens them when `choose_taps` asks for them.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/cowork_delta.h"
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

// A tap that reads the response body as it streams, on the response pump.
class StreamTap {
public:
    virtual ~StreamTap() = default;
    // One piece of body data as forwarded; `dump_name` names the stream dump.
    // Returns the spend found in it.
    virtual std::vector<Delta> feed(std::optional<std::string_view> dump_name, std::string_view body) = 0;
};

struct Tap {
    bool (*wants)(const TapTarget& target) = nullptr;
    // Runs at the end of the exchange on the captured body; none: the tap
    // reads the response as it streams, through `open_stream`.
    void (*at_end)(const ProxyState& state, const ExchangeOutcome& outcome, const std::string& capture) = nullptr;
    std::unique_ptr<StreamTap> (*open_stream)(const TapTarget& target) = nullptr;
};

// Taps in the list, the built-in ones included.
inline constexpr size_t kMaxTaps = 8;

// Adds a tap after those already listed (end-of-exchange taps run in list
// order). Only before the listener opens; false when the list is full or the
// tap has no `wants` or neither way of reading.
bool register_tap(const Tap& tap);

TapChoice choose_taps(const TapTarget& target);

// The first streaming tap that wants `target`, opened; none when none does.
std::unique_ptr<StreamTap> open_stream_tap(const TapTarget& target);

// Runs every end-of-exchange tap that wants `outcome` on its decoded
// response body; spend found is finalised here, before `outcome` itself.
void run_end_taps(const ProxyState& state, const ExchangeOutcome& outcome, const std::string& capture);

}  // namespace quib
