// Response metering through the HTTP/1.1 relay end to end: the built proxy,
// a whitelist rule that makes 127.0.0.1 an Anthropic host, a loopback TLS
// upstream scripted per request path, and the debug DONE line of each
// finalised exchange.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>

#include "quib/base64.h"
#include "support/compression.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

// Guards against a hang when the proxy misbehaves; never reached otherwise.
constexpr auto kGuard = 60s;

// Frames one server-sent event; the blank line that ends it is what the client's
// read_until("\n\n") stops on.
std::string event(std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// Input 12 plus cache read 100 gives the tokens_in=112 of kStreamTokens; the output count of 1
// here is superseded by the 40 of message_delta.
const std::string kMessageStart = event(
    "message_start",
    R"({"type":"message_start","message":{"model":"claude-x","usage":{"input_tokens":12,"cache_read_input_tokens":100,"output_tokens":1}}})");
const std::string kDelta =
    event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hello there"}})");
// The tool_use block start gives tool_calls=1 tools=["get_weather"], message_delta carries the
// final output count of 40, and message_stop ends the stream.
const std::string kStreamEnd =
    event("content_block_start",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","name":"get_weather"}})") +
    event("message_delta", R"({"type":"message_delta","usage":{"output_tokens":40}})") +
    event("message_stop", R"({"type":"message_stop"})");
// What the DONE line says about the stream above.
const std::string kStreamTokens = "tokens_in=112 (fresh=12 cache_read=100 cache_write=0) tokens_out=40 measured=true";

// A plain JSON answer: 7 tokens in, 3 out and one tool_use named read_file.
const std::string kJsonBody =
    R"({"model":"claude-x","content":[{"type":"tool_use","name":"read_file"}],"usage":{"input_tokens":7,"output_tokens":3}})";
const std::string kJsonTokens = "tokens_in=7 (fresh=7 cache_read=0 cache_write=0) tokens_out=3 measured=true";

// One HTTP/1.1 chunk: size in hex, CRLF, data, CRLF; a 37-byte piece gets the size line "25".
std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n";
}

// `body` in chunks of `piece` bytes (boundaries fall inside lines), then the end.
std::string chunked(std::string_view body, size_t piece) {
    std::string out;
    // With piece 37 the boundaries fall inside event lines, so the proxy has to join chunks to
    // read usage; the last piece may be shorter.
    for (size_t at = 0; at < body.size(); at += piece) out += chunk(body.substr(at, piece));
    // The zero-size chunk ends the body, with no trailers.
    return out + "0\r\n\r\n";
}

// Each field passed in must end in CRLF; the extra CRLF closes the head.
std::string head(std::string_view fields) { return "HTTP/1.1 200 OK\r\n" + std::string(fields) + "\r\n"; }

const std::string kSseHead = head("Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n");

// Every request is a POST with the 2-byte body "{}", so DONE lines always read method POST.
std::string request(std::string_view path) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
}

// The path lies between the first two spaces of the request line: "POST /sse/1 HTTP/1.1" gives
// "/sse/1".
std::string path_of(const std::string& head) {
    size_t start = head.find(' ') + 1;
    return head.substr(start, head.find(' ', start) - start);
}

// Resident memory of a process in KiB.
long vm_rss_kib(pid_t pid) {
    // A zero from resident_kib is recorded as a failure but still returned, so the test goes on.
    uint64_t kib = resident_kib(pid);
    if (kib == 0) ADD_FAILURE() << "no VmRSS for " << pid;
    return static_cast<long>(kib);
}

// The big stream: message_start, then delta events in 64 KiB chunks, then the end.
constexpr size_t kSoakChunks = 1600;  // about 100 MiB
// Built once: as many kDelta events as fit in 65536 bytes, wrapped in one chunk; 1600 of them make
// about 100 MiB.
const std::string& soak_chunk() {
    static const std::string bytes = [] {
        std::string data;
        while (data.size() + kDelta.size() <= 65536) data += kDelta;
        return chunk(data);
    }();
    return bytes;
}

