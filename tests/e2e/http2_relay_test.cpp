// Intercepted HTTP/2 end to end: the built proxy between curl (or the
// scripted nghttp2 client) and a loopback h2 server whose test CA is given
// through TOVARIN_QUIB_PROXY_UPSTREAM_CA. A whitelist rule makes localhost an
// Anthropic host (metered); 127.0.0.1 is intercepted by decrypt-all alone.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "quib/base64.h"
#include "quib/clock.h"
#include "quib/env.h"
#include "support/compression.h"
#include "support/h2_client.h"
#include "support/h2_server.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

// Runs the proxy binary as a child process between an HTTP/2 client and a loopback h2 server, and
// checks what comes out the far side: the client's bytes, the proxy's JSON traffic-log lines, and
// its debug stderr. Each test gets a fresh fixture, made of a temp dir, an upstream CA and leaf, a
// server answering through route, and a proxy configured by environment overrides. Tests drive
// traffic with curl or the scripted H2Client and then poll the logs, because the proxy writes them
// after the client already has its answer. kHoldChunk is the number of bytes /hold sends before it
// keeps its stream open, and tests wait for exactly that count.
constexpr size_t kHoldChunk = 1024;

// Passed base64-encoded through TOVARIN_QUIB_WHITELIST. estimate_unmeasured lets a completion on
// /v1/messages with no usage in its body still get an estimated token count.
const std::string kWhitelist = R"({"version":1,"rules":[{"host":"localhost","provider":"anthropic",)"
                               R"("estimate_unmeasured":true,"completion_path":"/v1/messages","tokenizer":"claude"}]})";

// An Anthropic event stream without usage: 11 characters of text deltas.
const std::string kEventStream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-sonnet-4-x\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\" world\"}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

// Served gzip-compressed on /gzip; the metering test expects tokens_in=21 and tokens_out=34,
// marked measured, once the proxy has decoded it.
const std::string kUsageJson = R"({"model":"claude-z","usage":{"input_tokens":21,"output_tokens":34}})";
// Body of /429; with curl's " %{http_code}" suffix the test expects this text, then " 429", then "
// 404" for the empty 404 body.
const std::string kRateLimited = R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})";

// Drops the first prefix.size() characters without checking they match, then parses the rest as a
// decimal, e.g. "/bytes/3000" gives 3000; std::stoul throws if no digits follow.
size_t arg(const std::string& path, std::string_view prefix) { return std::stoul(path.substr(prefix.size())); }

// Chooses the reply by exact path or prefix; any other path gets status 404 and no body. Reset and
// Hold tell the server how to end the stream once the body is sent.
H2Reply route(const H2Request& r) {
    H2Reply reply;
    if (r.path.starts_with("/bytes/")) {
        reply.body = pattern_bytes(arg(r.path, "/bytes/"));
    } else if (r.path == "/echo") {
        // Answers with the digest and length of the upload, so a multi-MiB request body can be
        // checked without sending it back.
        reply.body = sha256_hex(r.body) + " " + std::to_string(r.body.size());
    } else if (r.path == "/trailers") {
        reply.body = "with trailers";
        reply.trailers = {{"x-checksum", "c0ffee"}};
    } else if (r.path.starts_with("/reset/")) {
        reply.body = pattern_bytes(arg(r.path, "/reset/"));
        reply.end = ReplyEnd::Reset;
    } else if (r.path == "/hold") {
        reply.body = pattern_bytes(kHoldChunk);
        reply.end = ReplyEnd::Hold;
    } else if (r.path == "/429") {
        reply.status = 429;
        reply.headers = {{"content-type", "application/json"}, {"retry-after", "7"}};
        reply.body = kRateLimited;
    } else if (r.path == "/v1/messages") {
        reply.headers = {{"content-type", "text/event-stream"}};
        reply.body = kEventStream;
    } else if (r.path == "/gzip") {
        reply.headers = {{"content-type", "application/json"}, {"content-encoding", "gzip"}};
        // The body stays compressed on the wire; curl without --compressed saves it as is, which
        // is why the byte-exact test expects gzip_compress(kUsageJson).
        reply.body = gzip_compress(kUsageJson);
    } else {
        reply.status = 404;
    }
    return reply;
}

