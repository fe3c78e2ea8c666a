/*
 * Keeps one fixed array of taps, the two built-in ones first and later ones appended by
 * register_tap, and answers three questions from it. choose_taps says which ways of reading an
 * exchange needs, run_end_taps runs the end taps on a captured body, and open_stream_tap opens a
 * streaming tap. A tap with `at_end` set counts as an end tap everywhere; one without it counts as
 * a streaming tap. Every walk is bounded by tap_count, so only slots already filled are read.
 */
#include "exchange/taps.h"

#include <array>
#include <atomic>
#include <span>

#include "exchange/captured.h"
#include "exchange/conversation.h"
#include "exchange/dump_config.h"
#include "exchange/finalize.h"

namespace quib {
namespace {

// The view borrows the optional's string, so it is valid only while that string lives.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

bool wants_dump(const TapTarget& t) { return t.dump_host; }
bool wants_conversation(const TapTarget& t) { return is_conversation_fetch(t.method, t.path); }

void seed_chat_cache(const ProxyState&, const ExchangeOutcome& o, const std::string& capture) {
    seed_from_captured(o.conn_id, view(o.method), view(o.path), capture);
}

void dump_exchange(const ProxyState&, const ExchangeOutcome& o, const std::string& capture) {
    dump_captured(o.conn_id, o.host, view(o.method), view(o.path), o.request_body, capture);
}

// In the order the end-of-exchange taps run: the built-in ones, then those
// registered at start-up.
std::array<Tap, kMaxTaps> taps{
    Tap{.wants = wants_conversation, .at_end = seed_chat_cache},
    Tap{.wants = wants_dump, .at_end = dump_exchange},
};
// Starts at 2 to cover the built-in entries; the slots past it hold default Taps with null
// pointers and are never read.
std::atomic<size_t> tap_count{2};

std::span<const Tap> listed_taps() { return {taps.data(), tap_count.load()}; }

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

bool register_tap(const Tap& tap) {
    size_t at = tap_count.load();
    // A tap with both `at_end` and `open_stream` is accepted, but everything below treats it as an
    // end tap only.
    if (at >= taps.size() || tap.wants == nullptr || (tap.at_end == nullptr && tap.open_stream == nullptr)) {
        return false;
    }
    // The slot is written before the count is raised, so a reader that sees the new count also
    // sees the tap.
    taps[at] = tap;
    tap_count.store(at + 1);
    return true;
}

TapChoice choose_taps(const TapTarget& target) {
    TapChoice choice;
    for (const Tap& tap : listed_taps()) {
        if (!tap.wants(target)) continue;
        // Several wanting taps only set the same two flags again.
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
    for (const Tap& tap : listed_taps()) {
        if (tap.at_end && tap.wants(target)) tap.at_end(state, outcome, capture);
    }
}

std::unique_ptr<StreamTap> open_stream_tap(const TapTarget& target) {
    for (const Tap& tap : listed_taps()) {
        // Only the first wanting streaming tap is opened; later ones that also want `target` are
        // ignored.
        if (tap.at_end == nullptr && tap.wants(target)) return tap.open_stream(target);
    }
    return nullptr;
}

}  // namespace quib
