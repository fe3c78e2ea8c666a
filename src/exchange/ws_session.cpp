#include "exchange/ws_session.h"

#include <utility>
#include <variant>
#include <vector>

#include "exchange/finaliser.h"
#include "quib/http_head.h"
#include "quib/log.h"
#include "ws/meter.h"

namespace quib {
namespace {

constexpr uint16_t kSwitchingProtocols = 101;

class WsSession final : public UpgradedSession {
public:
    WsSession(const UpgradeStart& start, std::unique_ptr<ws::WsMeter> meter)
        : state_(start.state),
          conn_id_(start.conn_id),
          provider_(*start.provider),
          host_(start.host),
          path_(start.target ? std::string(*start.target) : std::string("/")),
          meter_(std::move(meter)) {}

    void client_bytes(std::span<const uint8_t> bytes, uint64_t now_ms) override {
        client_bytes_ += bytes.size();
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
            std::string line = conn_prefix(conn_id_) + "conn " + std::to_string(conn_id_) + " websocket ";
            return line.append(direction).append(" frames no longer read: ").append(*reason);
        });
    }

    // Hands every completed response to the finaliser. Each one reports the
    // socket bytes moved since the previous one was handed over.
    void finish_done() {
        for (ws::WsCompletion& done : done_) {
            FinishJob job;
            ExchangeOutcome& o = job.outcome;
            o.conn_id = conn_id_;
            o.provider = provider_;
            o.host = host_;
            o.start_ms = done.start_ms;
            o.end_ms = done.end_ms;
            o.status = kSwitchingProtocols;
            o.protocol = RelayProtocol::Http1;
            o.bytes_tx = o.wire_tx = std::exchange(client_bytes_, 0);
            o.bytes_rx = o.wire_rx = std::exchange(server_bytes_, 0);
            o.response_chars = done.usage.streamed_text_chars.value_or(0);
            o.request_model = done.model;
            o.usage = std::move(done.usage);
            if (!o.usage.model && done.model) o.usage.model = done.model;
            o.request_body = std::move(done.request_input);
            o.method = "GET";
            o.path = path_;
            finish_exchange(state_, std::move(job));
        }
        done_.clear();
    }

    const ProxyState& state_;
    const uint64_t conn_id_;
    const Provider provider_;
    const std::string host_;
    const std::string path_;
    std::unique_ptr<ws::WsMeter> meter_;
    std::vector<ws::WsCompletion> done_;
    uint64_t client_bytes_ = 0;
    uint64_t server_bytes_ = 0;
};

}  // namespace

bool ws_session_matches(std::string_view, std::optional<std::string_view> target) {
    if (!target) return false;
    return ws::ws_api_for(Provider::OpenAi, *target) || ws::ws_api_for(Provider::Gemini, *target);
}

std::string agreed_ws_extensions(std::string_view response_head) {
    HeadParse parsed = parse_http_response_head(response_head);
    const auto* head = std::get_if<ResponseHead>(&parsed);
    if (head == nullptr) return {};
    std::string joined;
    for (const HeaderField& field : head->fields) {
        if (!ascii_iequals(field.name, "Sec-WebSocket-Extensions")) continue;
        if (!joined.empty()) joined.append(", ");
        joined.append(field.value);
    }
    return joined;
}

std::unique_ptr<UpgradedSession> open_ws_session(const UpgradeStart& start) {
    if (!start.provider || !start.target) return nullptr;
    auto meter = ws::open_ws_meter(*start.provider, *start.target, agreed_ws_extensions(start.response_head));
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
