// The two observers of an HTTP/2 connection driven with frames built by
// hand: request capture, response status and usage, and when each stream is
// finished and its state dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http2/frames.h"
#include "http2/request_map.h"
#include "http2/stream_observer.h"
#include "support/compression.h"
#include "support/h2_wire.h"

namespace quib {
namespace {

using test::data_frames;
using test::frame_bytes;
using test::HpackEncoder;
using test::rst_stream;
using test::WireHeaders;

constexpr uint64_t kConnectionStart = 1000;
constexpr size_t kMaxFrame = 16 * 1024;

const std::string kSettings = frame_bytes(0x4, 0, 0, "");

std::string anthropic_stream() {
    return "event: message_start\n"
           "data: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\",\"usage\":{\"input_tokens\":12}}}\n\n"
           "event: content_block_delta\n"
           "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello\"}}\n\n"
           "data:{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\" world\"}}\n\n"
           "event: message_delta\n"
           "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":40}}\n\n";
}

// Both directions of one connection, as the relay's pumps see them.
class Observed {
public:
    explicit Observed(std::optional<Provider> provider = Provider::Anthropic)
        : requests_observer(map), responses(StreamContext{ConnectionIdentity{7, provider, "api.example.com", false}, kConnectionStart}, map) {
        client(std::string(kHttp2Preface) + kSettings, 0);
        upstream(kSettings);
    }

    std::vector<uint32_t> client(const std::string& bytes, uint64_t now) {
        return requests_observer.observe(bytes, now);
    }
    std::vector<StreamEvent> upstream(const std::string& bytes) { return responses.observe(bytes); }

    // A request head; END_STREAM when it has no body.
    void request(uint32_t id, const std::string& method, const std::string& path, uint64_t now, bool end_stream) {
        WireHeaders headers{{":method", method}, {":scheme", "https"}, {":authority", "api.example.com"}, {":path", path}};
        client(frame_bytes(0x1, 0x4 | (end_stream ? 0x1 : 0), id, client_hpack.encode(headers)), now);
    }

    std::string head(uint32_t id, const std::string& status, bool end_stream, WireHeaders extra = {}) {
        WireHeaders headers{{":status", status}};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return frame_bytes(0x1, 0x4 | (end_stream ? 0x1 : 0), id, server_hpack.encode(headers));
    }

    RequestMap map;
    Http2RequestObserver requests_observer;
    Http2ResponseObserver responses;
    HpackEncoder client_hpack;
    HpackEncoder server_hpack;
};

std::vector<FinishedStream> finished(std::vector<StreamEvent> events) {
    std::vector<FinishedStream> out;
    for (StreamEvent& e : events) {
        if (auto* f = std::get_if<FinishedStream>(&e)) {
            // What the finaliser thread does first.
            if (f->complete) f->complete(f->outcome, f->capture);
            out.push_back(std::move(*f));
        }
    }
    return out;
}

TEST(Http2RequestObserver, BodyIsCappedAndPaddingIsNeitherCapturedNorCounted) {
    Observed o;
    std::string big(3 * 1024 * 1024, 'b');
    o.request(1, "POST", "/upload", 2000, false);
    o.client(data_frames(1, big, kMaxFrame, true), 2001);
    o.request(3, "POST", "/padded", 2002, false);
    // Pad length 4, then "abc", then four bytes of padding.
    o.client(frame_bytes(0x0, 0x8 | 0x1, 3, std::string("\x04" "abc" "\0\0\0\0", 8)), 2003);
    std::string heads = o.head(1, "200", true);
    heads += o.head(3, "200", true);
    auto done = finished(o.upstream(heads));
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].outcome.request_body, big.substr(0, kMaxH2RequestBody));
    EXPECT_EQ(done[0].outcome.bytes_tx, big.size());
    EXPECT_EQ(done[1].outcome.request_body, "abc");
    EXPECT_EQ(done[1].outcome.bytes_tx, 3u);
}

