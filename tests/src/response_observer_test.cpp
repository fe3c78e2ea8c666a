/*
 * Tests ResponseObserver, which reads an HTTP/1.1 response fed to it in pieces of any size. feed
 * reads the head, picks a mode from it and returns how many bytes belong to this response,
 * stopping where the body ends so the caller can hand the rest to the next response. For a metered
 * response, event streams are read as they arrive, while JSON and compressed bodies are buffered
 * and decoded. finish then returns the status, the usage and how many bytes were metered; an
 * unmetered response is only followed to its end. The tests also cover heads that do not parse,
 * and check that any cut of the input gives the same result.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "http1/response_observer.h"
#include "support/compression.h"

namespace quib {
namespace {

// An Anthropic stream: message_start (input 12 + cache read 100, the model),
// a tool call, and message_delta (output 40).
const std::string kMessageStart =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\",\"usage\":"
    "{\"input_tokens\":12,\"cache_read_input_tokens\":100,\"output_tokens\":1}}}\n\n";
// A tool_use block start, then message_delta, whose output_tokens of 40 replace the 1 from
// message_start.
const std::string kStreamRest =
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"name\":\"get_weather\"}}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":40}}\n\n";

// A whole JSON reply: 7 tokens in, 3 out and one tool.
const std::string kJsonBody =
    "{\"model\":\"claude-x\",\"content\":[{\"type\":\"tool_use\",\"name\":\"read_file\"}],"
    "\"usage\":{\"input_tokens\":7,\"output_tokens\":3}}";

// Chunk framing around `pieces`, then the last chunk and the empty trailer line.
std::string chunked(const std::vector<std::string>& pieces, std::string_view trailer = "") {
    std::string out;
    char size[32];
    for (const auto& piece : pieces) {
        // Each chunk's size in hex, e.g. 26 bytes give "1a".
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    // The zero-size chunk, any trailer fields, and the empty line that ends the body.
    return out + "0\r\n" + std::string(trailer) + "\r\n";
}

// `text` cut into pieces of `n` bytes.
std::vector<std::string> pieces_of(std::string_view text, size_t n) {
    std::vector<std::string> out;
    // The last piece holds what remains and may be shorter.
    for (size_t at = 0; at < text.size(); at += n) out.emplace_back(text.substr(at, n));
    return out;
}

// A 200 status line, the given fields (each ending in CRLF) and the empty line that ends the head.
std::string head(std::string_view fields) { return "HTTP/1.1 200 OK\r\n" + std::string(fields) + "\r\n"; }

const std::string kSseChunkedHead = head("Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n");

// The usage fields as one tuple, so two results compare in a single check that shows every field
// on failure.
auto usage_fields(const UsageResult& u) {
    return std::tuple(u.tokens_in, u.tokens_out, u.cache_read_tokens, u.cache_write_tokens, u.streamed_text_chars,
                      u.tools, u.tool_calls, u.model);
}

// Compares status, usage and metered byte count, which the split tests match against a whole feed.
void expect_same(const ObservedResponse& a, const ObservedResponse& b) {
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(usage_fields(a.usage), usage_fields(b.usage));
    EXPECT_EQ(a.metered_bytes, b.metered_bytes);
}

TEST(ResponseObserver, MeteredChunkedEventStreamIsReadAsItArrives) {
    // Two chunks, the first holding message_start whole.
    std::string body = chunked({kMessageStart, kStreamRest});
    std::string next = "HTTP/1.1 200 OK\r\n";

    // Usage is there before the stream ends: a client that leaves after the
    // first event still has its input tokens recorded.
    ResponseObserver early(true, Provider::Anthropic);
    early.feed(kSseChunkedHead);
    // Feeds up to the content_block_start event: the first chunk whole plus the second chunk's
    // size line.
    early.feed(body.substr(0, body.find("event: content_block_start")));
    EXPECT_FALSE(early.body_ended());
    // finish before the end still returns what was read: 12 input + 100 cache read = 112, and the
    // 1 output token from message_start.
    ObservedResponse partial = early.finish();
    EXPECT_EQ(partial.usage.tokens_in, 112u);
    EXPECT_EQ(partial.usage.model, "claude-x");
    EXPECT_EQ(partial.usage.tokens_out, 1u);

    ResponseObserver observer(true, Provider::Anthropic);
    // feed returns how many bytes it took, and it takes the whole head.
    EXPECT_EQ(observer.feed(kSseChunkedHead), kSseChunkedHead.size());
    EXPECT_EQ(observer.mode(), ObserverMode::Streaming);
    // All but the final CRLF of the empty trailer line, so the body has not ended yet.
    EXPECT_EQ(observer.feed(body.substr(0, body.size() - 2)), body.size() - 2);
    EXPECT_FALSE(observer.body_ended());
    // The body ends inside this feed; the next response's bytes are not its.
    EXPECT_EQ(observer.feed(body.substr(body.size() - 2) + next), 2u);
    EXPECT_TRUE(observer.body_ended());
    // After the end, nothing more is taken.
    EXPECT_EQ(observer.feed(next), 0u);

    ObservedResponse done = observer.finish();
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.usage.tokens_in, 112u);
    EXPECT_EQ(done.usage.tokens_out, 40u);
    EXPECT_EQ(done.usage.cache_read_tokens, 100u);
    EXPECT_EQ(done.usage.tools, std::vector<std::string>{"get_weather"});
    // No text was streamed, so the count stays unset.
    EXPECT_FALSE(done.usage.streamed_text_chars);
    // For a stream, the metered bytes are the chunked body with its framing. The buffered cases
    // below count the decoded body instead.
    EXPECT_EQ(done.metered_bytes, body.size());
}

// A head well past a few KiB (large cookies, long CSP lines) loses nothing:
// usage is read up to the relay's own head bound.
TEST(ResponseObserver, LargeHeadsAreMetered) {
    // A 200000-byte field in the head, followed by one chunk holding message_start.
    std::string big_head =
        head("Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nX-Pad: " + std::string(200000, 'p') + "\r\n");
    ResponseObserver observer(true, Provider::Anthropic);
    observer.feed(big_head + chunked({kMessageStart}));
    // The body's end is still found after the large head.
    EXPECT_TRUE(observer.body_ended());
    ObservedResponse done = observer.finish();
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.usage.tokens_in, 112u);
}

TEST(ResponseObserver, CompressedBodiesAreBufferedThenDecodedAndRead) {
    std::string gzip = test::gzip_compress(kJsonBody);
    std::string zstd = test::zstd_compress(kJsonBody);
    struct Case {
        std::string_view name;
        std::string head;
        std::string body;
        bool chunked;
        BodyEncoding encoding;
    };
    // The first gzip body is cut into 17-byte chunks. The other cases have no length and no
    // chunking, so their bodies run until the connection closes.
    const Case cases[] = {
        {"gzip header, chunked", head("Content-Type: application/json\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
         chunked(pieces_of(gzip, 17)), true, BodyEncoding::Gzip},
        {"zstd header, length", head("Content-Type: application/json\r\nContent-Encoding: zstd\r\n"), zstd, false,
         BodyEncoding::Zstd},
        {"gzip magic, no header", head("Content-Type: application/json\r\n"), gzip, false, BodyEncoding::Gzip},
        {"zstd magic, no header", head("Content-Type: application/json\r\n"), zstd, false, BodyEncoding::Zstd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        ResponseObserver observer(true, Provider::Anthropic);
        observer.feed(c.head);
        // All but the last byte, so no case can have ended yet.
        observer.feed(c.body.substr(0, c.body.size() - 1));
        EXPECT_FALSE(observer.body_ended());
        observer.feed(c.body.substr(c.body.size() - 1));
        // Only the chunked body has a visible end. The others end at close, so even their last
        // byte does not end them.
        EXPECT_EQ(observer.body_ended(), c.chunked);
        EXPECT_EQ(observer.mode(), ObserverMode::Buffered);
        // The encoding comes from Content-Encoding or, without that header, from the body's first
        // bytes.
        EXPECT_EQ(observer.encoding(), c.encoding);
        ObservedResponse done = observer.finish();
        EXPECT_EQ(done.usage.tokens_in, 7u);
        EXPECT_EQ(done.usage.tokens_out, 3u);
        EXPECT_EQ(done.usage.tools, std::vector<std::string>{"read_file"});
        // The bytes counted are those of the decoded JSON.
        EXPECT_EQ(done.metered_bytes, kJsonBody.size());
    }
}

TEST(ResponseObserver, BodyThatDoesNotDecodeIsReadRaw) {
    ResponseObserver observer(true, Provider::Anthropic);
    // The head says gzip, but the body is plain JSON in 10-byte chunks.
    observer.feed(head("Content-Type: application/json\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"));
    observer.feed(chunked(pieces_of(kJsonBody, 10)));
    EXPECT_TRUE(observer.body_ended());
    ObservedResponse done = observer.finish();
    // When decoding fails, the buffered bytes are read as they are.
    EXPECT_EQ(done.usage.tokens_in, 7u);
    EXPECT_EQ(done.metered_bytes, kJsonBody.size());
}

// Chunked ends the observer must find in every mode, including the ones a
// scanner cannot follow.
TEST(ResponseObserver, EveryChunkedResponseEnds) {
    std::string big_piece(1 << 20, 'x');
    std::vector<std::string> big(17, big_piece);  // 17 MiB of data: beyond the buffered copy
    struct Case {
        std::string_view name;
        bool metered;
        std::string head;
        std::string body;
        ObserverMode mode;
    };
    // Trailer fields, an unmetered passthrough, a metered non-JSON type and a compressed body
    // larger than the buffer: each must still find the last chunk.
    const Case cases[] = {
        {"unmetered, trailers", false, head("Transfer-Encoding: chunked\r\n"),
         chunked({"hello", "world"}, "X-Checksum: 1\r\nX-Other: 2\r\n"), ObserverMode::Passthrough},
        {"metered event stream, trailers", true, kSseChunkedHead, chunked({kMessageStart}, "X-Trailer: 1\r\n"),
         ObserverMode::Streaming},
        {"metered text/html", true, head("Content-Type: text/html\r\nTransfer-Encoding: chunked\r\n"),
         chunked({"<html>", "</html>"}), ObserverMode::Streaming},
        {"metered gzip beyond the copy", true, head("Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
         chunked(big), ObserverMode::Buffered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        ResponseObserver observer(c.metered, Provider::Anthropic);
        observer.feed(c.head);
        EXPECT_EQ(observer.mode(), c.mode);
        // All but the last byte of the empty trailer line is taken without ending the body.
        EXPECT_EQ(observer.feed(c.body.substr(0, c.body.size() - 1)), c.body.size() - 1);
        EXPECT_FALSE(observer.body_ended());
        // The last byte ends the body, and the next response's "HTTP/1.1" is left untaken.
        EXPECT_EQ(observer.feed(c.body.substr(c.body.size() - 1) + "HTTP/1.1"), 1u);
        EXPECT_TRUE(observer.body_ended());
        ObservedResponse done = observer.finish();
        EXPECT_EQ(done.status, 200);
    }
}

// What finishing still reads decides whether a pump may finalise the
// exchange in place: a long event stream leaves nothing, a JSON body all of
// itself, a compressed one an unknown amount.
TEST(ResponseObserver, TellsHowMuchFinishingStillReads) {
    // 20000 line feeds between the two event groups spread the stream over several 4096-byte
    // chunks.
    const std::string long_stream = kMessageStart + std::string(20000, '\n') + kStreamRest;
    struct Case {
        std::string_view name;
        bool metered;
        std::string response;
        size_t left;
    };
    // An event stream is read as it arrives and leaves 0. A JSON body with no length is held
    // whole, so finish reads all of it. A compressed one reports SIZE_MAX, meaning unknown, and an
    // unmetered response leaves 0.
    const Case cases[] = {
        {"event stream", true, kSseChunkedHead + chunked(pieces_of(long_stream, 4096)), 0},
        {"json body", true, head("Content-Type: application/json\r\n") + kJsonBody, kJsonBody.size()},
        {"gzip body", true, head("Content-Type: application/json\r\nContent-Encoding: gzip\r\n") + test::gzip_compress(kJsonBody),
         SIZE_MAX},
        {"not metered", false, kSseChunkedHead + chunked({kMessageStart}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // An unmetered observer is also given no provider.
        ResponseObserver observer(c.metered, c.metered ? std::optional(Provider::Anthropic) : std::nullopt);
        observer.feed(c.response);
        EXPECT_EQ(observer.bytes_left_to_read(), c.left);
    }
}

TEST(ResponseObserver, UnmeteredResponsesAreNotRead) {
    ResponseObserver observer(false, std::nullopt);
    observer.feed(kSseChunkedHead + chunked({kMessageStart}));
    EXPECT_TRUE(observer.body_ended());
    ObservedResponse done = observer.finish();
    EXPECT_EQ(done.status, 200);
    // Usage stays unset and no bytes are metered for an unmetered response.
    EXPECT_FALSE(done.usage.tokens_in);
    EXPECT_EQ(done.metered_bytes, 0u);
}

TEST(ResponseObserver, HeadsThatDoNotParse) {
    std::string many_fields = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
    // 63 extra fields; with Content-Type and Transfer-Encoding the head holds 65.
    for (int i = 0; i < 63; ++i) many_fields += "X-Field-" + std::to_string(i) + ": v\r\n";
    many_fields += "Transfer-Encoding: Chunked\r\n\r\n";  // 65 fields

    for (bool metered : {false, true}) {
        SCOPED_TRACE(metered);
        ResponseObserver observer(metered, Provider::Anthropic);
        observer.feed(many_fields);
        // The head is still found to be complete even though its fields do not parse, so the
        // status is left empty.
        EXPECT_TRUE(observer.head_done());
        EXPECT_FALSE(observer.status());
        // Chunking is still detected, though written "Chunked", so the body's end is found too.
        EXPECT_TRUE(observer.chunked());
        observer.feed(chunked({kMessageStart}));
        EXPECT_TRUE(observer.body_ended());
        ObservedResponse done = observer.finish();
        EXPECT_FALSE(done.status);
        // Even when metered, no usage is read after a head that did not parse.
        EXPECT_FALSE(done.usage.tokens_in);
    }

    // A head with no empty line within the limit is given up on.
    ResponseObserver oversize(true, Provider::Anthropic);
    // kMaxHeadSearch bytes of one field, with no CRLF after them.
    std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHeadSearch, 'a');
    // The observer takes all of it as it gives up on the head.
    EXPECT_EQ(oversize.feed(endless), endless.size());
    EXPECT_TRUE(oversize.head_done());
    EXPECT_EQ(oversize.mode(), ObserverMode::None);
    // Everything after is taken too, all 9 bytes, yet with no head there is no framing to end the
    // body.
    EXPECT_EQ(oversize.feed("\r\n\r\n0\r\n\r\n"), 9u);
    EXPECT_FALSE(oversize.body_ended());
    EXPECT_FALSE(oversize.finish().status);
}

// Any split of the response gives the same status, usage, byte count and end.
TEST(ResponseObserver, EverySplitGivesTheSameResult) {
    std::string gzip = test::gzip_compress(kJsonBody);
    struct Case {
        std::string_view name;
        std::string response;
    };
    // One case puts a 100 Continue head before the real one. "tiny body" is a one-byte body.
    const Case cases[] = {
        {"chunked event stream", kSseChunkedHead + chunked(pieces_of(kMessageStart + kStreamRest, 50))},
        {"interim head first", "HTTP/1.1 100 Continue\r\n\r\n" + kSseChunkedHead + chunked({kMessageStart})},
        {"gzip chunked", head("Content-Type: application/json\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") +
                             chunked(pieces_of(gzip, 20))},
        {"gzip magic", head("Content-Type: application/json\r\n") + gzip},
        {"plain json", head("Content-Type: application/json\r\n") + kJsonBody},
        {"tiny body", head("Content-Type: application/json\r\n") + "\x1f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        ResponseObserver whole(true, Provider::Anthropic);
        // The whole response in one feed sets the expected bytes taken, body end and result.
        size_t whole_taken = whole.feed(c.response);
        bool whole_ended = whole.body_ended();
        ObservedResponse expected = whole.finish();
        EXPECT_EQ(expected.status, 200);

        std::string_view response = c.response;
        // Tries every cut from 0 to the full length, so an empty first or second piece is
        // included.
        for (size_t cut = 0; cut <= response.size(); ++cut) {
            SCOPED_TRACE(cut);
            ResponseObserver split(true, Provider::Anthropic);
            size_t taken = split.feed(response.substr(0, cut));
            taken += split.feed(response.substr(cut));
            EXPECT_EQ(taken, whole_taken);
            EXPECT_EQ(split.body_ended(), whole_ended);
            expect_same(split.finish(), expected);
        }
        ResponseObserver bytewise(true, Provider::Anthropic);
        size_t taken = 0;
        // One byte per feed.
        for (char byte : response) taken += bytewise.feed(std::string_view(&byte, 1));
        EXPECT_EQ(taken, whole_taken);
        EXPECT_EQ(bytewise.body_ended(), whole_ended);
        expect_same(bytewise.finish(), expected);
    }
}

}  // namespace
}  // namespace quib
