/*
 * Registers two exchange-layer taps. One charges every spend a captured session list shows at the
 * end of the exchange, each as its own finalized cowork exchange. The other wraps a watch stream
 * in a StreamTap that feeds body chunks to the reader as they arrive.
 */
#include "claude/cowork_taps.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "claude/session_resource.h"
#include "claude/watch_stream.h"
#include "exchange/cowork_emit.h"
#include "exchange/finalize.h"
#include "exchange/taps.h"
#include "quib/clock.h"

namespace quib {
namespace {

// The view points into `text` and is valid only while `text` lives.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

bool wants_session_list(const TapTarget& t) { return t.provider && t.path && is_session_resource(*t.path); }
// The stream opened for this test is dropped; open_event_stream opens a fresh one.
bool wants_event_stream(const TapTarget& t) { return t.provider && open_watch_stream(t.method, t.path).has_value(); }

void charge_session_list(const ProxyState& state, const ExchangeOutcome& o, const std::string& capture) {
    ConnectionIdentity tunnel{.conn_id = o.conn_id, .provider = o.provider, .host = o.host};
    for (const Delta& delta : session_deltas_from_body(capture)) {
        log_cowork_spend(tunnel, delta);
        finalize_exchange(state, cowork_outcome(tunnel, delta, view(o.method), view(o.path), now_ms()));
    }
}

class EventStreamTap final : public StreamTap {
public:
    explicit EventStreamTap(WatchStream stream) : stream_(std::move(stream)) {}
    std::vector<Delta> feed(std::optional<std::string_view> dump_name, std::string_view body) override {
        return feed_watch_stream(stream_, dump_name, body);
    }

private:
    WatchStream stream_;
};

std::unique_ptr<StreamTap> open_event_stream(const TapTarget& t) {
    std::optional<WatchStream> stream = open_watch_stream(t.method, t.path);
    if (!stream) return nullptr;
    return std::make_unique<EventStreamTap>(std::move(*stream));
}

}  // namespace

bool register_cowork_taps() {
    bool listed = register_tap(Tap{.wants = wants_session_list, .at_end = charge_session_list});
    // `listed` is computed first, so the second tap is registered even when the first found no
    // room.
    return register_tap(Tap{.wants = wants_event_stream, .open_stream = open_event_stream}) && listed;
}

}  // namespace quib