TEST(Http2ResponseObserver, FinishedStreamCarriesTheRequestAndTheRealStatus) {
    struct Case {
        const char* name;
        std::optional<Provider> provider;
        std::string status;
        std::optional<uint16_t> reported;
    };
    const Case cases[] = {
        {"metered 429", Provider::Anthropic, "429", 429},
        {"metered 200", Provider::Anthropic, "200", 200},
        {"unmetered 503", std::nullopt, "503", 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Observed o(c.provider);
        std::string body = R"({"model":"claude-sonnet-4","pad":")" + std::string(100000, 'r') + "\"}";
        o.request(1, "POST", "/v1/messages", 2000, false);
        o.client(data_frames(1, body, kMaxFrame, true), 2500);
        EXPECT_TRUE(finished(o.upstream(o.head(1, c.status, false))).empty());
        auto done = finished(o.upstream(data_frames(1, "{\"error\":{}}", kMaxFrame, true)));
        ASSERT_EQ(done.size(), 1u);
        const ExchangeOutcome& out = done[0].outcome;
        EXPECT_EQ(done[0].end, StreamEnd::EndStreamOnData);
        EXPECT_EQ(out.status, c.reported);
        EXPECT_EQ(out.conn_id, 7u);
        EXPECT_EQ(out.start_ms, 2000u);
        EXPECT_EQ(out.method, "POST");
        EXPECT_EQ(out.path, "/v1/messages");
        EXPECT_EQ(out.request_body, body);
        EXPECT_EQ(out.bytes_tx, body.size());
        EXPECT_EQ(out.bytes_rx, 12u);
        EXPECT_EQ(out.request_model, c.provider ? std::optional<std::string>("claude-sonnet-4") : std::nullopt);
        EXPECT_EQ(o.map.entries(), 0u);
        EXPECT_EQ(o.responses.open_streams(), 0u);
    }
}

// Gemini names the model in the path only.
TEST(Http2ResponseObserver, GeminiRequestModelComesFromThePath) {
    Observed o(Provider::Gemini);
    o.request(1, "POST", "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse", 2000, false);
    o.client(data_frames(1, R"({"contents":[]})", kMaxFrame, true), 2001);
    auto done = finished(o.upstream(o.head(1, "200", true)));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].outcome.request_model, "gemini-2.5-pro");
}

TEST(Http2ResponseObserver, FinalHeadStatusSkipsInterimHeadsAndTrailers) {
    Observed o;
    o.request(1, "GET", "/a", 2000, true);
    // Built in wire order: the encoder's table follows its blocks.
    std::string wire = o.head(1, "103", false, {{"link", "</s.css>"}});
    wire += o.head(1, "201", false);
    wire += data_frames(1, "hello", kMaxFrame, false);
    EXPECT_TRUE(finished(o.upstream(wire)).empty());
    // Trailers: a HEADERS block without ":status", ending the stream.
    std::string trailers = frame_bytes(0x1, 0x4 | 0x1, 1, o.server_hpack.encode({{"x-checksum", "abc"}}));
    auto done = finished(o.upstream(trailers));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].end, StreamEnd::EndStreamOnHeaders);
    EXPECT_EQ(done[0].outcome.status, 201);
    EXPECT_EQ(done[0].outcome.bytes_rx, 5u);
    EXPECT_TRUE(finished(o.responses.connection_closed()).empty());
}

TEST(Http2ResponseObserver, HeadSplitOverContinuationEndsTheStreamWhenComplete) {
    Observed o;
    o.request(1, "GET", "/a", 2000, true);
    WireHeaders headers{{":status", "429"}, {"retry-after", std::string(200, 'x')}};
    std::string block = o.server_hpack.encode(headers);
    std::string wire = frame_bytes(0x1, 0x1, 1, block.substr(0, 10));  // END_STREAM, no END_HEADERS
    EXPECT_TRUE(finished(o.upstream(wire)).empty());
    auto done = finished(o.upstream(frame_bytes(0x9, 0x4, 1, block.substr(10))));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].end, StreamEnd::EndStreamOnHeaders);
    EXPECT_EQ(done[0].outcome.status, 429);
}

TEST(Http2ResponseObserver, EveryResponseBlockIsDecodedSoLaterStatusesStayRight) {
    // The encoder puts ":status: 429" into its dynamic table in stream 1's
    // block; stream 3's block only refers to it. Stream 1 was reset by the
    // client before its head arrived, yet its block must still be decoded.
    Observed o;
    o.request(1, "GET", "/one", 2000, true);
    o.request(3, "GET", "/three", 2001, true);
    EXPECT_EQ(o.client(rst_stream(1), 2002), std::vector<uint32_t>{1});
    EXPECT_TRUE(finished(o.responses.client_reset(std::vector<uint32_t>{1})).empty());
    std::string wire = o.head(1, "429", true);
    wire += o.head(3, "429", true);
    auto done = finished(o.upstream(wire));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].stream_id, 3u);
    EXPECT_EQ(done[0].outcome.status, 429);
    EXPECT_EQ(o.responses.open_streams(), 0u);
}

