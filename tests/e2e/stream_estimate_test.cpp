// Streams that report no usage are estimated from the answer text they
// carried, the same on HTTP/1.1 and HTTP/2, for every provider's stream
// shape; and a compressed request body still names the request's model.
// Read from the usage ledger of the built proxy.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <cstdio>
#include <functional>

#include "quib/base64.h"
#include "support/compression.h"
#include "support/h2_client.h"
#include "support/h2_server.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

using Json = nlohmann::json;

// Frames one server-sent event: the "data: " prefix, the payload, then the blank line that ends
// the event; sse("[DONE]") gives "data: [DONE]\n\n".
std::string sse(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

// 1000 bytes of answer text in 40 pieces of 25: estimated as 368 tokens
// ("approx", 2.72 characters a token).
constexpr size_t kPieces = 40;
// 25 characters counting the trailing space, so 40 pieces make exactly 1000 bytes of answer text;
// it has no quote or backslash, so pasting it raw into the JSON strings below keeps each event
// valid.
const std::string kPiece = "The answer is forty-two. ";
// 1000 / 2.72 is about 367.6, which the ledger gives as 368; every case must carry exactly kPieces
// copies of kPiece as answer text, while its framing events must not change the count.
constexpr uint64_t kEstimatedOut = 368;

// Calls event once per piece, so the provider shapes differ only in the wrapper around the text
// and always carry the same 1000 bytes.
std::string repeated(const std::function<std::string(std::string_view)>& event) {
    std::string body;
    for (size_t i = 0; i < kPieces; ++i) body += event(kPiece);
    return body;
}

// One provider's stream shape: the rule's provider, the path the client asks for, and the whole
// event stream the upstream sends back.
struct StreamCase {
    const char* name;
    std::string provider;  // the whitelist rule's
    std::string path;
    std::string body;
};

// The opening and closing events of each shape (role delta, response.created, message_start,
// [DONE], message_stop) carry no answer text and no usage, so only the repeated pieces feed the
// estimate.
std::vector<StreamCase> stream_cases() {
    return {
        {"OpenAI chat completions", "openai", "/v1/chat/completions",
         sse(R"({"id":"c","object":"chat.completion.chunk","model":"gpt-4o","choices":[{"index":0,"delta":{"role":"assistant"}}]})") +
             repeated([](std::string_view t) {
                 // The piece closes the content string; finish_reason stays null in every chunk
                 // and no usage chunk follows.
                 return sse(R"({"id":"c","object":"chat.completion.chunk","model":"gpt-4o","choices":[{"index":0,"delta":{"content":")" +
                            std::string(t) + R"("},"finish_reason":null}]})");
             }) +
             sse("[DONE]")},
        {"OpenAI Responses", "openai", "/v1/responses",
         "event: response.created\n" + sse(R"({"type":"response.created","response":{"id":"r","model":"gpt-5"}})") +
             repeated([](std::string_view t) {
                 // Responses events, like the Anthropic ones, put an "event:" line before their
                 // data line; the Gemini events have none.
                 return "event: response.output_text.delta\n" +
                        sse(R"({"type":"response.output_text.delta","item_id":"m","output_index":0,"content_index":0,"delta":")" +
                            std::string(t) + R"("})");
             }) +
             "event: response.completed\n" + sse(R"({"type":"response.completed","response":{"id":"r","model":"gpt-5"}})")},
        {"Anthropic messages", "anthropic", "/v1/messages",
         "event: message_start\n" + sse(R"({"type":"message_start","message":{"id":"m","model":"claude-x"}})") +
             repeated([](std::string_view t) {
                 return "event: content_block_delta\n" +
                        sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                            std::string(t) + R"("}})");
             }) +
             "event: message_stop\n" + sse(R"({"type":"message_stop"})")},
        {"Gemini streamGenerateContent", "gemini", "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse",
         repeated([](std::string_view t) {
             // Gemini has no start or end event: every event is a candidate with one text part
             // naming its model version, and the stream simply ends.
             return sse(R"({"candidates":[{"content":{"parts":[{"text":")" + std::string(t) +
                        R"("}],"role":"model"},"index":0}],"modelVersion":"gemini-2.5-pro"})");
         })},
    };
}

// Answers every request with `body`, an event stream, on both protocols.
class StreamUpstreams {
public:
    // Members are built in declaration order: body_ and ca_ come first because both servers'
    // handlers read body_ through this and both leaves are issued from ca_.
    explicit StreamUpstreams(std::string body)
        : body_(std::move(body)),
          ca_(make_test_ca("Upstream Test CA")),
          h2_(issue_test_leaf(ca_, {"localhost"}),
              [this](const H2Request&) {
                  // The HTTP/2 answer is the whole stream as one body typed as an event stream.
                  H2Reply reply;
                  reply.headers = {{"content-type", "text/event-stream"}};
                  reply.body = body_;
                  return reply;
              }),
          h1_(issue_test_leaf(ca_, {"localhost"}), [this](TlsPeer& peer) {
              // Serves every request on the connection; each gets the whole stream with a
              // Content-Length, so the proxy sees the answer end without the connection closing.
              while (read_request(peer)) {
                  peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                             std::to_string(body_.size()) + "\r\n\r\n" + body_);
              }
          }) {}
    // The proxy is given this CA so it can verify both upstream leaves; the two ports are where
    // the tests direct it.
    const TestCa& ca() const { return ca_; }
    uint16_t h1_port() const { return h1_.port(); }
    uint16_t h2_port() const { return h2_.port(); }

private:
    std::string body_;
    TestCa ca_;
    H2Server h2_;
    TlsServer h1_;
};

