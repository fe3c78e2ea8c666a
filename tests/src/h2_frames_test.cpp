/*
 * Tests FrameSplitter, which cuts a byte stream into HTTP/2 frames, and HeaderBlockAssembler,
 * which joins HEADERS or PUSH_PROMISE with their CONTINUATION frames into one header block.
 * frame_bytes builds the wire input, and frame builds the Http2Frame the code should yield;
 * expect_frames compares them field by field. The splitter keeps partial input across feed calls,
 * checks the client preface only when built with Preface::Expected, strips DATA padding and clears
 * the reserved stream-id bit. The assembler takes frames one at a time and reports None, Complete,
 * Malformed or TooLarge.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http2/frames.h"
#include "http2/header_block.h"

namespace quib {
namespace {

// The wire form of one frame: 9-byte header, then `payload` as given.
std::string frame_bytes(uint8_t type, uint8_t flags, uint32_t stream_id, std::string_view payload) {
    std::string out;
    // The length goes out as three big-endian bytes, then type and flags, then the stream id most
    // significant byte first, reserved bit included.
    size_t n = payload.size();
    out += static_cast<char>((n >> 16) & 0xff);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream_id >> shift) & 0xff);
    out += payload;
    return out;
}

Http2Frame frame(uint8_t type, uint8_t flags, uint32_t stream_id, std::string payload) {
    // The order follows Http2Frame's aggregate layout: payload, stream_id, frame_type, flags.
    return Http2Frame{std::move(payload), stream_id, type, flags};
}

void expect_frames(const std::vector<Http2Frame>& got, const std::vector<Http2Frame>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(got[i].frame_type, want[i].frame_type);
        EXPECT_EQ(got[i].flags, want[i].flags);
        EXPECT_EQ(got[i].stream_id, want[i].stream_id);
        EXPECT_EQ(got[i].payload, want[i].payload);
    }
}

// `cuts` are ascending absolute offsets. The end of `bytes` is appended so the tail after the last
// cut is fed too, and a cut at 0 feeds an empty piece first.
std::vector<Http2Frame> feed_pieces(FrameSplitter& splitter, std::string_view bytes, std::vector<size_t> cuts) {
    std::vector<Http2Frame> out;
    size_t at = 0;
    cuts.push_back(bytes.size());
    for (size_t cut : cuts) {
        for (auto& f : splitter.feed(bytes.substr(at, cut - at))) out.push_back(std::move(f));
        at = cut;
    }
    return out;
}

// A client connection: preface, SETTINGS, HEADERS, two DATA (one padded,
// with a reserved bit set on its stream id), PING.
const std::string kClientBytes = std::string(kHttp2Preface) + frame_bytes(0x4, 0, 0, std::string(6, '\x01')) +
                                 frame_bytes(kFrameHeaders, kFlagEndHeaders, 1, "\x82\x84") +
                                 frame_bytes(kFrameData, 0, 1, "hello ") +
                                 frame_bytes(kFrameData, kFlagPadded | kFlagEndStream, 0x80000001u,
                                             std::string("\x02world", 6) + std::string(2, '\0')) +
                                 frame_bytes(0x6, 0, 0, std::string(8, 'p'));
// The preface yields no frame. The padded DATA loses its pad-length byte and two pad bytes, and
// its wire stream id 0x80000001 comes out as 1.
const std::vector<Http2Frame> kClientFrames = {
    frame(0x4, 0, 0, std::string(6, '\x01')),
    frame(kFrameHeaders, kFlagEndHeaders, 1, "\x82\x84"),
    frame(kFrameData, 0, 1, "hello "),
    frame(kFrameData, kFlagPadded | kFlagEndStream, 1, "world"),
    frame(0x6, 0, 0, std::string(8, 'p')),
};

TEST(FrameSplitter, SameFramesWhateverTheReadBoundaries) {
    {
        SCOPED_TRACE("one read");
        FrameSplitter splitter(Preface::Expected);
        expect_frames(splitter.feed(kClientBytes), kClientFrames);
        // Nothing is held back once the last frame is complete.
        EXPECT_EQ(splitter.buffered(), 0u);
    }
    {
        SCOPED_TRACE("preface split after 12 bytes");
        FrameSplitter splitter(Preface::Expected);
        // The 12 bytes are a prefix of the 24-byte preface, which must neither yield frames nor
        // break the splitter.
        EXPECT_TRUE(splitter.feed(kClientBytes.substr(0, 12)).empty());
        EXPECT_FALSE(splitter.broken());
        expect_frames(splitter.feed(kClientBytes.substr(12)), kClientFrames);
    }
    // This covers every split point, including 0 and the full length, where one of the two pieces
    // is empty.
    for (size_t cut = 0; cut <= kClientBytes.size(); ++cut) {
        SCOPED_TRACE("two reads split at " + std::to_string(cut));
        FrameSplitter splitter(Preface::Expected);
        expect_frames(feed_pieces(splitter, kClientBytes, {cut}), kClientFrames);
    }
    {
        SCOPED_TRACE("byte by byte");
        FrameSplitter splitter(Preface::Expected);
        std::vector<size_t> cuts;
        // Cuts at 1 through size − 1, plus the appended end, feed one byte per call.
        for (size_t i = 1; i < kClientBytes.size(); ++i) cuts.push_back(i);
        expect_frames(feed_pieces(splitter, kClientBytes, cuts), kClientFrames);
    }
}

TEST(FrameSplitter, FrameWaitsForItsLastByte) {
    FrameSplitter splitter(Preface::None);
    std::string data = frame_bytes(kFrameData, 0, 3, std::string(100, 'd'));
    EXPECT_TRUE(splitter.feed(data.substr(0, 5)).empty());  // inside the frame header
    EXPECT_TRUE(splitter.feed(data.substr(5, 50)).empty());
    // 5 + 50 + (size − 56) bytes leaves out only the last byte, so no frame may come out yet.
    EXPECT_TRUE(splitter.feed(data.substr(55, data.size() - 56)).empty());
    EXPECT_EQ(splitter.buffered(), data.size() - 1);
    // The last byte plus the first four bytes of another frame yields one frame, and those four
    // bytes stay buffered.
    expect_frames(splitter.feed(data.substr(data.size() - 1) + data.substr(0, 4)),
                  {frame(kFrameData, 0, 3, std::string(100, 'd'))});
    EXPECT_EQ(splitter.buffered(), 4u);  // the start of the next frame
}

TEST(FrameSplitter, NotHttp2BreaksForGood) {
    struct Case {
        const char* name;
        std::string first_read;
    };
    // Input that cannot begin the preface breaks the splitter, whether it differs from the first
    // bytes or only at the last one.
    const Case cases[] = {
        {"HTTP/1.1 request line", "GET /v1/messages HTTP/1.1\r\nHost: api.example\r\n\r\n"},
        {"short text that is no preface prefix", "GET "},
        {"preface with a wrong byte at the end", "PRI * HTTP/2.0\r\n\r\nSM\r\n\rX"},
        {"HTTP/1.1 preface look-alike", "PRI * HTTP/1.1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSplitter splitter(Preface::Expected);
        EXPECT_TRUE(splitter.feed(c.first_read).empty());
        EXPECT_TRUE(splitter.broken());
        // Once broken, even a valid stream yields nothing and nothing is buffered.
        EXPECT_TRUE(splitter.feed(kClientBytes).empty());
        EXPECT_TRUE(splitter.broken());
        EXPECT_EQ(splitter.buffered(), 0u);
    }
}

TEST(FrameSplitter, ResponseDirectionHasNoPreface) {
    FrameSplitter splitter(Preface::None);
    // An empty SETTINGS payload gives a zero length field. With Preface::None both frames come out
    // at once.
    std::string bytes = frame_bytes(0x4, 0, 0, "") + frame_bytes(kFrameHeaders, kFlagEndHeaders, 1, "\x88");
    expect_frames(splitter.feed(bytes), {frame(0x4, 0, 0, ""), frame(kFrameHeaders, kFlagEndHeaders, 1, "\x88")});
    // The preface itself would be garbage here, never a reason to break.
    EXPECT_FALSE(splitter.broken());
}

TEST(FrameSplitter, PayloadsAndStreamIds) {
    struct Case {
        const char* name;
        uint8_t type;
        uint8_t flags;
        uint32_t wire_stream_id;
        std::string wire_payload;
        std::string payload;
        uint32_t stream_id;
    };
    // For padded DATA the first byte is the pad length, and the payload keeps what lies between it
    // and the padding. When the padding leaves nothing (pad 10 or 9 in 10 bytes, pad 0xff in 4) or
    // the payload is empty, the result is an empty payload rather than an error. HEADERS keep
    // their padding, and 0xffffffff loses only its top bit.
    const Case cases[] = {
        {"padded DATA, length 10, pad 3", kFrameData, kFlagPadded, 1, std::string("\x03" "abcdef" "\0\0\0", 10),
         "abcdef", 1},
        {"padded DATA, pad equal to length", kFrameData, kFlagPadded, 1, std::string("\x0a" "abcdefghi", 10), "", 1},
        {"padded DATA, pad fills the rest", kFrameData, kFlagPadded, 1, std::string("\x09" "abcdefghi", 10), "", 1},
        {"padded DATA, pad past the length", kFrameData, kFlagPadded, 1, std::string("\xff" "abc", 4), "", 1},
        {"padded DATA, empty", kFrameData, kFlagPadded, 1, "", "", 1},
        {"DATA without PADDED keeps every byte", kFrameData, kFlagEndStream, 1, "\x03" "abc", "\x03" "abc", 1},
        {"HEADERS padding is left to the assembler", kFrameHeaders, kFlagPadded | kFlagEndHeaders, 1,
         std::string("\x01\x82\0", 3), std::string("\x01\x82\0", 3), 1},
        {"reserved bit cleared", kFrameData, 0, 0x80000007u, "x", "x", 7},
        {"all stream id bits", kFrameData, 0, 0xffffffffu, "x", "x", 0x7fffffffu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSplitter splitter(Preface::None);
        auto frames = splitter.feed(frame_bytes(c.type, c.flags, c.wire_stream_id, c.wire_payload));
        expect_frames(frames, {frame(c.type, c.flags, c.stream_id, c.payload)});
    }
}

TEST(FrameSplitter, LargeFrameIsBufferedWhole) {
    FrameSplitter splitter(Preface::None);
    // A 1 MiB frame fed in 64 KiB slices spans many feed calls and comes out once, whole, after
    // the last slice.
    std::string big(1 << 20, 'b');
    std::string bytes = frame_bytes(kFrameData, 0, 5, big);
    std::vector<Http2Frame> out;
    constexpr size_t kSlice = 64 * 1024;
    for (size_t at = 0; at < bytes.size(); at += kSlice) {
        for (auto& f : splitter.feed(std::string_view(bytes).substr(at, kSlice))) out.push_back(std::move(f));
    }
    expect_frames(out, {frame(kFrameData, 0, 5, big)});
}

// ---- header-block assembly ----

struct Expect {
    BlockOutcome outcome;
    // The fragment and stream id are checked only when both the result and the expectation are
    // Complete.
    std::string fragment = {};  // for Complete
    uint32_t stream_id = 0;     // for Complete
};

void run_sequence(const std::vector<Http2Frame>& frames, const std::vector<Expect>& expected) {
    ASSERT_EQ(frames.size(), expected.size());
    HeaderBlockAssembler assembler;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        BlockPush got = assembler.push(frames[i]);
        // Outcomes are compared by name so a failure prints something readable.
        EXPECT_EQ(block_outcome_name(got.outcome), block_outcome_name(expected[i].outcome));
        if (got.outcome == BlockOutcome::Complete && expected[i].outcome == BlockOutcome::Complete) {
            EXPECT_EQ(got.block.fragment, expected[i].fragment);
            EXPECT_EQ(got.block.stream_id, expected[i].stream_id);
        }
    }
}

constexpr uint8_t kEH = kFlagEndHeaders;
constexpr BlockOutcome kNone = BlockOutcome::None;
constexpr BlockOutcome kComplete = BlockOutcome::Complete;
constexpr BlockOutcome kMalformed = BlockOutcome::Malformed;
constexpr BlockOutcome kTooLarge = BlockOutcome::TooLarge;

TEST(HeaderBlockAssembler, Sequences) {
    struct Case {
        const char* name;
        std::vector<Http2Frame> frames;
        std::vector<Expect> expected;
    };
    // Five bytes, the size of the PRIORITY fields that come before the fragment when the PRIORITY
    // flag is set.
    const std::string prio = std::string("\x80\0\0\x03\x10", 5);
    // A CONTINUATION for another stream, or a new HEADERS while a block is pending, is Malformed
    // and drops the pending block, so a later matching CONTINUATION is Malformed too. Frames of
    // other types leave the pending block alone. With PADDED and PRIORITY the payload is pad
    // length, priority fields, fragment, then padding. In the "do not fit" case, 1 + 5 + 2 bytes
    // cannot hold a pad of 3. PUSH_PROMISE sheds its four-byte promised id, and fewer than four
    // bytes is Malformed.
    const Case cases[] = {
        {"HEADERS with END_HEADERS", {frame(kFrameHeaders, kEH, 1, "abc")}, {{kComplete, "abc", 1}}},
        {"HEADERS then CONTINUATION of the same stream",
         {frame(kFrameHeaders, 0, 3, "ab"), frame(kFrameContinuation, kEH, 3, "cd")},
         {{kNone}, {kComplete, "abcd", 3}}},
        {"two CONTINUATIONs, DATA of another stream between them is ignored",
         {frame(kFrameHeaders, 0, 3, "ab"), frame(kFrameContinuation, 0, 3, "cd"), frame(kFrameData, 0, 1, "zz"),
          frame(kFrameContinuation, kEH, 3, "ef")},
         {{kNone}, {kNone}, {kNone}, {kComplete, "abcdef", 3}}},
        {"CONTINUATION for another stream discards the pending block",
         {frame(kFrameHeaders, 0, 3, "ab"), frame(kFrameContinuation, kEH, 5, "cd"),
          frame(kFrameContinuation, kEH, 3, "ef")},
         {{kNone}, {kMalformed}, {kMalformed}}},
        {"CONTINUATION without a pending block", {frame(kFrameContinuation, kEH, 1, "ab")}, {{kMalformed}}},
        {"HEADERS while a block is pending",
         {frame(kFrameHeaders, 0, 1, "ab"), frame(kFrameHeaders, kEH, 3, "cd"), frame(kFrameHeaders, kEH, 5, "ef")},
         {{kNone}, {kMalformed}, {kComplete, "ef", 5}}},
        {"PADDED and PRIORITY stripped",
         {frame(kFrameHeaders, kEH | kFlagPadded | kFlagPriority, 1, "\x02" + prio + "frag" + std::string(2, '\0'))},
         {{kComplete, "frag", 1}}},
        {"PADDED only", {frame(kFrameHeaders, kEH | kFlagPadded, 1, std::string("\x01" "frag\0", 6))},
         {{kComplete, "frag", 1}}},
        {"PRIORITY only", {frame(kFrameHeaders, kEH | kFlagPriority, 1, prio + "frag")}, {{kComplete, "frag", 1}}},
        {"PADDED with empty payload", {frame(kFrameHeaders, kEH | kFlagPadded, 1, "")}, {{kMalformed}}},
        {"pad length past the payload", {frame(kFrameHeaders, kEH | kFlagPadded, 1, "\x05" "abc")}, {{kMalformed}}},
        {"PRIORITY fields cut short", {frame(kFrameHeaders, kEH | kFlagPriority, 1, "\x80\0\0\x03")}, {{kMalformed}}},
        {"PRIORITY and padding do not fit together",
         {frame(kFrameHeaders, kEH | kFlagPadded | kFlagPriority, 1, "\x03" + prio + "ab")},
         {{kMalformed}}},
        {"empty block", {frame(kFrameHeaders, kEH | kFlagEndStream, 1, "")}, {{kComplete, "", 1}}},
        {"PUSH_PROMISE: promised stream id removed",
         {frame(kFramePushPromise, 0, 1, std::string("\0\0\0\x02" "ab", 6)), frame(kFrameContinuation, kEH, 1, "cd")},
         {{kNone}, {kComplete, "abcd", 1}}},
        {"PUSH_PROMISE padded", {frame(kFramePushPromise, kEH | kFlagPadded, 1, std::string("\x01\0\0\0\x02" "ab\0", 8))},
         {{kComplete, "ab", 1}}},
        {"PUSH_PROMISE too short", {frame(kFramePushPromise, kEH, 1, "\0\0")}, {{kMalformed}}},
        {"other frames are not header blocks",
         {frame(kFrameData, kFlagEndStream, 1, "x"), frame(0x4, 0, 0, ""), frame(kFrameRstStream, 0, 1, "\0\0\0\x08")},
         {{kNone}, {kNone}, {kNone}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_sequence(c.frames, c.expected);
    }
}

TEST(HeaderBlockAssembler, KeepsTheFlagsAndPromiseOfTheFirstFrame) {
    HeaderBlockAssembler assembler;
    // END_STREAM from the HEADERS frame survives into the block even though the closing
    // CONTINUATION lacks it, and the block takes the first frame's type.
    EXPECT_EQ(assembler.push(frame(kFrameHeaders, kFlagEndStream, 7, "ab")).outcome, kNone);
    EXPECT_TRUE(assembler.pending());
    BlockPush done = assembler.push(frame(kFrameContinuation, kEH, 7, "cd"));
    ASSERT_EQ(done.outcome, kComplete);
    EXPECT_EQ(done.block.frame_type, kFrameHeaders);
    EXPECT_TRUE(done.block.flags & kFlagEndStream);
    EXPECT_FALSE(assembler.pending());

    // The promised id is read from four bytes with the reserved bit cleared, so 0x80000004 becomes
    // 4.
    done = assembler.push(frame(kFramePushPromise, kEH, 1, std::string("\x80\0\0\x04" "x", 5)));
    ASSERT_EQ(done.outcome, kComplete);
    EXPECT_EQ(done.block.frame_type, kFramePushPromise);
    EXPECT_EQ(done.block.promised_stream_id, 4u);
}

TEST(HeaderBlockAssembler, BlockSizeIsBounded) {
    const std::string half(kMaxHeaderBlockSize / 2, 'h');
    struct Case {
        const char* name;
        std::vector<Http2Frame> frames;
        std::vector<Expect> expected;
    };
    // Two halves make the bound, and a block of exactly that size is still accepted. One more byte
    // gives TooLarge as soon as it arrives, before END_HEADERS, so endless CONTINUATIONs cannot
    // grow the block. TooLarge also drops the pending block, which makes the next CONTINUATION
    // Malformed. Only fragment bytes count: a padded frame carrying both halves passes.
    const Case cases[] = {
        {"exactly the bound over two frames",
         {frame(kFrameHeaders, 0, 1, half), frame(kFrameContinuation, kEH, 1, half)},
         {{kNone}, {kComplete, half + half, 1}}},
        {"one byte past the bound in a CONTINUATION; the pending block is gone",
         {frame(kFrameHeaders, 0, 1, half), frame(kFrameContinuation, 0, 1, half),
          frame(kFrameContinuation, kEH, 1, "x"), frame(kFrameContinuation, kEH, 1, "y")},
         {{kNone}, {kNone}, {kTooLarge}, {kMalformed}}},
        {"endless CONTINUATIONs stop at the bound",
         {frame(kFrameHeaders, 0, 1, half), frame(kFrameContinuation, 0, 1, half + "!")},
         {{kNone}, {kTooLarge}}},
        {"one HEADERS frame past the bound",
         {frame(kFrameHeaders, kEH, 1, std::string(kMaxHeaderBlockSize + 1, 'h'))},
         {{kTooLarge}}},
        {"padding does not count",
         {frame(kFrameHeaders, kEH | kFlagPadded, 1, "\x10" + half + half + std::string(16, '\0'))},
         {{kComplete, half + half, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_sequence(c.frames, c.expected);
    }
}

}  // namespace
}  // namespace quib