TEST(Http2ResponseObserver, UndecodableHeadsFallBackToThePartialAnswer) {
    struct Case {
        const char* name;
        std::optional<Provider> provider;
        std::optional<uint16_t> reported;
    };
    const Case cases[] = {{"metered", Provider::Anthropic, 200}, {"unmetered", std::nullopt, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Observed o(c.provider);
        o.request(1, "GET", "/a", 2000, true);
        // An index far beyond both tables: the block cannot be decoded, and
        // response header decoding stops for the connection.
        auto done = finished(o.upstream(frame_bytes(0x1, 0x4 | 0x1, 1, "\xff\xff\xff\x0f")));
        ASSERT_EQ(done.size(), 1u);
        EXPECT_FALSE(o.responses.decoding_headers());
        EXPECT_EQ(done[0].outcome.status, c.reported);
    }
}

TEST(Http2ResponseObserver, ResetStreamsAreFinishedOnceAndForgotten) {
    struct Case {
        const char* name;
        bool by_client;
    };
    for (const Case& c : {Case{"upstream reset", false}, Case{"client reset", true}}) {
        SCOPED_TRACE(c.name);
        Observed o;
        o.request(1, "POST", "/slow", 2000, false);
        o.client(data_frames(1, "request", kMaxFrame, true), 2001);
        o.upstream(o.head(1, "200", false) + data_frames(1, "part", kMaxFrame, false));
        std::vector<FinishedStream> done;
        if (c.by_client) {
            EXPECT_EQ(o.client(rst_stream(1), 2002), std::vector<uint32_t>{1});
            done = finished(o.responses.client_reset(std::vector<uint32_t>{1}));
        } else {
            done = finished(o.upstream(rst_stream(1)));
        }
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].end, c.by_client ? StreamEnd::ResetByClient : StreamEnd::ResetByUpstream);
        EXPECT_EQ(done[0].outcome.bytes_rx, 4u);
        EXPECT_EQ(done[0].outcome.bytes_tx, 7u);
        EXPECT_EQ(o.map.entries(), 0u);
        EXPECT_EQ(o.responses.open_streams(), 0u);

        // Frames still in flight for the stream, a second reset, and request
        // bytes sent after it create nothing and finish nothing.
        EXPECT_TRUE(finished(o.upstream(data_frames(1, "late", kMaxFrame, true) + rst_stream(1))).empty());
        o.client(data_frames(1, "late", kMaxFrame, true), 2003);
        EXPECT_TRUE(finished(o.responses.client_reset(std::vector<uint32_t>{1})).empty());
        EXPECT_TRUE(finished(o.responses.connection_closed()).empty());
        EXPECT_EQ(o.map.entries(), 0u);
    }
}

TEST(Http2ResponseObserver, ResetBeforeAnyResponseOnlyDropsTheRequest) {
    Observed o;
    o.request(1, "POST", "/x", 2000, false);
    o.client(data_frames(1, "abc", kMaxFrame, false), 2001);
    EXPECT_EQ(o.map.entries(), 1u);
    EXPECT_TRUE(finished(o.upstream(rst_stream(1))).empty());
    EXPECT_EQ(o.map.entries(), 0u);
    EXPECT_EQ(o.responses.open_streams(), 0u);
}

TEST(Http2ResponseObserver, ConnectionCloseFinishesEachOpenStreamOnceWithItsOwnStart) {
    Observed o;
    o.request(1, "GET", "/one", 2000, true);
    o.request(3, "GET", "/three", 9000, true);
    o.upstream(o.head(1, "200", false));
    o.upstream(o.head(3, "200", false));
    // Stream 5's request was never seen: it starts with the connection.
    o.upstream(data_frames(5, "x", kMaxFrame, false));
    auto done = finished(o.responses.connection_closed());
    ASSERT_EQ(done.size(), 3u);
    std::map<uint32_t, uint64_t> starts;
    for (const FinishedStream& f : done) {
        EXPECT_EQ(f.end, StreamEnd::ConnectionClose);
        starts[f.stream_id] = f.outcome.start_ms;
    }
    EXPECT_EQ(starts, (std::map<uint32_t, uint64_t>{{1, 2000}, {3, 9000}, {5, kConnectionStart}}));
    EXPECT_TRUE(finished(o.responses.connection_closed()).empty());
}

