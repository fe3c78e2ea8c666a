#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "http2/frames.h"
#include "support/h2_wire.h"
#include "http2/headers.h"
#include "http2/hpack.h"

namespace quib {
namespace {

// The peer's side: nghttp2's HPACK encoder, table carried from block to block.
class Encoder {
public:
    Encoder() {
        nghttp2_hd_deflater* raw = nullptr;
        EXPECT_EQ(nghttp2_hd_deflate_new(&raw, kMaxEncoderTable), 0);
        deflater_.reset(raw);
    }

    // Announces a new table size at the start of the next block.
    void change_table_size(size_t size) { EXPECT_EQ(nghttp2_hd_deflate_change_table_size(deflater_.get(), size), 0); }

    std::string encode(const std::vector<Header>& headers) {
        std::vector<nghttp2_nv> nva;
        for (const Header& h : headers) {
            nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(h.name.data())),
                                     reinterpret_cast<uint8_t*>(const_cast<char*>(h.value.data())), h.name.size(),
                                     h.value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        std::string out(nghttp2_hd_deflate_bound(deflater_.get(), nva.data(), nva.size()), '\0');
        ssize_t n = nghttp2_hd_deflate_hd(deflater_.get(), reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                          nva.data(), nva.size());
        EXPECT_GE(n, 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

private:
    static constexpr size_t kMaxEncoderTable = 4 * 1024 * 1024;
    struct Free {
        void operator()(nghttp2_hd_deflater* p) const { nghttp2_hd_deflate_del(p); }
    };
    std::unique_ptr<nghttp2_hd_deflater, Free> deflater_;
};

using test::frame_bytes;

std::vector<Header> request(std::string method, std::string path) {
    return {{":method", std::move(method)},
            {":scheme", "https"},
            {":authority", "api.example.com"},
            {":path", std::move(path)},
            {"user-agent", "agent/1.0"},
            {"authorization", "Bearer secret-token-0123456789"},
            {"content-type", "application/json"}};
}

HpackDecoder new_decoder() {
    auto decoder = HpackDecoder::create();
    EXPECT_TRUE(decoder.has_value());
    return std::move(*decoder);
}

TEST(HpackDecoder, DynamicTableCarriesOverBlocks) {
    Encoder encoder;
    HpackDecoder decoder = new_decoder();
    const auto first = request("POST", "/v1/messages");
    const auto second = request("POST", "/v1/messages?beta=true");
    std::string block1 = encoder.encode(first);
    std::string block2 = encoder.encode(second);
    // The second block leans on the table the first one filled.
    auto alone = new_decoder().decode(block2);
    ASSERT_TRUE(!alone.has_value() || *alone != second);

    auto decoded1 = decoder.decode(block1);
    ASSERT_TRUE(decoded1.has_value()) << decoded1.error();
    EXPECT_EQ(*decoded1, first);
    auto decoded2 = decoder.decode(block2);
    ASSERT_TRUE(decoded2.has_value()) << decoded2.error();
    EXPECT_EQ(*decoded2, second);
}

TEST(HpackDecoder, FailureIsFinal) {
    struct Case {
        const char* name;
        std::string block;
    };
    const Case cases[] = {
        {"index 0", "\x80"},
        {"index past both tables", "\xff\xff\x7f"},
        {"literal cut short", "\x40\x0a" "abc"},
        {"table size update after a field", "\x82\x3f\xe1\x1f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder encoder;
        HpackDecoder decoder = new_decoder();
        EXPECT_FALSE(decoder.decode(c.block).has_value());
        EXPECT_TRUE(decoder.failed());
        EXPECT_FALSE(decoder.decode(encoder.encode(request("GET", "/"))).has_value());
    }
}

TEST(HpackDecoder, TableSizeUpdatesUpToTheCeiling) {
    struct Case {
        const char* name;
        size_t size;
        bool ok;
    };
    const Case cases[] = {
        {"smaller than the default", 1024, true},
        {"64 KiB, as browsers advertise", 64 * 1024, true},
        {"the ceiling", kMaxHpackTableSize, true},
        {"past the ceiling", kMaxHpackTableSize + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder encoder;
        HpackDecoder decoder = new_decoder();
        encoder.change_table_size(c.size);
        auto decoded = decoder.decode(encoder.encode(request("GET", "/a")));
        EXPECT_EQ(decoded.has_value(), c.ok);
        if (c.ok) {
            auto again = decoder.decode(encoder.encode(request("GET", "/b")));
            ASSERT_TRUE(again.has_value()) << again.error();
            EXPECT_EQ(*again, request("GET", "/b"));
        }
    }
}

TEST(HpackDecoder, DecodedListIsBounded) {
    Encoder encoder;
    HpackDecoder decoder = new_decoder();
    const Header big{"x-big", std::string(3000, 'v')};
    ASSERT_TRUE(decoder.decode(encoder.encode({big})).has_value());
    // A few bytes per field, each naming the 3000-byte table entry again.
    std::vector<Header> many(100, big);
    std::string bomb = encoder.encode(many);
    ASSERT_LT(bomb.size(), 1024u);
    auto decoded = decoder.decode(bomb);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().text.find("too large"), std::string::npos);
}

TEST(RequestLine, FromHeaders) {
    struct Case {
        const char* name;
        std::vector<Header> headers;
        std::optional<std::string> method;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"plain request", request("POST", "/v1/messages"), "POST", "/v1/messages"},
        {":path twice: the second wins",
         {{":method", "GET"}, {":path", "/first"}, {":path", "/second"}},
         "GET",
         "/second"},
        {"no pseudo-headers", {{"content-type", "text/plain"}}, std::nullopt, std::nullopt},
        {"names compared byte for byte", {{":Method", "GET"}, {"path", "/x"}, {":path ", "/y"}}, std::nullopt,
         std::nullopt},
        {"invalid UTF-8 replaced", {{":path", "/a\xff" "b"}}, std::nullopt, "/a\xEF\xBF\xBD" "b"},
        {"empty values are values", {{":method", ""}, {":path", ""}}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestLine line = request_line_from_headers(c.headers);
        EXPECT_EQ(line.method, c.method);
        EXPECT_EQ(line.path, c.path);
    }
}

TEST(ResponseStatus, FromHeaders) {
    struct Case {
        const char* name;
        std::vector<Header> headers;
        std::optional<uint16_t> status;
    };
    const Case cases[] = {
        {"200", {{":status", "200"}, {"content-type", "text/event-stream"}}, 200},
        {"529", {{":status", "529"}}, 529},
        {"interim 103", {{":status", "103"}}, 103},
        {"twice: the last wins", {{":status", "200"}, {":status", "404"}}, 404},
        {"trailers have none", {{"grpc-status", "0"}}, std::nullopt},
        {"not three digits", {{":status", "2000"}}, std::nullopt},
        {"not digits", {{":status", "20x"}}, std::nullopt},
        {"below 100", {{":status", "099"}}, std::nullopt},
        {"above 599", {{":status", "600"}}, std::nullopt},
        {"sign", {{":status", "+20"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_from_headers(c.headers), c.status);
    }
}

// Feeds `bytes` through a splitter into a reader; returns the decoded blocks.
std::vector<DecodedHeaderBlock> read_blocks(FrameSplitter& splitter, HeaderBlockReader& reader,
                                            std::string_view bytes) {
    std::vector<DecodedHeaderBlock> out;
    for (const Http2Frame& f : splitter.feed(bytes)) {
        if (auto block = reader.push(f)) out.push_back(std::move(*block));
    }
    return out;
}

TEST(HeaderBlockReader, RequestLinesOfAClientConnection) {
    Encoder encoder;
    std::string block1 = encoder.encode(request("POST", "/v1/messages"));
    std::string block3 = encoder.encode(request("GET", "/v1/models"));
    std::string bytes = std::string(kHttp2Preface) + frame_bytes(0x4, 0, 0, "") +
                        frame_bytes(kFrameHeaders, kFlagEndHeaders, 1, block1) +
                        frame_bytes(kFrameData, kFlagEndStream, 1, "{}") +
                        frame_bytes(kFrameHeaders, kFlagEndStream, 3, block3.substr(0, 4)) +
                        frame_bytes(kFrameContinuation, 0, 3, block3.substr(4, 3)) +
                        frame_bytes(kFrameContinuation, kFlagEndHeaders, 3, block3.substr(7));
    FrameSplitter splitter(Preface::Expected);
    HeaderBlockReader reader;
    auto blocks = read_blocks(splitter, reader, bytes);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].stream_id, 1u);
    EXPECT_EQ(request_line_from_headers(blocks[0].headers).path, "/v1/messages");
    EXPECT_EQ(blocks[1].stream_id, 3u);
    EXPECT_TRUE(blocks[1].flags & kFlagEndStream);
    RequestLine line3 = request_line_from_headers(blocks[1].headers);
    EXPECT_EQ(line3.method, "GET");
    EXPECT_EQ(line3.path, "/v1/models");
    EXPECT_TRUE(reader.active());
}

TEST(HeaderBlockReader, SwitchesOffForTheRestOfTheConnection) {
    struct Case {
        const char* name;
        std::string bad;  // frames that end header processing
    };
    const Case cases[] = {
        {"undecodable block", frame_bytes(kFrameHeaders, kFlagEndHeaders, 3, "\x80")},
        {"CONTINUATION for another stream",
         frame_bytes(kFrameHeaders, 0, 3, "\x82") + frame_bytes(kFrameContinuation, kFlagEndHeaders, 5, "\x84")},
        {"block past the bound",
         frame_bytes(kFrameHeaders, 0, 3, std::string(kMaxHeaderBlockSize, '\x82')) +
             frame_bytes(kFrameContinuation, kFlagEndHeaders, 3, "\x82")},
        {"malformed padding", frame_bytes(kFrameHeaders, kFlagEndHeaders | kFlagPadded, 3, "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder encoder;
        FrameSplitter splitter(Preface::None);
        HeaderBlockReader reader;
        auto before = read_blocks(splitter, reader,
                                  frame_bytes(kFrameHeaders, kFlagEndHeaders, 1, encoder.encode(request("GET", "/1"))));
        ASSERT_EQ(before.size(), 1u);
        EXPECT_TRUE(read_blocks(splitter, reader, c.bad).empty());
        EXPECT_FALSE(reader.active());
        EXPECT_FALSE(reader.stop_reason().empty());
        // A perfectly good later request yields no method and no path.
        auto after = read_blocks(splitter, reader,
                                 frame_bytes(kFrameHeaders, kFlagEndHeaders, 7, encoder.encode(request("GET", "/7"))));
        EXPECT_TRUE(after.empty());
    }
}

TEST(HeaderBlockReader, FinalResponseStatusAcrossDynamicTableUse) {
    // One server encoder for the whole connection, blocks in wire order. The
    // repeated statuses and headers come out of the dynamic table, so the
    // result is right only if every block (interim heads, PUSH_PROMISE,
    // trailers) went through the same decoder in order.
    Encoder server;
    auto head = [](std::string status) {
        return std::vector<Header>{{":status", std::move(status)},
                                   {"content-type", "text/event-stream"},
                                   {"request-id", "req_0123456789abcdef"},
                                   {"x-ratelimit-remaining", "99"}};
    };
    std::string bytes;
    bytes += frame_bytes(kFrameHeaders, kFlagEndHeaders, 1, server.encode({{":status", "103"}, {"link", "</a>"}}));
    bytes += frame_bytes(kFramePushPromise, kFlagEndHeaders, 1,
                         std::string("\0\0\0\x02", 4) + server.encode(request("GET", "/pushed")));
    bytes += frame_bytes(kFrameHeaders, kFlagEndHeaders, 1, server.encode(head("429")));
    bytes += frame_bytes(kFrameData, 0, 1, "data: {}\n\n");
    bytes += frame_bytes(kFrameHeaders, kFlagEndHeaders, 2, server.encode(head("200")));
    std::string block3 = server.encode(head("429"));
    bytes += frame_bytes(kFrameHeaders, 0, 3, block3.substr(0, 2));
    bytes += frame_bytes(kFrameContinuation, kFlagEndHeaders, 3, block3.substr(2));
    bytes += frame_bytes(kFrameHeaders, kFlagEndHeaders | kFlagEndStream, 1,
                         server.encode({{"x-ratelimit-remaining", "99"}, {"grpc-status", "0"}}));
    bytes += frame_bytes(kFrameHeaders, kFlagEndHeaders | kFlagEndStream, 5, server.encode(head("529")));

    FrameSplitter splitter(Preface::None);
    HeaderBlockReader reader;
    std::map<uint32_t, uint16_t> final_status;
    int blocks = 0;
    for (const auto& block : read_blocks(splitter, reader, bytes)) {
        ++blocks;
        if (auto status = final_response_status(block)) {
            EXPECT_FALSE(final_status.contains(block.stream_id)) << "stream " << block.stream_id;
            final_status[block.stream_id] = *status;
        }
        if (block.frame_type == kFramePushPromise) {
            EXPECT_EQ(block.promised_stream_id, 2u);
            EXPECT_EQ(request_line_from_headers(block.headers).path, "/pushed");
        }
    }
    EXPECT_TRUE(reader.active());
    EXPECT_EQ(blocks, 7);
    EXPECT_EQ(final_status, (std::map<uint32_t, uint16_t>{{1, 429}, {2, 200}, {3, 429}, {5, 529}}));
}

}  // namespace
}  // namespace quib