// Counts overlapping matches, because each search restarts one byte past the last hit: "aaa" holds
// "aa" twice. Tests use it to prove a log message appeared an exact number of times.
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Members are built in declaration order, so the temp dir, CA and leaf exist before the server
// that presents the leaf.
class Http2Relay : public testing::Test {
protected:
    Http2Relay()
        : upstream_ca_(make_test_ca("Upstream Test CA")),
          leaf_(issue_test_leaf(upstream_ca_, {"localhost", "127.0.0.1"})),
          server_(leaf_, route) {
        write_file(files_.file("upstream-ca.pem"), upstream_ca_.cert_pem);
        // Started in the body, not the initialiser list, because the upstream CA file must be
        // written first. DEBUG_LOG sends the messages the tests read from stderr_text.
        proxy_ = std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_DECRYPT_ALL", "1"},
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
            {"TOVARIN_QUIB_TRAFFIC_LOG", files_.file("traffic.log")},
            {"TOVARIN_QUIB_DEBUG_LOG", "1"},
            {"TOVARIN_QUIB_WHITELIST", base64_encode(kWhitelist)},
        });
    }

    std::string url(const std::string& path, const std::string& host = "localhost") const {
        return "https://" + host + ":" + std::to_string(server_.port()) + path;
    }
    std::vector<std::string> curl_args() const {
        // --cacert is the proxy's CA, not the upstream one, since curl sees certificates re-issued
        // by the proxy.
        return {"curl", "-sS", "--http2", "--proxy", proxy_->proxy_url(), "--cacert", proxy_->ca_path()};
    }
    H2Client client(const std::string& host = "localhost") {
        // Opens an h2 connection through the proxy to the given host on the fixture server's port.
        return H2Client(proxy_->port(), host, server_.port(), proxy_->ca_path());
    }

    // Traffic-log lines, once there are at least `n`.
    std::vector<std::string> traffic(size_t n) {
        std::vector<std::string> lines;
        // Re-reads the whole log on each poll. If the wait runs out, the lines read last are
        // returned, possibly fewer than n, so callers assert the size.
        wait_until([&] {
            lines = lines_of(read_file(files_.file("traffic.log")));
            return lines.size() >= n;
        });
        return lines;
    }
    // The traffic-log line for `path`, waiting for it.
    std::string traffic_for(const std::string& path) {
        std::string found;
        wait_until([&] {
            // The closing quote is part of the match, so "/bytes/1" does not pick up the
            // "/bytes/10" line. When several lines match, the last one wins.
            for (const std::string& line : lines_of(read_file(files_.file("traffic.log")))) {
                if (line.find("\"path\":\"" + path + "\"") != std::string::npos) found = line;
            }
            // On timeout found stays empty, so the callers' find checks fail instead of hanging.
            return !found.empty();
        });
        return found;
    }
    bool wait_for_count(const std::string& needle, size_t n) {
        // Counts over all stderr so far, so n is cumulative for the test, not a count since the
        // last call.
        return wait_until([&] { return count(proxy_->stderr_text(), needle) >= n; });
    }

    TempDir files_;
    TestCa upstream_ca_;
    TestLeaf leaf_;
    H2Server server_;
    std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(Http2Relay, CurlGetsByteExactResponsesOverOneH2Connection) {
    struct Case {
        std::string path;
        std::string expected;
    };
    // A 3 MB body, an empty body, a body followed by trailers, and a compressed body. All go out
    // as one curl run so that they share a connection.
    const Case cases[] = {
        {"/bytes/3000000", pattern_bytes(3000000)},
        {"/bytes/0", ""},
        {"/trailers", "with trailers"},
        {"/gzip", gzip_compress(kUsageJson)},
    };
    std::vector<std::string> args = curl_args();
    // Per transfer curl prints the HTTP version and the new connections it opened. Reuse shows as
    // "2 1" for the first transfer and "2 0" for each later one.
    args.insert(args.end(), {"-w", "%{http_version} %{num_connects}\\n"});
    for (size_t i = 0; i < std::size(cases); ++i) {
        args.insert(args.end(), {url(cases[i].path), "-o", files_.file("out" + std::to_string(i))});
    }
    CommandResult result = run_command(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "2 1\n2 0\n2 0\n2 0\n");
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].path);
        // Compares digests, so a failure on the 3 MB case prints two short strings instead of the
        // body.
        EXPECT_EQ(sha256_hex(read_file(files_.file("out" + std::to_string(i)))), sha256_hex(cases[i].expected));
    }
    // One upstream connection shows the proxy multiplexed the client's streams upstream as well.
    EXPECT_EQ(server_.connections(), 1);
    ASSERT_TRUE(proxy_->wait_for_stderr("TLS up (alpn=h2) provider=Some(Anthropic) host=localhost"));
    // The trailers end their stream.
    ASSERT_TRUE(wait_for_count("resp stream 5 END_STREAM on HEADERS\n", 1));
    // rx 13 is the length of "with trailers"; the trailer block itself is not counted.
    EXPECT_NE(traffic_for("/trailers").find("\"status\":200,\"tx\":0,\"rx\":13,"), std::string::npos);
}

