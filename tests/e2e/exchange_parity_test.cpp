// One table of exchanges through both relays: the same request answered the
// same way over HTTP/2 and over HTTP/1.1 must leave the same record (the
// debug DONE line: method, path, status, model, tokens and tool calls), apart
// from the protocol's own fields: the byte counts (HTTP/1.1 reports the
// messages with heads and framing, HTTP/2 the DATA payloads) and the latency.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "quib/base64.h"
#include "support/compression.h"
#include "support/h2_client.h"
#include "support/h2_server.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

// Builds one server-sent event block: an event line, a data line, then the blank line that ends
// the event.
std::string event(std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// The message_start usage reports 12 input and 100 cache-read tokens; the table below expects
// tokens_in=112 for every case that sees this prefix, which is the sum 12 + 100.
const std::string kStreamStart =
    event("message_start",
          R"({"type":"message_start","message":{"model":"claude-x","usage":{"input_tokens":12,"cache_read_input_tokens":100,"output_tokens":1}}})") +
    event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hello there"}})");
// Only the whole /sse answer reaches this tail with its tool_use block and final output_tokens of
// 40; /reset and /leave send kStreamStart alone.
const std::string kStreamEnd =
    event("content_block_start",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","name":"get_weather"}})") +
    event("message_delta", R"({"type":"message_delta","usage":{"output_tokens":40}})") +
    event("message_stop", R"({"type":"message_stop"})");
// A complete JSON reply with one tool_use block and usage of 7 in, 3 out; the JSON and gzip cases
// expect tokens_in=7 from it.
const std::string kJsonBody =
    R"({"model":"claude-x","content":[{"type":"tool_use","name":"read_file"}],"usage":{"input_tokens":7,"output_tokens":3}})";

// How an answer ends.
enum class Ending { Whole, UpstreamReset, ClientLeaves };

// One route's reply, shared by the HTTP/2 and HTTP/1.1 servers so both protocols answer alike;
// `chunked` is read only on the Whole path of h1_serve.
struct Answer {
    int status = 200;
    HeaderList headers;
    std::string body;
    Ending ending = Ending::Whole;
    bool chunked = false;  // over HTTP/1.1
};

// Any path not listed gets a 404 with no headers and an empty body.
Answer answer_for(const std::string& path) {
    if (path == "/json") return {200, {{"content-type", "application/json"}}, kJsonBody};
    if (path == "/sse") return {200, {{"content-type", "text/event-stream"}}, kStreamStart + kStreamEnd};
    if (path == "/gzip") {
        return {200, {{"content-type", "application/json"}, {"content-encoding", "gzip"}}, gzip_compress(kJsonBody)};
    }
    if (path == "/nocontent") return {204, {}, ""};
    // No usage anywhere: the output is estimated from the response text.
    if (path == "/textonly") {
        // Starting at the content_block_delta event drops message_start, so this stream carries no
        // model and no usage, and the case expects model=None.
        return {200, {{"content-type", "text/event-stream"}}, kStreamStart.substr(kStreamStart.find("event: content_block_delta")), Ending::Whole, true};
    }
    if (path == "/reset") return {200, {{"content-type", "text/event-stream"}}, kStreamStart, Ending::UpstreamReset};
    if (path == "/leave") return {200, {{"content-type", "text/event-stream"}}, kStreamStart, Ending::ClientLeaves};
    return {404, {}, ""};
}

// A HEAD reply carries the body's size as content-length but no body. UpstreamReset maps to
// ReplyEnd::Reset and ClientLeaves to ReplyEnd::Hold.
H2Reply h2_route(const H2Request& request) {
    Answer a = answer_for(request.path);
    H2Reply reply;
    reply.status = a.status;
    reply.headers = a.headers;
    if (request.method == "HEAD") {
        reply.headers.emplace_back("content-length", std::to_string(a.body.size()));
    } else {
        reply.body = a.body;
    }
    if (a.ending == Ending::UpstreamReset) reply.end = ReplyEnd::Reset;
    if (a.ending == Ending::ClientLeaves) reply.end = ReplyEnd::Hold;
    return reply;
}

