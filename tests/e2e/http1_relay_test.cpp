// Intercepted HTTP/1.1 end to end: the built proxy with decrypt-all on,
// between curl or a scripted TLS client and a loopback TLS upstream whose
// test CA is given through TOVARIN_QUIB_PROXY_UPSTREAM_CA.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <openssl/ssl.h>

#include "quib/base64.h"
#include "quib/clock.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

// 300 KiB of header value, used once as a response header (/bighead) and once as a request header
// (/bigreq). Either way the head runs far past an ordinary size, and the data only ends after the
// blank line.
constexpr size_t kBigHeader = 300 * 1024;

// `extra` must be zero or more whole header lines, each ending in CRLF, because it goes in just
// before the blank line. For example, ok_head(5) gives "HTTP/1.1 200 OK\r\nContent-Length:
// 5\r\n\r\n", which is 38 bytes.
std::string ok_head(size_t length, std::string_view extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
}

// What the upstream saw and sent, per request path.
struct Seen {
    // Guards both maps: route() writes them on the server's connection threads, and the
    // traffic-log test reads them under this lock.
    std::mutex mutex;
    std::map<std::string, size_t> request_wire;  // request head + body bytes on the wire
    std::map<std::string, size_t> response_wire;  // response bytes sent
    // The /reset handler waits for this before cutting its connection, so
    // that the bytes before the reset have been relayed first.
    std::promise<void> reset_now;
    // The /notify handler keeps its TCP connection open after its
    // close_notify until this is set.
    std::promise<void> notify_release;
    // A path seen twice keeps only its last exchange's counts, because both maps are overwritten,
    // not summed.
    void record(const std::string& path, size_t in, size_t out) {
        std::lock_guard lock(mutex);
        request_wire[path] = in;
        response_wire[path] = out;
    }
};

// Cuts `body` into `piece`-byte chunks with hex sizes and puts an extension on the first chunk
// only. It closes with a zero chunk and one trailer line. For example, 150000 bytes at 70000 give
// the sizes 11170, 11170 and 4e20. An empty body gives only "0\r\nX-Trailer: 1\r\n\r\n".
std::string chunked(const std::string& body, size_t piece) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += piece) {
        std::string part = body.substr(at, piece);
        char size[32];
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + (at == 0 ? ";ext=1" : "") + "\r\n" + part + "\r\n";
    }
    return out + "0\r\nX-Trailer: 1\r\n\r\n";
}

