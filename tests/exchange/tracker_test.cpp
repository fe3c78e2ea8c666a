// The record rules of the exchange tracker, the same for every protocol:
// bytes, the status fallback and the taps' capture.
#include "exchange/tracker.h"

#include <gtest/gtest.h>

#include "support/compression.h"

namespace quib {
namespace {

const ConnectionIdentity kMetered{.conn_id = 3, .provider = Provider::Anthropic, .host = "h", .dump_host = true};
const ConnectionIdentity kMeteredNoDump{.conn_id = 3, .provider = Provider::Anthropic, .host = "h", .dump_host = false};
const ConnectionIdentity kPlain{.conn_id = 3, .provider = std::nullopt, .host = "h", .dump_host = true};

TrackedRequest post(std::string body) {
    uint64_t size = body.size();
    return TrackedRequest{.method = "POST", .path = "/v1/x", .start_ms = 5, .body = std::move(body),
                          .body_bytes = size, .wire_bytes = size + 40, .upgrade_head = {}};
}

// Runs the finaliser's completion of a job.
FinishJob completed(FinishJob job) {
    if (job.complete) job.complete(job.outcome, job.capture);
    return job;
}

TEST(ExchangeTracker, StatusFallsBackOnlyForAnUnreadableHeadOnAMeteredTunnel) {
    struct Case {
        const char* name;
        ConnectionIdentity tunnel;
        std::optional<uint16_t> head_status;  // none: no head reported
        bool unreadable;
        std::optional<uint16_t> recorded;
    };
    const Case cases[] = {
        {"head read", kMetered, 429, false, 429},
        {"metered, head unreadable", kMetered, std::nullopt, true, 200},
        {"unmetered, head unreadable", kPlain, std::nullopt, true, std::nullopt},
        {"metered, no head and nothing unreadable", kMetered, std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeTracker t(c.tunnel, Transport::Http2, post("{}"));
        if (c.head_status) t.response_head(c.head_status, std::nullopt, 20);
        if (c.unreadable) t.head_unreadable();
        EXPECT_EQ(completed(t.end({})).outcome.status, c.recorded);
    }
}

TEST(ExchangeTracker, JobCountsTheBytesItsCompletionReadsUnlessTheBodyIsCompressed) {
    struct Case {
        std::string_view name;
        ConnectionIdentity tunnel;
        std::optional<std::string_view> coding;
        size_t usage_bytes;  // what the usage reading still parses
        size_t work;
    };
    const Case cases[] = {
        {"json body", kMeteredNoDump, std::nullopt, 5, 7 + 5},
        {"event stream read as it came", kMeteredNoDump, std::nullopt, 0, 7},
        {"event stream captured for the end taps", kMetered, std::nullopt, 0, 7 + 100000},
        {"usage work not known", kMeteredNoDump, std::nullopt, SIZE_MAX, SIZE_MAX},
        {"compressed", kMeteredNoDump, "gzip", 0, SIZE_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeTracker t(c.tunnel, Transport::Http2, post("{\"a\":1}"));
        t.response_head(200, c.coding, 30);
        (void)t.response_data(std::string(100000, 'x'), std::nullopt);
        EXPECT_EQ(t.end({}, c.usage_bytes).work_bytes, c.work);
    }
}

TEST(ExchangeTracker, BodyBytesAndWireBytesAreKeptApart) {
    ExchangeTracker t(kMetered, Transport::Http2, post("{\"a\":1}"));
    t.response_head(200, std::nullopt, 30);
    t.response_wire(30 + 5);  // the head and some chunk framing
    (void)t.response_data("hello", std::nullopt);
    (void)t.response_data(" you", std::nullopt);
    FinishJob job = completed(t.end({}));
    EXPECT_EQ(job.outcome.bytes_tx, 7u);
    EXPECT_EQ(job.outcome.wire_tx, 47u);
    EXPECT_EQ(job.outcome.bytes_rx, 9u);
    EXPECT_EQ(job.outcome.wire_rx, 65u);
    EXPECT_EQ(job.outcome.start_ms, 5u);
}

TEST(ExchangeTracker, CaptureIsDecodedByTheHeadsCodingFirstAndItsFirstBytesOtherwise) {
    const std::string text = "{\"answer\":42}";
    struct Case {
        const char* name;
        std::optional<std::string_view> declared;
        std::string body;
        std::string captured;
    };
    const Case cases[] = {
        {"identity", std::nullopt, text, text},
        {"gzip by its head", "gzip", test::gzip_compress(text), text},
        {"zstd by its first bytes", std::nullopt, test::zstd_compress(text), text},
        // The head is believed: a body that is not what it says stays as it came.
        {"head says gzip, body is plain", "gzip", text, text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeTracker t(kMetered, Transport::Http2, post(""));
        t.response_head(200, c.declared, 10);
        for (size_t at = 0; at < c.body.size(); at += 3) (void)t.response_data(std::string_view(c.body).substr(at, 3), std::nullopt);
        FinishJob job = completed(t.end({}));
        ASSERT_TRUE(job.capture.has_value());
        EXPECT_EQ(*job.capture, c.captured);
    }
    // Without a provider no body is read: a dump host's capture stays empty.
    ExchangeTracker plain(kPlain, Transport::Http2, post(""));
    (void)plain.response_data(text, std::nullopt);
    FinishJob job = completed(plain.end({}));
    ASSERT_TRUE(job.capture.has_value());
    EXPECT_EQ(*job.capture, "");
}

// A streaming tap registered in the exchange layer's list: the tracker opens
// it for the exchanges it wants, feeds it every body byte with the dump name,
// and hands its spend back with the request it answers.
struct RecordingTap final : StreamTap {
    std::vector<Delta> feed(std::optional<std::string_view> dump_name, std::string_view body) override {
        return {Delta{.session = std::string(dump_name.value_or("-")) + ":" + std::string(body), .model = {}}};
    }
};

TEST(ExchangeTracker, RegisteredStreamTapsReadTheExchangesTheyWant) {
    ASSERT_TRUE(register_tap(Tap{
        .wants = [](const TapTarget& t) { return t.host == "tap.test" && t.path == std::string_view("/stream"); },
        .open_stream = [](const TapTarget&) -> std::unique_ptr<StreamTap> { return std::make_unique<RecordingTap>(); },
    }));
    // Neither way of reading: refused.
    EXPECT_FALSE(register_tap(Tap{.wants = [](const TapTarget&) { return true; }}));

    const ConnectionIdentity tapped{.conn_id = 4, .provider = Provider::Anthropic, .host = "tap.test", .dump_host = false};
    TrackedRequest get{.method = "GET", .path = "/stream", .start_ms = 1, .body = {}, .body_bytes = 0,
                       .wire_bytes = 0, .upgrade_head = {}};
    ExchangeTracker t(tapped, Transport::Http2, get);
    std::vector<CoworkSpend> first = t.response_data("ab", "dump1");
    std::vector<CoworkSpend> second = t.response_data("cd", std::nullopt);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].delta.session, "dump1:ab");
    EXPECT_EQ(second[0].delta.session, "-:cd");
    EXPECT_EQ(first[0].method, "GET");
    EXPECT_EQ(first[0].path, "/stream");
    // A streaming tap asks for no capture.
    EXPECT_FALSE(completed(t.end({})).capture.has_value());

    // Another path on the same host: no reader.
    get.path = "/other";
    ExchangeTracker other(tapped, Transport::Http2, get);
    EXPECT_TRUE(other.response_data("ab", "dump1").empty());
}

}  // namespace
}  // namespace quib
