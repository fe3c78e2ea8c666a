// HTTP/1.1 pairing driven with byte arrays: which request each response
// answers, what the finaliser is handed, the taps' capture and the upgrade.
#include "http1/pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/proxy_state.h"
#include "support/compression.h"

namespace quib {
namespace {

// Connection 7 with no provider and no dump host. The pairing test checks that each outcome
// carries this conn_id, and the capture test expects nothing captured under it.
const ConnectionIdentity kPlain{.conn_id = 7, .provider = std::nullopt, .host = "h.example", .dump_host = false};
// The same connection with a provider and dump_host set. The capture cases run under it, so the
// finished job holds the decoded response body.
const ConnectionIdentity kDumped{.conn_id = 7, .provider = Provider::Anthropic, .host = "h.example", .dump_host = true};

// The client's bytes through the request side, whole; returns what went upstream.
std::string requests(const ConnectionIdentity& tunnel, ExchangeQueue& queue, std::string_view bytes) {
    // Each call builds a fresh request side, so a head cut between two calls would not be resumed
    // here. Every caller passes its requests whole.
    Http1RequestSide side;
    std::string out;
    // Every request queued through this helper starts at 1000 ms, which is the start_ms the paired
    // outcomes are expected to carry.
    return std::string(pair_request_bytes(tunnel, queue, side, bytes, 1000, out));
}

// The upstream's bytes through the response side, cut every `split` bytes,
// then the end of the connection; the finished jobs come back completed.
struct Seen {
    std::vector<FinishJob> jobs;
    std::vector<Http1Upgrade> upgrades;
};
// The queue must be the one the requests went through. It is how each response finds the request
// it answers, in order.
Seen responses(const ConnectionIdentity& tunnel, ExchangeQueue& queue, std::string_view bytes, size_t split) {
    Http1ResponsePairing pairing(tunnel);
    Seen seen;
    // Completes each finished job the way the finaliser would, then keeps it. Upgrades are only
    // collected.
    auto take = [&](std::vector<Http1Event> events) {
        for (Http1Event& e : events) {
            if (auto* job = std::get_if<FinishJob>(&e)) {
                // complete is called before the move below, while the job still holds its outcome
                // and capture. An empty callback is skipped.
                if (job->complete) job->complete(job->outcome, job->capture);
                seen.jobs.push_back(std::move(*job));
            } else if (auto* up = std::get_if<Http1Upgrade>(&e)) {
                seen.upgrades.push_back(std::move(*up));
            }
        }
    };
    // The last piece may be shorter: 30 bytes at split 7 go in as 7, 7, 7, 7 and 2. Every piece is
    // observed at 2000 ms, which is the start time a response without a request gets.
    for (size_t at = 0; at < bytes.size(); at += split) take(pairing.observe(queue, bytes.substr(at, split), 2000));
    // A response framed by neither a length nor chunks, like the "until close" one, can only
    // finish here, at 3000 ms.
    take(pairing.connection_closed(queue, 3000));
    return seen;
}

TEST(Http1Pairing, ResponsesFindTheirRequestsAtEverySplit) {
    struct Expected {
        std::optional<std::string> method, path;
        std::optional<uint16_t> status;
        uint64_t body_tx, body_rx;  // body bytes, framing removed
        uint64_t wire_tx, wire_rx;  // heads, framing and body
    };
    const std::string req1 = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string req2 = "HEAD /b HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string req3 = "POST /c HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    const std::string resp1 = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    // Only knowing that this answers a HEAD lets the pairing end it at its head. Otherwise its
    // 999-byte length would take the following responses as body.
    const std::string resp2 = "HTTP/1.1 200 OK\r\nContent-Length: 999\r\n\r\n";  // HEAD: no body
    // The interim 100 head does not finish the POST. Both heads count toward its wire_rx, and the
    // 204 gives the status.
    const std::string resp3 = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n";
    // No length and no request left to pair with. Its 11 body bytes run until the connection
    // closes, and it is reported with no method or path and nothing sent.
    const std::string extra = "HTTP/1.1 200 OK\r\n\r\nuntil close";  // no request seen
    const std::vector<Expected> expected = {
        {"GET", "/a", 200, 0, 3, req1.size(), resp1.size()},
        {"HEAD", "/b", 200, 0, 0, req2.size(), resp2.size()},
        {"POST", "/c", 204, 5, 0, req3.size(), resp3.size()},
        {std::nullopt, std::nullopt, 200, 0, 11, 0, extra.size()},
    };
    // Three splits: one byte at a time, a cut every 7 bytes through heads and bodies, and
    // everything in one piece.
    for (size_t split : {size_t{1}, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE("split " + std::to_string(split));
        ExchangeQueue queue;
        // Without a provider, the request bytes go upstream unchanged.
        EXPECT_EQ(requests(kPlain, queue, req1 + req2 + req3), req1 + req2 + req3);
        Seen seen = responses(kPlain, queue, resp1 + resp2 + resp3 + extra, split);
        // Asserted rather than expected, so the indexing below stays in range.
        ASSERT_EQ(seen.jobs.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            const ExchangeOutcome& o = seen.jobs[i].outcome;
            EXPECT_EQ(o.method, expected[i].method);
            EXPECT_EQ(o.path, expected[i].path);
            EXPECT_EQ(o.status, expected[i].status);
            EXPECT_EQ(o.bytes_tx, expected[i].body_tx);
            EXPECT_EQ(o.bytes_rx, expected[i].body_rx);
            EXPECT_EQ(o.wire_tx, expected[i].wire_tx);
            EXPECT_EQ(o.wire_rx, expected[i].wire_rx);
            EXPECT_EQ(o.conn_id, 7u);
            // A paired response starts when its request was seen (1000). The unpaired one starts
            // when its first bytes arrived (2000).
            EXPECT_EQ(o.start_ms, expected[i].method ? 1000u : 2000u);
        }
        // jobs[2] is the POST, and its 5-byte body is kept as the request body.
        EXPECT_EQ(seen.jobs[2].outcome.request_body, "hello");
        EXPECT_TRUE(seen.upgrades.empty());
    }
}

TEST(Http1Pairing, DumpHostCaptureIsDecodedByItsContentCoding) {
    struct Case {
        const char* name;
        std::string head_fields;
        std::string body;
    };
    const std::string text = "{\"answer\":42}";
    // The gzip case leaves its body empty so the loop can frame it. The zstd case has neither a
    // Content-Encoding nor a length, so its coding is found from its first bytes and its end at
    // close.
    const Case cases[] = {
        {"identity", "Content-Length: " + std::to_string(text.size()) + "\r\n", text},
        {"gzip by header, chunked", "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", ""},
        {"zstd by its first bytes", "", test::zstd_compress(text)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = c.body;
        // An empty body marks the gzip case. It becomes one chunk of the compressed text behind
        // its hex size line, then the last chunk and the empty trailer line; a 45-byte stream, for
        // example, gets the size line "2d".
        if (body.empty()) {
            std::string gz = test::gzip_compress(text);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", gz.size());
            body = size + gz + "\r\n0\r\n\r\n";
        }
        ExchangeQueue queue;
        // Without a queued request the response has nothing to pair with. The request goes through
        // kDumped as well.
        requests(kDumped, queue, "GET /x HTTP/1.1\r\n\r\n");
        Seen seen = responses(kDumped, queue, "HTTP/1.1 200 OK\r\n" + c.head_fields + "\r\n" + body, 5);
        ASSERT_EQ(seen.jobs.size(), 1u);
        ASSERT_TRUE(seen.jobs[0].capture.has_value());
        // The capture is the decoded text, whichever framing and coding carried it.
        EXPECT_EQ(*seen.jobs[0].capture, text);
    }
    // Off a dump host, and for no web-app path, nothing is captured.
    ExchangeQueue queue;
    requests(kPlain, queue, "GET /x HTTP/1.1\r\n\r\n");
    Seen seen = responses(kPlain, queue, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 4096);
    ASSERT_EQ(seen.jobs.size(), 1u);
    EXPECT_FALSE(seen.jobs[0].capture.has_value());
}

TEST(Http1Pairing, SwitchingProtocolsHandsOutTheUpgradeWithBothHeads) {
    // The target keeps its query string, and the upgrade reports it that way.
    const std::string request = "GET /chat?x=1 HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    // The bytes after the 101 head. They belong to the upgraded session and must not be read as
    // HTTP.
    const std::string frames = "\x81\x02hi";
    for (size_t split : {size_t{1}, size_t{4096}}) {
        SCOPED_TRACE("split " + std::to_string(split));
        ExchangeQueue queue;
        requests(kPlain, queue, request);
        Http1ResponsePairing pairing(kPlain);
        std::vector<Http1Upgrade> upgrades;
        std::string after;  // the bytes the relay hands to the upgraded session
        bool switched = false;
        const std::string wire = head + frames;
        for (size_t at = 0; at < wire.size(); at += split) {
            std::string_view piece = std::string_view(wire).substr(at, split);
            // Once the upgrade has been handed out, the pairing is no longer fed, and later pieces
            // go straight to the session.
            if (switched) {
                after += piece;
                continue;
            }
            for (Http1Event& e : pairing.observe(queue, piece, 2000)) {
                if (auto* up = std::get_if<Http1Upgrade>(&e)) {
                    // upgraded_from is where the upgraded bytes begin inside this piece. At split
                    // 4096 it is head.size(), so the frames in the same piece are kept; at split 1
                    // it is the piece's end and nothing is added.
                    after += piece.substr(up->upgraded_from);
                    upgrades.push_back(*up);
                    switched = true;
                }
            }
        }
        ASSERT_EQ(upgrades.size(), 1u);
        EXPECT_EQ(upgrades[0].target, std::optional<std::string>("/chat?x=1"));
        EXPECT_EQ(upgrades[0].request_head, request);
        EXPECT_EQ(upgrades[0].response_head, head);
        EXPECT_EQ(after, frames);
        // The pairing keeps reporting that the connection switched.
        EXPECT_TRUE(pairing.switched());
    }
}

TEST(Http1Pairing, MeteredHeadsAreHeldWholeAndAskForIdentity) {
    // Setting a provider makes this connection metered, even with dump_host off.
    const ConnectionIdentity metered{.conn_id = 1, .provider = Provider::Anthropic, .host = "api", .dump_host = false};
    ExchangeQueue queue;
    Http1RequestSide side;
    std::string out;
    std::string head = "POST /v1/messages HTTP/1.1\r\nAccept-Encoding: gzip\r\nContent-Length: 2\r\n\r\n";
    // The first half of the head is held, the rest releases it rewritten.
    EXPECT_EQ(pair_request_bytes(metered, queue, side, head.substr(0, 20), 1, out), "");
    // Those 20 held bytes are what the side reports as its unfinished head.
    EXPECT_EQ(unfinished_request_head(metered, side), head.substr(0, 20));
    out.clear();
    std::string sent(pair_request_bytes(metered, queue, side, head.substr(20) + "{}", 1, out));
    // The client's Accept-Encoding is dropped, and a lowercase "accept-encoding: identity" is
    // added as the last field, asking upstream for an uncompressed response. The body follows
    // unchanged.
    EXPECT_EQ(sent, "POST /v1/messages HTTP/1.1\r\nContent-Length: 2\r\naccept-encoding: identity\r\n\r\n{}");
    // Once the head is released, nothing is held.
    EXPECT_EQ(unfinished_request_head(metered, side), "");
    // The queue is read directly here, so its mutex is taken first.
    std::lock_guard lock(queue.mutex);
    ASSERT_EQ(queue.queue.size(), 1u);
    // tx counts the rewritten bytes that went upstream, not the client's original bytes. body_tx
    // is the 2-byte body alone.
    EXPECT_EQ(queue.queue.front().tx, sent.size());
    EXPECT_EQ(queue.queue.front().body_tx, 2u);
}

}  // namespace
}  // namespace quib