class ResponseMetering : public testing::Test {
protected:
    ResponseMetering()
        : upstream_ca_(make_test_ca("Upstream Test CA")),
          server_(issue_test_leaf(upstream_ca_, {"127.0.0.1"}), [this](TlsPeer& peer) { serve(peer); }) {
        write_file(files_.file("upstream-ca.pem"), upstream_ca_.cert_pem);
        proxy_ = std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
            {"TOVARIN_QUIB_DEBUG_LOG", "1"},
            {"TOVARIN_QUIB_WHITELIST",
             base64_encode(R"({"version":1,"rules":[{"host":"127.0.0.1","provider":"anthropic"}]})")},
        });
    }

    // The upstream: one response per request, chosen by its path.
    void serve(TlsPeer& peer) {
        // One response per request on the same connection, so tests can show keep-alive through
        // server_.connections().
        while (auto message = read_request(peer)) {
            std::string path = path_of(message->head);
            // A prefix match, so /sse/1, /sse/2, /sse/3 and /sse/warm all get the same stream.
            if (path.starts_with("/sse")) {
                peer.write(kSseHead + chunked(kMessageStart + kDelta + kStreamEnd, 37));
            } else if (path == "/confirm") {
                // The rest of the stream waits until the client has the first event.
                peer.write(kSseHead + chunk(kMessageStart));
                // Waits up to kGuard for the client's signal; on timeout the rest is sent anyway
                // and false is reported.
                bool confirmed = client_has_first_.get_future().wait_for(kGuard) == std::future_status::ready;
                peer.write(chunk(kDelta + kStreamEnd) + "0\r\n\r\n");
                sent_rest_after_confirmation_.set_value(confirmed);
            } else if (path == "/gzip-chunked") {
                // Compressed bytes split into 16-byte chunks, so decoding has to follow chunk
                // boundaries.
                peer.write(head("Content-Type: application/json\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") +
                           chunked(gzip_compress(kJsonBody), 16));
            } else if (path == "/gzip-magic") {
                // No Content-Encoding header here: only the bytes themselves show the body is
                // gzip.
                std::string body = gzip_compress(kJsonBody);
                peer.write(head("Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
                           body);
            } else if (path.starts_with("/html")) {
                // An HTML body, which the usage reader does not follow.
                peer.write(head("Content-Type: text/html\r\nTransfer-Encoding: chunked\r\n") +
                           chunked("<html><body>not metered</body></html>", 10));
            } else if (path == "/endless") {
                // Events until the proxy closes this connection.
                bool open = peer.write(kSseHead + chunk(kMessageStart));
                // Writes events until a write fails, which happens once the proxy closes this
                // connection, or a million have gone.
                size_t sent = 0;
                constexpr size_t kMaxEvents = 1000000;
                while (open && sent < kMaxEvents) {
                    open = peer.write(chunk(kDelta));
                    ++sent;
                }
                // True only when the loop stopped on a failed write; returning leaves this
                // connection.
                upstream_closed_.set_value(!open);
                return;
            } else if (path == "/soak") {
                // The soak stream: the same start and end as /sse with the 1600 large chunks
                // between.
                peer.write(kSseHead + chunk(kMessageStart));
                for (size_t i = 0; i < kSoakChunks; ++i) peer.write(soak_chunk());
                peer.write(chunk(kStreamEnd) + "0\r\n\r\n");
            } else {
                // Any other path gets an empty 404 and the connection stays open.
                peer.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            }
        }
    }

    TlsPeer client() { return tls_through_proxy(proxy_->port(), "127.0.0.1", server_.port(), proxy_->ca_path()); }

    // Waits for the DONE line of the exchange on `path` and returns it.
    std::string done_line(std::string_view path) {
        std::string needle = "DONE method=Some(\"POST\") path=Some(\"" + std::string(path) + "\")";
        // Waits for the line; on failure stderr is attached to the report.
        EXPECT_TRUE(proxy_->wait_for_stderr(needle)) << proxy_->stderr_text();
        std::string err = proxy_->stderr_text();
        size_t at = err.find(needle);
        if (at == std::string::npos) return {};
        // The DONE line up to its newline; empty when never found, so later find checks on it
        // fail.
        return err.substr(at, err.find('\n', at) - at);
    }

    size_t done_count() const {
        std::string err = proxy_->stderr_text();
        size_t n = 0;
        // Counts every occurrence, restarting each search one character past the last.
        for (size_t at = err.find(" DONE "); at != std::string::npos; at = err.find(" DONE ", at + 1)) ++n;
        return n;
    }

    TempDir files_;
    TestCa upstream_ca_;
    // Each promise can be set only once, so every test sends at most one request of the matching
    // path.
    std::promise<void> client_has_first_;
    std::promise<bool> sent_rest_after_confirmation_;
    std::promise<bool> upstream_closed_;
    // Declared after the promises that serve uses through this, so the server is destroyed before
    // them.
    TlsServer server_;
    std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(ResponseMetering, EventStreamsAreMeteredAndTheConnectionIsKeptAlive) {
    TlsPeer peer = client();
    for (std::string path : {"/sse/1", "/sse/2"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(peer.write(request(path)));
        auto response = read_response(peer, "POST");
        ASSERT_TRUE(response.has_value());
        // The client receives the decoded event stream, identical to what the upstream chunked.
        EXPECT_EQ(response->body, kMessageStart + kDelta + kStreamEnd);
        std::string done = done_line(path);
        EXPECT_NE(done.find("status=Some(200) model=Some(\"claude-x\") " + kStreamTokens), std::string::npos) << done;
        EXPECT_NE(done.find("tool_calls=1 tools=[\"get_weather\"]"), std::string::npos) << done;
    }
    // One upstream connection for both requests: the stream's end was found and the connection
    // kept.
    EXPECT_EQ(server_.connections(), 1);
}

TEST_F(ResponseMetering, TheFirstEventReachesTheClientBeforeTheStreamEnds) {
    TlsPeer peer = client();
    ASSERT_TRUE(peer.write(request("/confirm")));
    std::string response_head = peer.read_until("\r\n\r\n");
    ASSERT_TRUE(response_head.ends_with("\r\n\r\n"));
    std::string first = peer.read_until("\n\n");
    EXPECT_NE(first.find("message_start"), std::string::npos);
    // Set only after the first event arrived, which the proxy could deliver only by passing it on
    // before the stream ended.
    client_has_first_.set_value();
    // The upstream sent the rest only after the client confirmed.
    auto sent = sent_rest_after_confirmation_.get_future();
    // Twice kGuard, longer than the server's own wait, so a false value means the upstream timed
    // out.
    ASSERT_EQ(sent.wait_for(kGuard * 2), std::future_status::ready);
    EXPECT_TRUE(sent.get()) << "the first event was held back until the upstream gave up waiting";
    // The zero-size chunk shows the relayed response ended.
    EXPECT_TRUE(peer.read_until("0\r\n\r\n").ends_with("0\r\n\r\n"));
    EXPECT_NE(done_line("/confirm").find(kStreamTokens), std::string::npos);
}

TEST_F(ResponseMetering, CompressedBodiesAreDecodedForMeteringAndRelayedAsSent) {
    // The client must get the compressed bytes exactly as the upstream sent them.
    const std::string gzip = gzip_compress(kJsonBody);
    struct Case {
        std::string path;
        std::string tokens;
    };
    const Case cases[] = {
        {"/gzip-chunked", kJsonTokens},
        {"/gzip-magic", kJsonTokens},
    };
    TlsPeer peer = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(peer.write(request(c.path)));
        auto response = read_response(peer, "POST");
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->body, gzip);
        std::string done = done_line(c.path);
        EXPECT_NE(done.find(c.tokens), std::string::npos) << done;
        EXPECT_NE(done.find("tools=[\"read_file\"]"), std::string::npos) << done;
    }
    EXPECT_EQ(server_.connections(), 1);
}