// Frames data as one HTTP/1.1 chunk: the size in hex, CRLF, the data, CRLF. A 26-byte string gives
// "1a\r\n" followed by the bytes and "\r\n".
std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

// Answers requests on one connection until read_request yields none. The method is the text before
// the first space and the path lies between the first and second spaces.
void h1_serve(TlsPeer& peer) {
    while (auto request = read_request(peer)) {
        std::string method = request->head.substr(0, request->head.find(' '));
        size_t start = method.size() + 1;
        Answer a = answer_for(request->head.substr(start, request->head.find(' ', start) - start));
        std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
        for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
        switch (a.ending) {
            case Ending::Whole:
                // The chunked body is split into its first 10 bytes and the rest, giving two
                // chunks, then the zero-size terminator.
                if (a.chunked) {
                    peer.write(head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(a.body.substr(0, 10)) +
                               chunk(a.body.substr(10)) + "0\r\n\r\n");
                    break;
                }
                // A 204 gets no Content-Length. A HEAD gets the body's length but no body bytes.
                if (a.status != 204) head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
                peer.write(head + "\r\n" + (method == "HEAD" ? "" : a.body));
                break;
            case Ending::UpstreamReset:
                // Promises far more bytes than kStreamStart holds and then resets the connection,
                // so the proxy sees the upstream cut mid-body.
                peer.write(head + "Content-Length: 1000000\r\n\r\n" + a.body);
                peer.reset();
                return;
            case Ending::ClientLeaves:
                // No zero-size terminating chunk is sent, so the response stays open from the
                // proxy's side.
                peer.write(head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(a.body));
                // Held open until the proxy passes on the client's end.
                while (!peer.read_some().empty()) {
                }
                return;
        }
    }
}

// The record of an exchange without the protocol's own fields: the DONE line
// from "DONE" up to the byte counts.
std::string comparable(const std::string& done) {
    // Keeps the line from "DONE " up to, but not including, " bytes_tx=". If " bytes_tx=" is
    // absent, substr takes the rest of the line.
    size_t from = done.find("DONE ");
    return done.substr(from, done.find(" bytes_tx=") - from);
}