TEST_F(Http2Relay, ParallelStreamsAreEachFinalisedOnce) {
    constexpr int kStreams = 40;
    std::vector<std::string> args = curl_args();
    // Sizes 1000 to 1039 give every stream its own path and its own rx value, so a duplicated or
    // missing log line shows up.
    args.insert(args.end(), {"--parallel", "--parallel-max", "50", "-w", "%{num_connects}\\n"});
    for (int i = 0; i < kStreams; ++i) {
        args.insert(args.end(), {url("/bytes/" + std::to_string(1000 + i)), "-o", files_.file("p" + std::to_string(i))});
    }
    uint64_t started = now_ms();
    CommandResult result = run_command(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Measured around the whole curl run, this bounds the ms any single stream can report.
    uint64_t elapsed = now_ms() - started;
    for (int i = 0; i < kStreams; ++i) {
        EXPECT_EQ(read_file(files_.file("p" + std::to_string(i))), pattern_bytes(1000 + i)) << i;
    }
    EXPECT_EQ(server_.connections(), 1);
    std::vector<std::string> lines = traffic(kStreams);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kStreams));
    std::set<std::string> paths;
    std::regex shape(
        R"re(\{"ts":\d+,"host":"localhost","method":"GET","path":"(/bytes/\d+)","status":200,"tx":0,"rx":(\d+),"ms":(\d+)\})re");
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        paths.insert(m[1]);
        EXPECT_EQ(std::stoul(m[2]), arg(m[1], "/bytes/"));
        EXPECT_LE(std::stoull(m[3]), elapsed);
    }
    // 40 lines with 40 distinct paths means no stream was logged twice and none was missed.
    EXPECT_EQ(paths.size(), static_cast<size_t>(kStreams)) << "each stream once";
    // Each response ended on a DATA frame, and this happened once per stream.
    EXPECT_EQ(count(proxy_->stderr_text(), "END_STREAM on DATA"), static_cast<size_t>(kStreams));
}

TEST_F(Http2Relay, LargeRequestBodyIsCountedWhole) {
    std::string body = pattern_bytes(3 * 1024 * 1024, 9);
    write_file(files_.file("body.bin"), body);
    std::vector<std::string> args = curl_args();
    args.insert(args.end(), {"--data-binary", "@" + files_.file("body.bin"), url("/echo", "127.0.0.1")});
    CommandResult result = run_command(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, sha256_hex(body) + " " + std::to_string(body.size()));
    std::string line = traffic_for("/echo");
    // tx 3145728 is 3 * 1024 * 1024: the whole upload is counted, not just the first frames.
    EXPECT_NE(line.find("\"host\":\"127.0.0.1\",\"method\":\"POST\",\"path\":\"/echo\",\"status\":200,\"tx\":3145728,"),
              std::string::npos)
        << line;
}

TEST_F(Http2Relay, RealStatusesAreReported) {
    std::vector<std::string> args = curl_args();
    // Without --fail curl exits 0 on 429 and 404 alike; the status codes come only from the -w
    // suffix.
    args.insert(args.end(), {"-w", " %{http_code}", url("/429"), url("/missing", "127.0.0.1")});
    CommandResult result = run_command(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, kRateLimited + " 429 404");
    EXPECT_NE(traffic_for("/429").find("\"status\":429"), std::string::npos);
    EXPECT_NE(traffic_for("/missing").find("\"status\":404"), std::string::npos);
    ASSERT_TRUE(proxy_->wait_for_stderr("DONE method=Some(\"GET\") path=Some(\"/429\") status=Some(429)"));
}