// The upstream: serves requests on a connection until the client leaves.
void route(TlsPeer& peer, Seen& seen) {
    // Serves one request at a time on the same connection, so keep-alive and pipelining can be
    // checked with server_.connections(). Handlers that close or take over the connection return
    // instead of looping.
    for (;;) {
        std::string head = peer.read_until("\r\n\r\n");
        // A head without its blank line means the read ended first (the client left), so the
        // connection is done.
        if (!head.ends_with("\r\n\r\n")) return;
        std::string method = head.substr(0, head.find(' '));
        // The path is the text between the first two spaces, query included. For example, "GET
        // /cl/10?q=%22x%22 HTTP/1.1" gives "/cl/10?q=%22x%22", which is the key the traffic-log
        // test looks up.
        std::string path = head.substr(method.size() + 1, head.find(' ', method.size() + 1) - method.size() - 1);
        // Counts head bytes only; the echo handlers add every body byte they read, chunk framing
        // included.
        size_t in = head.size();
        std::string response;
        // Parses the number after the prefix, so "/cl/3000000" gives 3000000. A non-numeric rest
        // throws from std::stoul.
        auto arg = [&](std::string_view prefix) { return std::stoul(path.substr(prefix.size())); };
        // A HEAD answer states a length of 12345 but sends no body. A relay that waited for those
        // bytes would stall the next exchange.
        if (method == "HEAD") {
            response = ok_head(12345);
        } else if (path.starts_with("/cl/")) {
            size_t n = arg("/cl/");
            response = ok_head(n) + pattern_bytes(n);
        } else if (path.starts_with("/chunked/")) {
            response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(pattern_bytes(arg("/chunked/")), 70000);
        } else if (path.starts_with("/close/")) {
            // No Content-Length and no chunking, so the body ends only when the connection closes,
            // whatever the Connection header says.
            std::string whole = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n" + pattern_bytes(arg("/close/"));
            // Recorded before the bytes go out: the test reads the record as
            // soon as the response has arrived.
            seen.record(path, in, whole.size());
            peer.write(whole);
            peer.close_write();
            return;
        } else if (path == "/echohead") {
            // Sends the head it received back as the body, so a test can see exactly what reached
            // the upstream after any rewrite by the proxy.
            response = ok_head(head.size()) + head;
        } else if (path == "/204") {
            response = "HTTP/1.1 204 No Content\r\n\r\n";
        } else if (path == "/304") {
            // Declares 100 bytes that never come: a 304 has no body, so the relay must end the
            // message at the head.
            response = "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n";
        } else if (path == "/echo" || path == "/continue") {
            if (path == "/continue") {
                // Checks that the proxy passed the Expect header on, then sends the interim 100
                // before reading any body, as a client that waits for it requires.
                EXPECT_EQ(header_value(head, "expect"), "100-continue");
                peer.write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            // Re-read the body through the message reader: hand it the head again.
            std::string body;
            // The body is framed by Content-Length if there is one, and otherwise read as chunked.
            std::string length = header_value(head, "content-length");
            if (!length.empty()) {
                body = peer.read_exact(std::stoul(length));
                in += body.size();
            } else {
                for (;;) {
                    std::string line = peer.read_until("\r\n");
                    in += line.size();
                    // std::stoul stops at the first non-hex character, so "3;ext=1\r\n" parses as
                    // 3 and chunk extensions are skipped.
                    size_t size = std::stoul(line, nullptr, 16);
                    if (size == 0) {
                        in += peer.read_until("\r\n").size();
                        break;
                    }
                    // Takes two more bytes than the size, for the CRLF that ends each chunk's
                    // data.
                    std::string data = peer.read_exact(size + 2);
                    in += data.size();
                    body += data.substr(0, size);
                }
            }
            // The digest and length let a test check a multi-megabyte body without the upstream
            // sending it back.
            std::string answer = sha256_hex(body) + " " + std::to_string(body.size());
            response = ok_head(answer.size()) + answer;
        } else if (path == "/ws") {
            // After the 101 the connection is a raw byte pipe: every read is echoed until the
            // client's end, then the write side closes.
            peer.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
            for (;;) {
                std::string bytes = peer.read_some();
                if (bytes.empty()) break;
                peer.write(bytes);
            }
            peer.close_write();
            return;
        } else if (path == "/bighead") {
            std::string whole = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kBigHeader, 'h') + "\r\nContent-Length: 5\r\n\r\nhello";
            peer.write(whole);
            peer.close_write();
            return;
        } else if (path == "/bigreq") {
            // Answers with the size of the head it got, so the client can check that the whole
            // oversized head went through.
            std::string answer = std::to_string(head.size());
            peer.write(ok_head(answer.size()) + answer);
            peer.close_write();
            return;
        } else if (path == "/notify") {
            peer.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + pattern_bytes(5000));
            (void)SSL_shutdown(peer.ssl());
            seen.notify_release.get_future().wait();
            return;
        } else if (path == "/reset") {
            // Promises 1,000,000 bytes but sends only 1000. It then waits until the test has read
            // them and resets the connection in the middle of the body.
            peer.write(ok_head(1000000) + pattern_bytes(1000));
            seen.reset_now.get_future().wait();
            peer.reset();
            return;
        } else {
            response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        }
        // Recorded before the write, so a test that reads `seen` right after its response arrives
        // finds the entry.
        seen.record(path, in, response.size());
        peer.write(response);
    }
}