TEST(Http2ResponseObserver, UsageIsReadFromEventStreamsAndCompressedBodies) {
    const std::string json = R"({"model":"claude-y","usage":{"input_tokens":7,"output_tokens":3}})";
    const std::string kUncountedStream =
        "event: message_start\n"
        "data: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\"}}\n\n"
        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello\"}}\n\n"
        "data:{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\" world\"}}\n\n";
    struct Case {
        const char* name;
        std::string body;
        std::optional<uint64_t> tokens_in, tokens_out, text_chars;
        uint64_t response_chars;
    };
    const Case cases[] = {
        // Text is counted only for an estimate, which reported counts make needless.
        {"event stream", anthropic_stream(), 12, 40, std::nullopt, anthropic_stream().size()},
        {"event stream without counts", kUncountedStream, std::nullopt, std::nullopt, 11, kUncountedStream.size()},
        {"gzip json", test::gzip_compress(json), 7, 3, std::nullopt, json.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Observed o;
        o.request(1, "POST", "/v1/messages", 2000, true);
        o.upstream(o.head(1, "200", false));
        // Fed in small frames, so lines and the compressed body are cut anywhere.
        auto done = finished(o.upstream(data_frames(1, c.body, 7, true)));
        ASSERT_EQ(done.size(), 1u);
        const ExchangeOutcome& out = done[0].outcome;
        EXPECT_EQ(out.usage.tokens_in, c.tokens_in);
        EXPECT_EQ(out.usage.tokens_out, c.tokens_out);
        EXPECT_EQ(out.usage.streamed_text_chars, c.text_chars);
        EXPECT_EQ(out.response_chars, c.response_chars);
        EXPECT_EQ(out.bytes_rx, c.body.size());
        EXPECT_FALSE(done[0].capture.has_value());
    }
}

TEST(Http2ResponseObserver, ConversationFetchesAreCaptured) {
    Observed o;
    const std::string path = "/api/organizations/o/chat_conversations/c1?tree=True";
    o.request(1, "GET", path, 2000, true);
    o.request(3, "GET", "/api/other", 2000, true);
    std::string body = R"({"chat_messages":[]})";
    o.upstream(o.head(1, "200", false));
    o.upstream(o.head(3, "200", false));
    auto done = finished(o.upstream(data_frames(1, body, kMaxFrame, true) + data_frames(3, body, kMaxFrame, true)));
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].capture, body);
    EXPECT_FALSE(done[1].capture.has_value());
}

TEST(Http2RequestObserver, AfterAMalformedBlockRequestsHaveNoMethodOrPath) {
    Observed o;
    o.request(1, "GET", "/first", 2000, true);
    // CONTINUATION without a HEADERS before it.
    o.client(frame_bytes(0x9, 0x4, 3, "x"), 2001);
    EXPECT_FALSE(o.requests_observer.decoding_headers());
    o.request(5, "POST", "/later", 2002, false);
    o.client(data_frames(5, "body", kMaxFrame, true), 2003);
    EXPECT_EQ(o.map.request_line(1).path, "/first");
    EXPECT_FALSE(o.map.request_line(5).path.has_value());
    auto done = finished(o.upstream(data_frames(5, "r", kMaxFrame, true)));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].outcome.method.has_value());
    EXPECT_EQ(done[0].outcome.bytes_tx, 4u);
    EXPECT_EQ(done[0].outcome.start_ms, kConnectionStart);
}

TEST(RequestMap, BoundsAndClosedStreams) {
    RequestMap map;
    for (uint32_t id = 1; id <= kMaxRecentlyClosedStreams + 1; ++id) map.close(id);
    EXPECT_FALSE(map.closed(1)) << "the oldest closed id is forgotten";
    EXPECT_TRUE(map.closed(2));
    map.add_data(2, "x");
    EXPECT_EQ(map.entries(), 0u);
    for (size_t i = 0; i < kMaxPendingResets; ++i) EXPECT_TRUE(map.queue_client_reset(static_cast<uint32_t>(i)));
    EXPECT_FALSE(map.queue_client_reset(1));
    EXPECT_EQ(map.take_client_resets().size(), kMaxPendingResets);
    EXPECT_TRUE(map.take_client_resets().empty());
}

}  // namespace
}  // namespace quib