TEST_F(Http2Relay, EventStreamTextAndCompressedBodiesAreMetered) {
    std::vector<std::string> args = curl_args();
    // Each -o pairs with the next URL in order, so both response bodies are thrown away and only
    // the proxy's metering is checked.
    args.insert(args.end(), {"-o", "/dev/null", "--data-binary", R"({"model":"claude-sonnet-4-x","messages":[]})",
                             url("/v1/messages"), "-o", "/dev/null", url("/gzip")});
    CommandResult result = run_command(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Unmeasured: 11 characters of streamed text at 3.5 per token, not the
    // length of the whole event stream.
    ASSERT_TRUE(proxy_->wait_for_stderr("path=Some(\"/v1/messages\") status=Some(200) model=Some(\"claude-sonnet-4-x\") "
                                        "tokens_in="));
    std::string err = proxy_->stderr_text();
    // The text deltas are "Hello" (5) and " world" (6): 11 / 3.5 is about 3.14, reported as 3.
    EXPECT_NE(err.find("tokens_out=3 measured=false"), std::string::npos) << err;
    // The gzip body is decoded at its end and its usage read.
    ASSERT_TRUE(proxy_->wait_for_stderr("path=Some(\"/gzip\") status=Some(200) model=Some(\"claude-z\") tokens_in=21"));
    EXPECT_NE(proxy_->stderr_text().find("tokens_out=34 measured=true"), std::string::npos);
}

TEST_F(Http2Relay, UpstreamResetFinalisesTheStreamAtOnce) {
    H2Client c = client();
    // The server sends 5000 bytes and then resets the stream; the client sees that reset as
    // INTERNAL_ERROR.
    int32_t id = c.submit("GET", "/reset/5000");
    ASSERT_TRUE(c.run_until([&] { return c.response(id).closed; }));
    EXPECT_EQ(c.response(id).close_error, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
    EXPECT_EQ(c.response(id).body, pattern_bytes(5000));
    // Finalised while the connection is still open, with what came before the reset.
    // The stream's line carries the connection's and the stream's ids in front.
    std::string line = "[quib-proxy] [C1][S" + std::to_string(id) + "] conn 1 resp stream " + std::to_string(id) +
                       " finalized on RST_STREAM from upstream\n";
    ASSERT_TRUE(proxy_->wait_for_stderr(line));
    // rx 5000 shows the bytes relayed before the reset were counted.
    EXPECT_NE(traffic_for("/reset/5000").find("\"status\":200,\"tx\":0,\"rx\":5000,"), std::string::npos);
    // The connection goes on; closing it finalises nothing more.
    int32_t next = c.submit("GET", "/bytes/10");
    ASSERT_TRUE(c.run_until([&] { return c.response(next).closed; }));
    EXPECT_EQ(c.response(next).body, pattern_bytes(10));
    // The client drops the connection; the proxy logs "t2 exit" when the connection is over.
    c.vanish();
    ASSERT_TRUE(proxy_->wait_for_stderr("[quib-proxy] [C1] conn 1 t2 exit: "));
    std::string err = proxy_->stderr_text();
    // The trailing space keeps stream 1 from also matching 11 or 13; exactly one line means the
    // stream was not finalised again at close.
    EXPECT_EQ(count(err, "resp stream " + std::to_string(id) + " "), 1u) << err;
    EXPECT_EQ(count(err, "finalized on connection close"), 0u) << err;
}

TEST_F(Http2Relay, ClientResetFinalisesTheStreamAtOnce) {
    H2Client c = client();
    int32_t id = c.submit("GET", "/hold");
    // The stream now has its whole first chunk and stays open on the server side, so only the
    // client's reset can end it.
    ASSERT_TRUE(c.run_until([&] { return c.response(id).body_bytes == kHoldChunk; }));
    c.reset(id);
    ASSERT_TRUE(c.run_until([] { return true; }));
    ASSERT_TRUE(proxy_->wait_for_stderr("conn 1 resp stream " + std::to_string(id) +
                                        " finalized on RST_STREAM from client\n"));
    EXPECT_NE(traffic_for("/hold").find("\"status\":200,\"tx\":0,\"rx\":1024,"), std::string::npos);
    c.vanish();
    ASSERT_TRUE(proxy_->wait_for_stderr("conn 1 t2 exit: "));
    // No stream was left for the close to finalise, since the reset already did it.
    EXPECT_EQ(count(proxy_->stderr_text(), "finalized on connection close"), 0u);
}

// An idle connection's pumps park; new streams wake both, and a reset the
// client sends while the response pump is parked still reaches it.
TEST_F(Http2Relay, AParkedConnectionCarriesOnWithNewStreamsAndResets) {
    H2Client c = client();
    auto parked_both = [&](size_t n) {
        return wait_for_count("conn 1 request pump parked", n) && wait_for_count("conn 1 response pump parked", n);
    };
    int32_t first = c.submit("GET", "/bytes/10");
    ASSERT_TRUE(c.run_until([&] { return c.response(first).closed; }));
    // Parked counts are cumulative: 1 after the first stream finishes, 2 after the held stream's
    // chunk is through.
    ASSERT_TRUE(parked_both(1)) << proxy_->stderr_text();
    int32_t held = c.submit("GET", "/hold");
    ASSERT_TRUE(c.run_until([&] { return c.response(held).body_bytes == kHoldChunk; }));
    ASSERT_TRUE(parked_both(2)) << proxy_->stderr_text();
    c.reset(held);
    ASSERT_TRUE(c.run_until([] { return true; }));
    ASSERT_TRUE(proxy_->wait_for_stderr("conn 1 resp stream " + std::to_string(held) +
                                        " finalized on RST_STREAM from client\n"));
    EXPECT_EQ(c.response(first).body, pattern_bytes(10));
    c.vanish();
    ASSERT_TRUE(proxy_->wait_for_stderr("conn 1 t2 exit: "));
    // Exactly two traffic lines, one for the finished stream and one for the reset one.
    EXPECT_EQ(traffic(2).size(), 2u);
}

TEST_F(Http2Relay, ManyCancelledStreamsLeaveMemoryFlat) {
    // 10000 streams, or 100000 with QUIB_SOAK set. Both are multiples of kBatch, so every batch is
    // full.
    const int total = env_flag("QUIB_SOAK") ? 100000 : 10000;
    constexpr int kBatch = 100;
    constexpr int kWarmUp = 2000;
    H2Client c = client();
    uint64_t warm_rss = 0;
    for (int done = 0; done < total; done += kBatch) {
        std::vector<int32_t> ids;
        // Each batch opens 100 held streams and waits until all have their 1024 bytes before
        // resetting them.
        for (int i = 0; i < kBatch; ++i) ids.push_back(c.submit("GET", "/hold"));
        ASSERT_TRUE(c.run_until([&] {
            for (int32_t id : ids) {
                if (c.response(id).body_bytes < kHoldChunk) return false;
            }
            return true;
        }));
        for (int32_t id : ids) {
            c.reset(id);
            c.forget(id);
        }
        // After the batch that reaches 2000 streams (done 1900 plus 100), waits for all of them to
        // be finalised and takes the baseline RSS, leaving start-up growth out.
        if (done + kBatch == kWarmUp) {
            ASSERT_TRUE(c.run_until([] { return true; }));
            ASSERT_TRUE(wait_for_count("finalized on RST_STREAM from client\n", kWarmUp));
            warm_rss = resident_kib(proxy_->child().pid());
        }
    }
    ASSERT_TRUE(c.run_until([] { return true; }));
    ASSERT_TRUE(wait_for_count("finalized on RST_STREAM from client\n", static_cast<size_t>(total)));
    uint64_t final_rss = resident_kib(proxy_->child().pid());
    // Leaked per-stream state (a scanner, a request entry) would come to
    // several MiB over this many streams. Sanitizer allocators keep freed
    // memory in quarantine by design, so resident size says nothing there.
    if (!kSanitizedAllocator) {
        // The allowance is 2048 KiB, i.e. 2 MiB, over the warm-up baseline.
        EXPECT_LT(final_rss, warm_rss + 2048) << "RSS grew from " << warm_rss << " KiB to " << final_rss << " KiB";
    }
    c.vanish();
    ASSERT_TRUE(proxy_->wait_for_stderr("conn 1 t2 exit: "));
    EXPECT_EQ(count(proxy_->stderr_text(), "finalized on connection close"), 0u);
    EXPECT_EQ(count(proxy_->stderr_text(), "finalized on RST_STREAM from client\n"), static_cast<size_t>(total));
}

TEST_F(Http2Relay, ClientVanishingMidResponseStillFinalisesTheStream) {
    H2Client c = client();
    // 40,000,000 bytes is large enough that the response is still in flight when the client goes
    // away.
    int32_t id = c.submit("GET", "/bytes/40000000");
    ASSERT_TRUE(c.run_until([&] { return c.response(id).body_bytes > 0; }));
    c.vanish();
    // The upstream sees the proxy's close and ends; the stream is finalised
    // with whatever came before.
    ASSERT_TRUE(proxy_->wait_for_stderr("conn 1 resp stream " + std::to_string(id) +
                                        " finalized on connection close (no END_STREAM)\n"));
    std::string err = proxy_->stderr_text();
    // Read 0 means the upstream closed cleanly after the proxy closed its side.
    EXPECT_NE(err.find("conn 1 t2 exit: upstream EOF (read 0)\n"), std::string::npos) << err;
    std::string line = traffic_for("/bytes/40000000");
    EXPECT_NE(line.find("\"status\":200"), std::string::npos) << line;
}

TEST_F(Http2Relay, SilentUpstreamIsGivenUpAfterTheClientHasGone) {
    // A second server on its own port whose connections stay open after end of input, so the proxy
    // has to give up on the upstream itself.
    H2Server lingering(leaf_, route, H2Server::Options{.hold_after_eof = true});
    H2Client c(proxy_->port(), "localhost", lingering.port(), proxy_->ca_path());
    int32_t id = c.submit("GET", "/hold");
    ASSERT_TRUE(c.run_until([&] { return c.response(id).body_bytes == kHoldChunk; }));
    c.vanish();
    // The read error in this message is EAGAIN; the proxy ends the connection on it instead of
    // waiting on the silent upstream.
    ASSERT_TRUE(proxy_->wait_for_stderr("conn 1 t2 exit: upstream read err (Resource temporarily unavailable (os error 11))\n"));
    ASSERT_TRUE(proxy_->wait_for_stderr("finalized on connection close (no END_STREAM)\n"));
    // The lingering server saw its one connection end, so the proxy did close its side.
    EXPECT_TRUE(wait_until([&] { return lingering.connections_ended() == 1; }));
}

TEST_F(Http2Relay, UpstreamWithoutH2EndsTheConnectionWithAClearError) {
    std::mutex mutex;
    std::vector<std::string> received;  // per connection, what the upstream read
    // Reads a request head per connection and answers only a complete one; every head read, even
    // an empty one, is recorded.
    TlsServer http1_only(leaf_, [&](TlsPeer& peer) {
        std::string head = peer.read_until("\r\n\r\n");
        if (head.ends_with("\r\n\r\n")) peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        std::lock_guard lock(mutex);
        received.push_back(head);
    });
    std::vector<std::string> args = curl_args();
    args.insert(args.end(), {"https://localhost:" + std::to_string(http1_only.port()) + "/"});
    CommandResult result = run_command(args);
    // The upstream offered no h2 in ALPN, so the h2 request fails rather than being downgraded.
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.out, "ok");
    ASSERT_TRUE(proxy_->wait_for_stderr("conn error: upstream selected no protocol instead of h2\n"));
    // curl over HTTP/1.1 still gets through the same upstream.
    args = {"curl", "-sS", "--http1.1", "--proxy", proxy_->proxy_url(), "--cacert", proxy_->ca_path(),
            "https://localhost:" + std::to_string(http1_only.port()) + "/"};
    result = run_command(args);
    EXPECT_EQ(result.out, "ok") << result.err;
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return received.size() == 2;
    }));
    std::lock_guard lock(mutex);
    // The first connection's head is empty: the proxy sent nothing after the handshake showed
    // there was no h2.
    EXPECT_EQ(received[0], "") << "no HTTP/2 bytes reach an HTTP/1.1 upstream";
    EXPECT_TRUE(received[1].starts_with("GET / HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace quib::test