// Waits until the file has at least `lines` lines (the proxy appends after relaying).
std::vector<std::string> wait_for_lines(const std::string& path, size_t lines) {
    // 4000 polls at 5 ms is about 20 s. Only lines ending in a newline count, so a half-written
    // last line is left out. On timeout the result is empty, and the caller's size assertion then
    // fails.
    for (int i = 0; i < 4000; ++i) {
        std::string text = read_file(path);
        std::vector<std::string> out;
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
        if (out.size() >= lines) return out;
        std::this_thread::sleep_for(5ms);
    }
    return {};
}

class Http1Relay : public testing::Test {
protected:
    Http1Relay()
        : upstream_ca_(make_test_ca("Upstream Test CA")),
          server_(issue_test_leaf(upstream_ca_, {"localhost", "127.0.0.1"}), [this](TlsPeer& p) { route(p, seen_); }) {
        write_file(files_.file("upstream-ca.pem"), upstream_ca_.cert_pem);
        proxy_ = std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_DECRYPT_ALL", "1"},
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
            {"TOVARIN_QUIB_TRAFFIC_LOG", files_.file("traffic.log")},
            {"TOVARIN_QUIB_DEBUG_LOG", "1"},
        });
    }

    // set_value throws std::future_error on a promise a test already fulfilled, which is caught
    // here. This runs before the members are destroyed, so a handler blocked on either future can
    // return while server_ still exists.
    ~Http1Relay() override {
        // Releases a /reset handler that a failed test left waiting.
        for (std::promise<void>* waiting : {&seen_.reset_now, &seen_.notify_release}) {
            try {
                waiting->set_value();
            } catch (const std::future_error&) {
            }
        }
    }

    // Opens a CONNECT tunnel to the upstream's port under `host` and does TLS inside it, trusting
    // the proxy's CA, since the proxy presents its own certificate.
    TlsPeer client(const std::string& host = "localhost") {
        return tls_through_proxy(proxy_->port(), host, server_.port(), proxy_->ca_path());
    }
    std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(server_.port()) + path; }
    // --http1.1 keeps curl on HTTP/1.1, and --cacert trusts the proxy's CA so that its minted
    // certificates verify.
    std::vector<std::string> curl_args() const {
        return {"curl", "-sS", "--http1.1", "--proxy", proxy_->proxy_url(), "--cacert", proxy_->ca_path()};
    }

    TempDir files_;
    Seen seen_;
    TestCa upstream_ca_;
    TlsServer server_;
    std::unique_ptr<ProxyProcess> proxy_;
};

// All three transfers share one curl run. With -w num_connects, "1\n0\n0\n" means only the first
// opened a connection. /close goes last because its upstream closes once its body is done.
TEST_F(Http1Relay, BodiesArriveByteExactOverOneConnection) {
    struct Case {
        std::string path;
        size_t size;
    };
    const Case cases[] = {{"/cl/3000000", 3000000}, {"/chunked/2500000", 2500000}, {"/close/1500000", 1500000}};
    std::vector<std::string> args = curl_args();
    args.insert(args.end(), {"-w", "%{num_connects}\\n"});
    // Each output file is named by the path's first segment: "/chunked/2500000" gives "chunked".
    for (const Case& c : cases) args.insert(args.end(), {url(c.path), "-o", files_.file(c.path.substr(1, c.path.find('/', 1) - 1))});
    CommandResult result = run_command(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "1\n0\n0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string got = read_file(files_.file(c.path.substr(1, c.path.find('/', 1) - 1)));
        EXPECT_EQ(got.size(), c.size);
        EXPECT_EQ(sha256_hex(got), sha256_hex(pattern_bytes(c.size)));
    }
    EXPECT_EQ(server_.connections(), 1);
}

