#include "exchange/taps.h"

#include <array>

#include "claude/conversation.h"
#include "claude/cowork_emit.h"
#include "claude/session_resource.h"
#include "claude/watch_stream.h"
#include "exchange/captured.h"
#include "exchange/dump_config.h"
#include "exchange/finalize.h"
#include "quib/clock.h"

namespace quib {
namespace {

std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

bool wants_dump(const TapTarget& t) { return t.dump_host; }
bool wants_conversation(const TapTarget& t) { return is_conversation_fetch(t.method, t.path); }
bool wants_session_list(const TapTarget& t) { return t.provider && t.path && is_session_resource(*t.path); }
bool wants_event_stream(const TapTarget& t) { return t.provider && open_watch_stream(t.method, t.path).has_value(); }

void seed_chat_cache(const ProxyState&, const ExchangeOutcome& o, const std::string& capture) {
    seed_from_captured(o.conn_id, view(o.method), view(o.path), capture);
}

void dump_exchange(const ProxyState&, const ExchangeOutcome& o, const std::string& capture) {
    dump_captured(o.conn_id, o.host, view(o.method), view(o.path), o.request_body, capture);
}

void charge_session_list(const ProxyState& state, const ExchangeOutcome& o, const std::string& capture) {
    CoworkTunnel tunnel{o.conn_id, o.provider, o.host};
    for (const Delta& delta : session_deltas_from_body(capture)) {
        log_cowork_spend(tunnel, delta);
        finalize_exchange(state, cowork_outcome(tunnel, delta, view(o.method), view(o.path), now_ms()));
    }
}

struct Tap {
    bool (*wants)(const TapTarget& target);
    // Runs at the end of the exchange on the captured body; none: the tap
    // reads the response as it streams.
    void (*at_end)(const ProxyState& state, const ExchangeOutcome& outcome, const std::string& capture);
};

// In the order the end-of-exchange taps run.
constexpr std::array kTaps = {
    Tap{wants_conversation, seed_chat_cache},
    Tap{wants_dump, dump_exchange},
    Tap{wants_session_list, charge_session_list},
    Tap{wants_event_stream, nullptr},
};

TapTarget target_of(const ExchangeOutcome& o) {
    return TapTarget{
        .host = o.host,
        .dump_host = is_dump_host(o.host),
        .provider = o.provider,
        .method = view(o.method),
        .path = view(o.path),
    };
}

}  // namespace

TapChoice choose_taps(const TapTarget& target) {
    TapChoice choice;
    for (const Tap& tap : kTaps) {
        if (!tap.wants(target)) continue;
        if (tap.at_end) {
            choice.capture = true;
        } else {
            choice.event_stream_reader = true;
        }
    }
    return choice;
}

void run_end_taps(const ProxyState& state, const ExchangeOutcome& outcome, const std::string& capture) {
    TapTarget target = target_of(outcome);
    for (const Tap& tap : kTaps) {
        if (tap.at_end && tap.wants(target)) tap.at_end(state, outcome, capture);
    }
}

}  // namespace quib
