// Which upgraded connections get a metered WebSocket session, and which
// extensions its frame readers are told the 101 agreed.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "exchange/proxy_state.h"
#include "exchange/ws_session.h"

namespace quib {
namespace {

// The Gemini Live bidirectional path. The table uses it on Gemini, where a session opens, and on
// OpenAI, where the path matches but no session opens.
constexpr std::string_view kGeminiLive = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";

// Each case checks two separate answers. The first is whether ws_session_matches accepts the host
// and target at all. The second is whether open_ws_session returns a session for the connection's
// provider. A path can match yet not open, when the connection has no provider or its provider
// does not read that path.
TEST(WsSession, OpensOnlyForAProviderThatReadsThePath) {
    struct Case {
        std::string_view name;
        // An empty provider stands for an unmetered tunnel. It matches the responses path but
        // never opens.
        std::optional<Provider> provider;
        std::optional<std::string_view> target;
        bool matches, opens;
    };
    const Case cases[] = {
        {"responses on openai", Provider::OpenAi, "/v1/responses", true, true},
        {"realtime with a query on openai", Provider::OpenAi, "/v1/realtime?model=gpt-realtime", true, true},
        {"gemini live on gemini", Provider::Gemini, kGeminiLive, true, true},
        {"gemini live path on openai", Provider::OpenAi, kGeminiLive, true, false},
        {"responses path on gemini", Provider::Gemini, "/v1/responses", true, false},
        {"responses path on anthropic", Provider::Anthropic, "/v1/responses", true, false},
        {"unmetered tunnel", std::nullopt, "/v1/responses", true, false},
        {"other path", Provider::OpenAi, "/v1/chat/completions", false, false},
        {"no target", Provider::OpenAi, std::nullopt, false, false},
    };
    // One ProxyState serves every case, and each opened session is ended before the next case
    // runs.
    ProxyState state;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the host and target go into this call, so the expected match never depends on the
        // provider column.
        EXPECT_EQ(ws_session_matches("api.example", c.target), c.matches);
        ConnectionIdentity connection{.conn_id = 7, .provider = c.provider, .host = "api.example"};
        UpgradeStart start{.connection = connection,
                           .target = c.target,
                           .request_head = "GET / HTTP/1.1\r\n\r\n",
                           .response_head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
                           .start_ms = 1,
                           .state = state};
        auto session = open_ws_session(start);
        EXPECT_EQ(session != nullptr, c.opens);
        // Ends the session at time 2, after its start_ms of 1, so no session stays open in the
        // shared state.
        if (session) session->end(2);
    }
}

// The expected values show the rule: Sec-WebSocket-Extensions is found in any letter case, and
// repeated fields are joined with ", " in order. Other fields between them are skipped, and a head
// that does not parse gives an empty string.
TEST(WsSession, ExtensionsAgreedByThe101) {
    struct Case {
        std::string_view name, head, extensions;
    };
    const Case cases[] = {
        {"none", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", ""},
        {"one field, any case",
         "HTTP/1.1 101 Switching Protocols\r\nsec-websocket-extensions: permessage-deflate; "
         "server_no_context_takeover\r\n\r\n",
         "permessage-deflate; server_no_context_takeover"},
        {"two fields joined",
         "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Extensions: permessage-deflate\r\nX: y\r\n"
         "Sec-WebSocket-Extensions: x-other\r\n\r\n",
         "permessage-deflate, x-other"},
        {"head that does not parse", "not a head\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(agreed_ws_extensions(c.head), c.extensions);
    }
}

}  // namespace
}  // namespace quib