class ExchangeParity : public testing::Test {
protected:
    ExchangeParity()
        : upstream_ca_(make_test_ca("Upstream Test CA")),
          h2_server_(issue_test_leaf(upstream_ca_, {"localhost"}), h2_route),
          h1_server_(issue_test_leaf(upstream_ca_, {"localhost"}), h1_serve) {
        // The CA file is written before proxy_ is built because the proxy is pointed at this path.
        // files_ and upstream_ca_ are declared before the servers, so they are ready when the
        // initializer list issues the leaf certificates.
        write_file(files_.file("upstream-ca.pem"), upstream_ca_.cert_pem);
        proxy_ = std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
            {"TOVARIN_QUIB_DEBUG_LOG", "1"},
            {"TOVARIN_QUIB_WHITELIST",
             base64_encode(R"({"version":1,"rules":[{"host":"localhost","provider":"anthropic"}]})")},
        });
    }

    // The DONE line that comes after the `seen` ones.
    std::string next_done(size_t seen) {
        // Waits for seen + 1 DONE lines, then steps to the (seen + 1)-th match. It returns that
        // whole line; when the match is on the first line, rfind gives npos and the +1 wraps to 0.
        EXPECT_TRUE(proxy_->wait_for_stderr_count(" DONE ", seen + 1)) << proxy_->stderr_text();
        std::string err = proxy_->stderr_text();
        size_t at = 0;
        for (size_t i = 0; i <= seen; ++i) {
            at = err.find(" DONE ", at + 1);
            if (at == std::string::npos) return {};
        }
        size_t line = err.rfind('\n', at) + 1;
        return err.substr(line, err.find('\n', at) - line);
    }

    void over_http2(const std::string& method, const std::string& path, Ending ending) {
        H2Client c(proxy_->port(), "localhost", h2_server_.port(), proxy_->ca_path());
        // Only POST sends a body, the two bytes "{}".
        int32_t id = c.submit(method, path, method == "POST" ? "{}" : "");
        // The client vanishes once any body bytes arrive, leaving the held stream half-read. Every
        // other ending waits until the stream is closed.
        if (ending == Ending::ClientLeaves) {
            ASSERT_TRUE(c.run_until([&] { return c.response(id).body_bytes > 0; }));
            c.vanish();
        } else {
            ASSERT_TRUE(c.run_until([&] { return c.response(id).closed; }));
        }
    }

    void over_http1(const std::string& method, const std::string& path, Ending ending) {
        TlsPeer peer = tls_through_proxy(proxy_->port(), "localhost", h1_server_.port(), proxy_->ca_path());
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
        // The POST body "{}" matches the declared Content-Length of 2. Other methods end the head
        // with the blank line alone.
        request += method == "POST" ? "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}" : "\r\n";
        ASSERT_TRUE(peer.write(request));
        switch (ending) {
            case Ending::Whole: ASSERT_TRUE(read_response(peer, method).has_value()); break;
            // The body is cut short on purpose, so whatever read_to_end returns is ignored.
            case Ending::UpstreamReset: (void)peer.read_to_end(); break;
            // The client reads only up to the first event's end, checks it was message_start, and
            // drops the connection when peer leaves scope.
            case Ending::ClientLeaves: ASSERT_NE(peer.read_until("\n\n").find("message_start"), std::string::npos); break;
        }
    }

    TempDir files_;
    TestCa upstream_ca_;
    H2Server h2_server_;
    TlsServer h1_server_;
    std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(ExchangeParity, BothProtocolsLeaveTheSameRecord) {
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        // What the record must say (beyond being equal for both protocols).
        std::string expected;
    };
    const Case cases[] = {
        {"JSON", "POST", "/json", "status=Some(200) model=Some(\"claude-x\") tokens_in=7 "},
        {"event stream", "POST", "/sse", "status=Some(200) model=Some(\"claude-x\") tokens_in=112 "},
        {"gzip JSON", "POST", "/gzip", "status=Some(200) model=Some(\"claude-x\") tokens_in=7 "},
        {"HEAD", "HEAD", "/json", "status=Some(200) "},
        {"204", "POST", "/nocontent", "status=Some(204) "},
        {"estimated from the text", "POST", "/textonly", "status=Some(200) model=None "},
        {"upstream reset mid-stream", "POST", "/reset", "status=Some(200) model=Some(\"claude-x\") tokens_in=112 "},
        {"client gone mid-stream", "POST", "/leave", "status=Some(200) model=Some(\"claude-x\") tokens_in=112 "},
    };
    // Counts the DONE lines logged so far. Each case adds two, HTTP/2 first, and next_done(seen++)
    // waits for each before the next exchange starts, so the lines are matched in order.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The client's behaviour is taken from the same table the servers use, so a client leaves
        // early exactly where the server holds the stream open.
        Ending ending = answer_for(c.path).ending;
        over_http2(c.method, c.path, ending);
        std::string h2 = next_done(seen++);
        over_http1(c.method, c.path, ending);
        std::string h1 = next_done(seen++);
        EXPECT_EQ(comparable(h1), comparable(h2)) << h1 << "\n" << h2;
        // The expected text must directly follow the path field, e.g. path=Some("/json")
        // status=Some(200) model=Some("claude-x") tokens_in=7.
        EXPECT_NE(h2.find("path=Some(\"" + c.path + "\") " + c.expected), std::string::npos) << h2;
    }
}

}  // namespace
}  // namespace quib::test