TEST_F(Http1Relay, RequestBodiesAboveTheCaptureLimitReachTheUpstreamIntact) {
    std::string body = pattern_bytes(3 * 1024 * 1024 + 17, 7);
    write_file(files_.file("body.bin"), body);
    std::string expected = sha256_hex(body) + " " + std::to_string(body.size());
    struct Case {
        const char* name;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"content-length", {"-H", "Expect:"}},
        {"chunked", {"-H", "Expect:", "-H", "Transfer-Encoding: chunked"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = curl_args();
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"--data-binary", "@" + files_.file("body.bin"), url("/echo")});
        CommandResult result = run_command(args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, expected);
    }
}

TEST_F(Http1Relay, BodilessResponsesEndAtTheirHeadAndKeepTheConnection) {
    TlsPeer peer = client();
    struct Case {
        const char* method;
        const char* path;
        const char* status;
    };
    // The first three answers have no body. The fourth, /cl/10, shows the connection is still in
    // step after them.
    const Case cases[] = {{"HEAD", "/anything", "200"}, {"GET", "/204", "204"}, {"GET", "/304", "304"}, {"GET", "/cl/10", "200"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(peer.write(std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        auto response = read_response(peer, c.method);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->head.substr(9, 3), c.status);
    }
    EXPECT_EQ(server_.connections(), 1);
    // One line per exchange is expected: four.
    auto lines = wait_for_lines(files_.file("traffic.log"), 4);
    ASSERT_EQ(lines.size(), 4u);
}

TEST_F(Http1Relay, ContinueReachesAClientThatWaitsForIt) {
    TlsPeer peer = client();
    std::string body = pattern_bytes(100000, 3);
    ASSERT_TRUE(peer.write("POST /continue HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n"));
    // The body is held back until the relayed 100 arrives, which proves the interim response goes
    // through on its own.
    EXPECT_EQ(peer.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(peer.write(body));
    auto response = read_response(peer);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, sha256_hex(body) + " " + std::to_string(body.size()));
    // The same connection carries the next exchange.
    ASSERT_TRUE(peer.write("GET /cl/5 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto next = read_response(peer);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, pattern_bytes(5));
}

TEST_F(Http1Relay, ContinueWithCurl) {
    std::string body = pattern_bytes(2 * 1024 * 1024, 5);
    write_file(files_.file("body.bin"), body);
    std::vector<std::string> args = curl_args();
    // With a wait of 3600 s, curl sends the body promptly only if the 100 Continue reaches it.
    args.insert(args.end(), {"--expect100-timeout", "3600", "-H", "Expect: 100-continue", "--data-binary",
                             "@" + files_.file("body.bin"), url("/continue")});
    CommandResult result = run_command(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, sha256_hex(body) + " " + std::to_string(body.size()));
}

TEST_F(Http1Relay, WebSocketUpgradeCarriesBytesBothWays) {
    TlsPeer peer = client();
    ASSERT_TRUE(peer.write("GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
    EXPECT_EQ(peer.read_until("\r\n\r\n").substr(0, 12), "HTTP/1.1 101");
    // The 200000-byte message makes sure the tunnel carries more than one read's worth in each
    // direction.
    for (const std::string& message : {std::string("hello"), std::string("second message"), pattern_bytes(200000)}) {
        ASSERT_TRUE(peer.write(message));
        EXPECT_TRUE(peer.read_exact(message.size()) == message);
    }
    peer.close_write();
    EXPECT_EQ(peer.read_to_end(), "");
    // The client's half-close is echoed back as a clean end, not a truncation.
    EXPECT_FALSE(peer.ended_unclean());
    auto lines = wait_for_lines(files_.file("traffic.log"), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"path\":\"/ws\""), std::string::npos);
}

TEST_F(Http1Relay, PipelinedRequestsBothGetTheirAnswers) {
    TlsPeer peer = client();
    // All four requests go in one write, a chunked POST among them. Their answers must come back
    // whole and in order on one upstream connection.
    ASSERT_TRUE(peer.write("GET /cl/100 HTTP/1.1\r\nHost: localhost\r\n\r\nGET /chunked/300 HTTP/1.1\r\nHost: localhost\r\n\r\n"
                           "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                           "GET /cl/7 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto first = read_response(peer);
    auto second = read_response(peer);
    auto third = read_response(peer);
    auto fourth = read_response(peer);
    ASSERT_TRUE(first && second && third && fourth);
    EXPECT_EQ(first->body, pattern_bytes(100));
    EXPECT_EQ(second->body, pattern_bytes(300));
    EXPECT_EQ(third->body, sha256_hex("abc") + " 3");
    EXPECT_EQ(fourth->body, pattern_bytes(7));
    EXPECT_EQ(server_.connections(), 1);
}

TEST_F(Http1Relay, HeadsBeyondTheSearchLimitAreRelayedWhole) {
    {
        TlsPeer peer = client();
        ASSERT_TRUE(peer.write("GET /bighead HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        // Read to the end because the upstream closes after this response.
        std::string expected = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kBigHeader, 'h') + "\r\nContent-Length: 5\r\n\r\nhello";
        EXPECT_EQ(peer.read_to_end(), expected);
    }
    {
        TlsPeer peer = client();
        std::string request = "GET /bigreq HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(kBigHeader, 'r') + "\r\n\r\n";
        ASSERT_TRUE(peer.write(request));
        auto response = read_response(peer);
        ASSERT_TRUE(response.has_value());
        // The upstream reports the head size it saw, so equality means no part of the 300 KiB
        // header was dropped.
        EXPECT_EQ(response->body, std::to_string(request.size()));
    }
}

TEST_F(Http1Relay, UpstreamResetMidBodyClosesTheClient) {
    TlsPeer peer = client();
    ASSERT_TRUE(peer.write("GET /reset HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string head = peer.read_until("\r\n\r\n");
    EXPECT_EQ(head, ok_head(1000000));
    EXPECT_TRUE(peer.read_exact(1000) == pattern_bytes(1000));
    // Lets the upstream reset only after the client has all 1000 bytes, so the count logged below
    // is fixed.
    seen_.reset_now.set_value();
    EXPECT_EQ(peer.read_to_end(), "");
    EXPECT_TRUE(peer.ended_unclean());
    auto lines = wait_for_lines(files_.file("traffic.log"), 1);
    ASSERT_EQ(lines.size(), 1u);
    // The head and the body bytes that came before the reset.
    std::string rx = "\"rx\":" + std::to_string(ok_head(1000000).size() + 1000) + ",";
    EXPECT_NE(lines[0].find(rx), std::string::npos) << lines[0];
    // A reset is the peer's ordinary way of leaving: one debug line under the
    // connection's prefix, no error line.
    ASSERT_TRUE(proxy_->wait_for_stderr("[quib-proxy] [C1] conn closed early: Connection reset by peer (os error 104)\n"));
    std::string err = proxy_->stderr_text();
    EXPECT_EQ(err.find("conn error: "), std::string::npos) << err;
    // find equal to rfind means the closed-early line occurs exactly once; the wait above shows it
    // occurs at all.
    EXPECT_EQ(err.find("conn closed early: "), err.rfind("conn closed early: ")) << err;
}

TEST_F(Http1Relay, UpstreamCloseNotifyEndsTheClientAtOnce) {
    // The upstream sends its response and close_notify, then keeps its TCP
    // connection open: the client must not wait for the TCP close.
    TlsPeer peer = client();
    ASSERT_TRUE(peer.write("GET /notify HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // Reading in a second thread lets wait_for put a limit on a relay that waits for the TCP
    // close.
    auto rest = std::async(std::launch::async, [&] { return peer.read_to_end(); });
    // A generous bound so that a proxy that waits for the TCP close fails
    // the test instead of hanging it.
    bool ended = rest.wait_for(60s) == std::future_status::ready;
    // Released before the assertion, so the upstream handler returns even when the test fails.
    seen_.notify_release.set_value();
    ASSERT_TRUE(ended);
    EXPECT_EQ(rest.get(), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + pattern_bytes(5000));
    EXPECT_FALSE(peer.ended_unclean());
    auto lines = wait_for_lines(files_.file("traffic.log"), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"path\":\"/notify\",\"status\":200,"), std::string::npos) << lines[0];
}

TEST_F(Http1Relay, TrafficLogLineHasItsKeysInOrder) {
    uint64_t before = now_ms();
    TlsPeer peer = client();
    ASSERT_TRUE(peer.write("GET /cl/10?q=%22x%22 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(read_response(peer).has_value());
    auto lines = wait_for_lines(files_.file("traffic.log"), 1);
    uint64_t after = now_ms();
    ASSERT_EQ(lines.size(), 1u);
    std::lock_guard lock(seen_.mutex);
    // The path's "?" is escaped for the regex. tx and rx must equal the bytes the upstream counted
    // for this exact path.
    std::regex shape("\\{\"ts\":([0-9]+),\"host\":\"localhost\",\"method\":\"GET\",\"path\":\"/cl/10\\?q=%22x%22\","
                     "\"status\":200,\"tx\":" + std::to_string(seen_.request_wire["/cl/10?q=%22x%22"]) +
                     ",\"rx\":" + std::to_string(seen_.response_wire["/cl/10?q=%22x%22"]) + ",\"ms\":([0-9]+)\\}");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, shape)) << lines[0];
    uint64_t ts = std::stoull(match[1]);
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    // The logged duration cannot exceed the time measured around the whole exchange.
    EXPECT_LE(std::stoull(match[2]), after - before);
}

TEST_F(Http1Relay, IpAddressTargetsAreVerifiedAgainstTheAddress) {
    TlsPeer peer = client("127.0.0.1");
    ASSERT_TRUE(peer.write("GET /cl/10 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto response = read_response(peer);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, pattern_bytes(10));
}

TEST_F(Http1Relay, UnverifiableUpstreamClosesTheClientAndTakesNoId) {
    TestCa stranger = make_test_ca("Stranger CA");
    // A server whose chain the proxy cannot verify; its handler just reads once and ends.
    TlsServer untrusted(issue_test_leaf(stranger, {"localhost"}), [](TlsPeer& p) { p.read_some(); });
    auto request_once = [&](uint16_t port) {
        TlsPeer peer = tls_through_proxy(proxy_->port(), "localhost", port, proxy_->ca_path());
        peer.write("GET /cl/3 HTTP/1.1\r\nHost: localhost\r\n\r\n");
        return read_response(peer);
    };
    // The order is good, untrusted, good, good. Only the three verified connections get ids 1 to
    // 3, so "conn 4" must never appear.
    EXPECT_TRUE(request_once(server_.port()).has_value());
    EXPECT_FALSE(request_once(untrusted.port()).has_value());
    EXPECT_TRUE(request_once(server_.port()).has_value());
    EXPECT_TRUE(request_once(server_.port()).has_value());
    ASSERT_TRUE(proxy_->wait_for_stderr("conn 3 TLS up"));
    std::string err = proxy_->stderr_text();
    for (int id = 1; id <= 3; ++id) {
        std::string line = "[quib-proxy] [C" + std::to_string(id) + "] conn " + std::to_string(id) +
                           " TLS up (alpn=http/1.1) provider=None host=localhost\n";
        EXPECT_NE(err.find(line), std::string::npos) << id;
    }
    EXPECT_EQ(err.find("conn 4 "), std::string::npos);
    size_t errors = 0;
    for (size_t at = err.find("conn error: "); at != std::string::npos; at = err.find("conn error: ", at + 1)) ++errors;
    EXPECT_EQ(errors, 1u) << err;
    EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
    // The failed connection never had an id: its line carries no prefix.
    EXPECT_NE(err.find("[quib-proxy] conn error: "), std::string::npos) << err;
}

// A separate proxy without decrypt-all, whose whitelist makes localhost a metered Anthropic host.
TEST_F(Http1Relay, AcceptEncodingIsForcedToIdentityOnMeteredTunnelsOnly) {
    // A whitelist rule makes localhost an Anthropic host: metered, intercepted without decrypt-all.
    ProxyProcess metered(EnvOverrides{
        {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
        {"TOVARIN_QUIB_DEBUG_LOG", "1"},
        {"TOVARIN_QUIB_WHITELIST", base64_encode(R"({"version":1,"rules":[{"host":"localhost","provider":"anthropic"}]})")},
    });
    const std::string request = "GET /echohead HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip, br\r\nX-After: 1\r\n\r\n";
    struct Case {
        const char* name;
        uint16_t proxy_port;
        std::string ca_path;
        std::string upstream_sees;
    };
    const Case cases[] = {
        {"metered", metered.port(), metered.ca_path(),
         "GET /echohead HTTP/1.1\r\nHost: localhost\r\nX-After: 1\r\naccept-encoding: identity\r\n\r\n"},
        {"decrypt-all, no provider", proxy_->port(), proxy_->ca_path(), request},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPeer peer = tls_through_proxy(c.proxy_port, "localhost", server_.port(), c.ca_path);
        ASSERT_TRUE(peer.write(request));
        auto response = read_response(peer);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->body, c.upstream_sees);
    }
    ASSERT_TRUE(metered.wait_for_stderr("provider=Some(Anthropic) host=localhost"));
}

TEST_F(Http1Relay, HostWithoutACertificateFailsOnlyItsConnection) {
    std::string answer;
    // The CONNECT itself succeeds with 200. The tunnel then closes with no bytes because the
    // non-ASCII host cannot get a certificate.
    UniqueFd fd = open_tunnel(proxy_->port(), "b\xc3\xbc" "cher.example:443", &answer);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200"));
    EXPECT_EQ(read_to_end(fd.get()), "");
    ASSERT_TRUE(proxy_->wait_for_stderr("conn error: cannot mint a certificate for host b\xc3\xbc" "cher.example: not ASCII\n"));
    // A later connection on the same proxy still works, so only the failing connection ended.
    TlsPeer peer = client();
    ASSERT_TRUE(peer.write("GET /cl/3 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto response = read_response(peer);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, pattern_bytes(3));
}

// The first start creates the CA file and the second reuses it. Both must print the same pin, and
// the pin file must hold the same text after "SPKI=".
TEST(CaStartUp, SecondStartReusesTheCaAndPrintsTheSamePin) {
    TempDir dir;
    EnvOverrides env = {{"TOVARIN_QUIB_PROXY_CA", dir.file("ca.pem")}};
    std::string first_pin, second_pin;
    {
        ProxyProcess proxy(env);
        ASSERT_TRUE(proxy.wait_for_stderr("CA generated at " + dir.file("ca.pem")));
        first_pin = proxy.stdout_text();
    }
    {
        ProxyProcess proxy(env);
        ASSERT_TRUE(proxy.wait_for_stderr("CA reused at " + dir.file("ca.pem")));
        second_pin = proxy.stdout_text();
    }
    // stdout is "SPKI=", 44 characters and a newline: 50 bytes in all.
    ASSERT_EQ(first_pin.size(), std::string("SPKI=\n").size() + 44);
    EXPECT_TRUE(first_pin.starts_with("SPKI="));
    EXPECT_EQ(first_pin, second_pin);
    EXPECT_EQ(read_file(dir.file("quib_proxy_ca.spki")), first_pin.substr(5));
}

}  // namespace
}  // namespace quib::test