// A chunked response the usage reader does not follow (neither an event
// stream nor JSON) still ends, so the next request is answered on the same
// connection.
TEST_F(ResponseMetering, UnreadChunkedResponsesKeepTheConnectionAlive) {
    TlsPeer peer = client();
    // Two HTML responses and then an event stream on one connection; the last shows the framing
    // held.
    for (std::string path : {"/html/1", "/html/2", "/sse/3"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(peer.write(request(path)));
        auto response = read_response(peer, "POST");
        ASSERT_TRUE(response.has_value());
        EXPECT_NE(done_line(path).find("status=Some(200)"), std::string::npos);
    }
    EXPECT_NE(done_line("/sse/3").find(kStreamTokens), std::string::npos);
    EXPECT_EQ(server_.connections(), 1);
}

// Agents drop a stream once they have what they need: the exchange is still
// recorded with the usage already read, and the upstream is closed at once.
TEST_F(ResponseMetering, AClientLeavingMidStreamLeavesOneRecordWithTheInputTokens) {
    {
        // The peer is destroyed at the closing brace: the client leaves after the first event.
        TlsPeer peer = client();
        ASSERT_TRUE(peer.write(request("/endless")));
        ASSERT_TRUE(peer.read_until("\r\n\r\n").ends_with("\r\n\r\n"));
        EXPECT_NE(peer.read_until("\n\n").find("message_start"), std::string::npos);
    }
    auto closed = upstream_closed_.get_future();
    ASSERT_EQ(closed.wait_for(kGuard), std::future_status::ready);
    EXPECT_TRUE(closed.get()) << "the proxy kept reading the upstream after the client left";
    // The relay records the exchange before it closes the upstream.
    std::string done = done_line("/endless");
    // Only input tokens and model are checked.
    EXPECT_NE(done.find("status=Some(200) model=Some(\"claude-x\") tokens_in=112 (fresh=12 cache_read=100 cache_write=0)"),
              std::string::npos)
        << done;
    EXPECT_NE(done.find("measured=true"), std::string::npos) << done;
    // Exactly one record for the dropped exchange.
    EXPECT_EQ(done_count(), 1u);
}

// About 100 MiB of event stream through a metered tunnel: the proxy's
// resident memory stays near what it was after a first small exchange on the
// same connection.
TEST_F(ResponseMetering, LongStreamsDoNotGrowMemory) {
    // Allowed growth of 4 MiB; sampling every 8 MiB (8 << 20 bytes) gives about a dozen samples
    // over 100 MiB.
    constexpr long kSlackKib = 4 * 1024;
    constexpr size_t kSampleEvery = 8 << 20;
    pid_t pid = proxy_->child().pid();
    TlsPeer peer = client();
    ASSERT_TRUE(peer.write(request("/sse/warm")));
    ASSERT_TRUE(read_response(peer, "POST").has_value());
    // Waiting for the warm-up DONE line lets that exchange finish before the baseline is taken.
    done_line("/sse/warm");
    long idle = vm_rss_kib(pid);

    ASSERT_TRUE(peer.write(request("/soak")));
    // Head, first chunk, 1600 soak chunks, end chunk, and 5 for the closing "0\r\n\r\n".
    const size_t total = kSseHead.size() + chunk(kMessageStart).size() + kSoakChunks * soak_chunk().size() +
                         chunk(kStreamEnd).size() + 5;
    size_t received = 0;
    size_t next_sample = kSampleEvery;
    long peak = idle;
    while (received < total) {
        std::string bytes = peer.read_some();
        // An empty read before the total means the stream stopped early.
        ASSERT_FALSE(bytes.empty()) << "stream ended after " << received << " bytes";
        received += bytes.size();
        if (received >= next_sample) {
            peak = std::max(peak, vm_rss_kib(pid));
            next_sample += kSampleEvery;
        }
    }
    EXPECT_EQ(received, total);
    EXPECT_NE(done_line("/soak").find("tokens_in=112 (fresh=12 cache_read=100 cache_write=0) tokens_out=40"),
              std::string::npos);
    peak = std::max(peak, vm_rss_kib(pid));
    // Under a sanitized allocator the limit is not checked; the figures are still recorded.
    if (!kSanitizedAllocator) {
        EXPECT_LT(peak - idle, kSlackKib) << "idle " << idle << " KiB, peak " << peak << " KiB";
    }
    RecordProperty("idle_rss_kib", std::to_string(idle));
    RecordProperty("peak_rss_kib", std::to_string(peak));
}

}  // namespace
}  // namespace quib::test
