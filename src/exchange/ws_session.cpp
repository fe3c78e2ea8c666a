/*
 * Meters OpenAI and Gemini WebSockets after a protocol switch. WsSession passes each direction's
 * bytes to a ws meter, which appends finished responses to `done_`. After every call, finish_done
 * turns each finished response into its own record: a GET on the upgrade path with status 101,
 * carrying the socket bytes counted since the previous record. The records then go onto the
 * finaliser queue. register_ws_session_reader plugs ws_session_matches and open_ws_session into
 * the upgraded-session registry.
 */
#include "exchange/ws_session.h"

#include <utility>
#include <variant>
#include <vector>

#include "exchange/finaliser.h"
#include "exchange/tracker.h"
#include "quib/http_head.h"
#include "quib/log.h"
#include "ws/meter.h"

namespace quib {
namespace {

constexpr uint16_t kSwitchingProtocols = 101;
// A WebSocket is opened by a GET upgrade.
constexpr std::string_view kUpgradeMethod = "GET";

class WsSession final : public UpgradedSession {
public:
    WsSession(const UpgradeStart& start, std::unique_ptr<ws::WsMeter> meter)
        : state_(start.state),
          connection_(start.connection),
          path_(start.target ? std::string(*start.target) : std::string("/")),
          meter_(std::move(meter)) {}

    void client_bytes(std::span<const uint8_t> bytes, uint64_t now_ms) override {
        client_bytes_ += bytes.size();
        // The meter returns a reason when it stops reading a direction; the bytes are still
        // counted and forwarded.
        note_stop("client", ws::ws_client_bytes(*meter_, bytes, now_ms, done_));
        finish_done();
    }

    void server_bytes(std::span<const uint8_t> bytes, uint64_t now_ms) override {
        server_bytes_ += bytes.size();
        note_stop("server", ws::ws_server_bytes(*meter_, bytes, now_ms, done_));
        finish_done();
    }

    void end(uint64_t now_ms) override {
        ws::ws_end(*meter_, now_ms, done_);
        finish_done();
    }

private:
    // A direction's reading stopped: one debug line, the bytes keep flowing.
    void note_stop(std::string_view direction, std::optional<std::string> reason) {
        if (!reason) return;
        debug_log([&] {
            std::string line = conn_prefix(connection_.conn_id) + "conn " + std::to_string(connection_.conn_id) + " websocket ";
            return line.append(direction).append(" frames no longer read: ").append(*reason);
        });
    }

    // Hands every completed response to the finaliser. Each one reports the
    // socket bytes moved since the previous one was handed over.
    void finish_done() {
        for (ws::WsCompletion& done : done_) {
            // The first completion in a batch takes all the bytes counted so far. For example,
            // with 3000 client bytes and two completions in one call, the first reports 3000 and
            // the second 0.
            uint64_t sent = std::exchange(client_bytes_, 0);
            ExchangeTracker tracker(connection_, Transport::WebSocket,
                                    TrackedRequest{.method = std::string(kUpgradeMethod),
                                                   .path = path_,
                                                   .start_ms = done.start_ms,
                                                   .body = std::move(done.request_input),
                                                   .body_bytes = sent,
                                                   .wire_bytes = sent,
                                                   .upgrade_head = {}});
            // The switch's status is recorded with no content coding and no head bytes, since the
            // head was counted before the switch.
            tracker.response_head(kSwitchingProtocols, std::nullopt, 0);
            // Server bytes count as both body and wire bytes, and the counter resets just as the
            // client side's does.
            tracker.response_counted(std::exchange(server_bytes_, 0));
            tracker.ended_at(done.end_ms);
            // The text deltas' length is the response's size for an estimate.
            uint64_t text_bytes = done.usage.streamed_text_chars.value_or(0);
            // Passes 0 as usage_bytes because nothing is left to read. A WebSocket tracker
            // captures nothing, so the work size is just the request input's length.
            FinishJob job = tracker.end(
                [usage = std::move(done.usage), model = std::move(done.model), text_bytes](ExchangeOutcome& o) mutable {
                    o.usage = std::move(usage);
                    // The meter's model fills the usage model only when the usage reported none.
                    if (!o.usage.model && model) o.usage.model = model;
                    o.request_model = std::move(model);
                    o.response_chars = text_bytes;
                },
                0);
            finish_exchange(state_, std::move(job));
        }
        // Cleared after handing over, so the next call does not report the same responses again.
        done_.clear();
    }

    const ProxyState& state_;
    const ConnectionIdentity connection_;
    const std::string path_;
    std::unique_ptr<ws::WsMeter> meter_;
    std::vector<ws::WsCompletion> done_;
    uint64_t client_bytes_ = 0;
    uint64_t server_bytes_ = 0;
};

}  // namespace

bool ws_session_matches(std::string_view, std::optional<std::string_view> target) {
    if (!target) return false;
    // The host is ignored; a target that either provider's WebSocket API recognises matches.
    return ws::ws_api_for(Provider::OpenAi, *target) || ws::ws_api_for(Provider::Gemini, *target);
}

std::string agreed_ws_extensions(std::string_view response_head) {
    HeadParse parsed = parse_http_response_head(response_head);
    const auto* head = std::get_if<ResponseHead>(&parsed);
    // A response head that does not parse yields no extensions.
    if (head == nullptr) return {};
    std::string joined;
    for (const HeaderField& field : head->fields) {
        if (!ascii_iequals(field.name, "Sec-WebSocket-Extensions")) continue;
        // Repeated extension headers are joined with ", " into one value.
        if (!joined.empty()) joined.append(", ");
        joined.append(field.value);
    }
    return joined;
}

std::unique_ptr<UpgradedSession> open_ws_session(const UpgradeStart& start) {
    // Needs both a provider and a target. The meter may also refuse, and then no session is
    // opened.
    if (!start.connection.provider || !start.target) return nullptr;
    auto meter = ws::open_ws_meter(*start.connection.provider, *start.target, agreed_ws_extensions(start.response_head));
    if (!meter) return nullptr;
    return std::make_unique<WsSession>(start, std::move(meter));
}

bool register_ws_session_reader() {
    return register_upgraded_session_reader(UpgradedSessionReader{
        .matches = ws_session_matches,
        .open = open_ws_session,
    });
}

}  // namespace quib