// Runs one proxy at a time, keeping its CA file and usage ledger in files_.
class StreamEstimate : public testing::Test {
protected:
    // A proxy whose rule makes `localhost` the provider's and estimates what
    // it is not told.
    void start(const StreamUpstreams& upstreams, const std::string& provider) {
        write_file(files_.file("upstream-ca.pem"), upstreams.ca().cert_pem);
        // The whitelist is base64-encoded JSON with one rule for localhost under the given
        // provider and estimate_unmeasured set, which the ledger checks rely on for answers that
        // report no usage.
        proxy_ = std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
            {"TOVARIN_QUIB_USAGE_LOG", ledger_path()},
            {"TOVARIN_QUIB_WHITELIST",
             base64_encode(R"({"version":1,"rules":[{"host":"localhost","provider":")" + provider +
                           R"(","estimate_unmeasured":true,"completion_path":"*"}]})")},
        });
    }

    std::string ledger_path() const { return files_.file("usage.jsonl"); }

    // The ledger's lines once it holds `count`.
    std::vector<Json> ledger(size_t count) {
        std::vector<std::string> lines;
        // Polls until at least count lines exist; on timeout the expectation fails with the
        // proxy's stderr, and whatever lines were read, possibly more than count, are still parsed
        // and returned.
        EXPECT_TRUE(wait_until([&] {
            lines = lines_of(read_file(ledger_path()));
            return lines.size() >= count;
        })) << proxy_->stderr_text();
        std::vector<Json> out;
        // Every ledger line must be JSON: a malformed one makes Json::parse throw and fails the
        // test.
        for (const std::string& line : lines) out.push_back(Json::parse(line));
        return out;
    }

    void over_http2(uint16_t port, const std::string& path, const std::string& body) {
        // Reaches localhost:port through the proxy, trusting the proxy's CA for the leaf it
        // presents.
        H2Client c(proxy_->port(), "localhost", port, proxy_->ca_path());
        int32_t id = c.submit("POST", path, body);
        // Waiting for the stream to close means the whole answer has passed through the proxy
        // before the ledger is read.
        ASSERT_TRUE(c.run_until([&] { return c.response(id).closed; }));
    }

    void over_http1(uint16_t port, const std::string& path, const std::string& body,
                    const std::string& extra_fields = "") {
        TlsPeer peer = tls_through_proxy(proxy_->port(), "localhost", port, proxy_->ca_path());
        // extra_fields must end in its own CRLF; Content-Length is the size of body as sent, which
        // for a compressed body is the compressed size.
        ASSERT_TRUE(peer.write("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                               extra_fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        ASSERT_TRUE(read_response(peer, "POST").has_value());
    }

    TempDir files_;
    std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(StreamEstimate, EveryStreamShapeIsEstimatedFromItsTextOnBothProtocols) {
    // Each case gets a fresh upstream pair and proxy, then one exchange over HTTP/2 and one over
    // HTTP/1.1.
    for (const StreamCase& c : stream_cases()) {
        SCOPED_TRACE(c.name);
        StreamUpstreams upstreams(c.body);
        start(upstreams, c.provider);
        over_http2(upstreams.h2_port(), c.path, R"({"messages":[]})");
        over_http1(upstreams.h1_port(), c.path, R"({"messages":[]})");
        std::vector<Json> lines = ledger(2);
        ASSERT_EQ(lines.size(), 2u);
        for (const Json& line : lines) {
            EXPECT_EQ(line["measured"], false) << line;
            EXPECT_EQ(line["tokens_out"], kEstimatedOut) << line;
        }
        // Both protocols sent the same request body, so their input estimates must agree even
        // though the test fixes no value for them.
        EXPECT_EQ(lines[0]["tokens_in"], lines[1]["tokens_in"]);
        // Stopping the proxy and deleting its ledger makes the next case's ledger(2) see only that
        // case's two lines.
        proxy_.reset();
        std::remove(ledger_path().c_str());
    }
}

// The answer names no model and reports no usage: the model, the tool-call
// errors and the estimate's input come from the request body, which the
// client compressed (4 KiB of text in well under 1 KiB).
TEST_F(StreamEstimate, CompressedRequestBodiesAreReadDecoded) {
    // 4000 repeated 'x' compresses to a small fraction of its size; the tool_result marks tool_use
    // "a" as failed, which should give exactly one tool-call error.
    const std::string request =
        R"({"model":"claude-sonnet-4-5","stream":true,"messages":[)"
        R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"grep","input":{}}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","is_error":true,"content":")" +
        std::string(4000, 'x') + R"("}]}]})";
    // The answer holds only message_stop: no model, no text and no usage, so the ledger's model,
    // errors and input must all come from the request.
    StreamUpstreams upstreams("event: message_stop\n" + sse(R"({"type":"message_stop"})"));
    start(upstreams, "anthropic");
    // Content-Encoding names the compression: gzip and zstd over HTTP/1.1, then gzip over HTTP/2.
    over_http1(upstreams.h1_port(), "/v1/messages", gzip_compress(request), "Content-Encoding: gzip\r\n");
    over_http1(upstreams.h1_port(), "/v1/messages", zstd_compress(request), "Content-Encoding: zstd\r\n");
    over_http2(upstreams.h2_port(), "/v1/messages", gzip_compress(request));
    std::vector<Json> lines = ledger(3);
    for (const Json& line : lines) {
        EXPECT_EQ(line["model"], "claude-sonnet-4-5") << line;
        EXPECT_EQ(line["tool_call_errors"], 1u) << line;
        // 4000u / 3 is 1333 in integer arithmetic; counting only the compressed bytes would fall
        // well below that, so passing shows the body was decoded first.
        EXPECT_GT(line["tokens_in"].get<uint64_t>(), 4000u / 3) << line;
    }
}

}  // namespace
}  // namespace quib::test
