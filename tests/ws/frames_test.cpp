/*
 * Checks the websocket frame reader against wire bytes built by test helpers. Each input is fed
 * whole, byte by byte and, when short, split at every offset, and every feeding must give the same
 * messages, error, final state and byte count. The cases cover the three length forms, masking by
 * direction, fragments with control frames between them, close, and the protocol errors. Further
 * tests cover permessage-deflate with and without kept context, the bounds on message size, and
 * parsing of the extensions header. ReadOutcome is the one value compared across feedings, so
 * anything read from the reader must be copied into it to be checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ws_wire.h"
#include "ws/frames.h"

namespace quib::ws {
namespace {

using test::kWsBinary;
using test::kWsClose;
using test::kWsContinuation;
using test::kWsPing;
using test::kWsPong;
using test::kWsText;
using test::ws_frame;
using test::ws_message;
using test::WsDeflater;

// Inputs up to this size are also fed split at every offset.
constexpr size_t kEverySplitLimit = 2048;

// The result of one reading. The defaulted == compares every field, so different splits must agree
// on the error text, on how often an error came back, on the final state and on the byte count,
// not only on the messages.
struct ReadOutcome {
    std::vector<std::string> messages;  // "T:" or "B:" + payload
    std::optional<std::string> error;
    // Counts the feeds that returned an error; the tests expect one even when more pieces follow
    // the bad frame.
    int errors_returned = 0;
    WsReadState state = WsReadState::FrameHeader;
    uint64_t bytes_fed = 0;

    bool operator==(const ReadOutcome&) const = default;
};

// cuts are ascending end offsets for every piece but the last. For ten bytes, cuts {3, 7} feed
// [0,3), [3,7) and [7,10) to one reader; with no cuts the whole input goes in one call.
ReadOutcome read_pieces(WsDirection direction, const WsExtensions& extensions, std::string_view bytes,
                        const std::vector<size_t>& cuts) {
    WsFrameReader reader = make_ws_frame_reader(direction, extensions);
    ReadOutcome outcome;
    // Messages pile up across feeds and are rendered only after the last feed, so a message
    // finished in any piece is kept, in order.
    std::vector<WsMessage> messages;
    size_t begin = 0;
    auto feed = [&](size_t end) {
        auto piece = std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + begin, end - begin);
        if (auto error = ws_read(reader, piece, messages)) {
            outcome.error = error;
            ++outcome.errors_returned;
        }
        begin = end;
    };
    for (size_t cut : cuts) feed(cut);
    feed(bytes.size());
    for (auto& message : messages) outcome.messages.push_back((message.text ? "T:" : "B:") + message.payload);
    outcome.state = reader.state;
    outcome.bytes_fed = reader.bytes_fed;
    return outcome;
}

// Reads `bytes` whole, byte by byte and (when short) split at every offset;
// every way gives the same outcome, which is returned.
ReadOutcome read_every_way(WsDirection direction, const WsExtensions& extensions, std::string_view bytes) {
    // The whole reading is the reference; bytes_fed must equal the input size even when the reader
    // stopped or closed early.
    ReadOutcome whole = read_pieces(direction, extensions, bytes, {});
    EXPECT_EQ(whole.bytes_fed, bytes.size());
    EXPECT_LE(whole.errors_returned, 1);
    std::vector<size_t> every;
    // Cuts 1 to n−1 give n one-byte pieces; an input of fewer than two bytes gets no cut.
    for (size_t i = 1; i < bytes.size(); ++i) every.push_back(i);
    EXPECT_EQ(read_pieces(direction, extensions, bytes, every), whole) << "byte by byte";
    // Each single split rereads the whole input, so this loop is quadratic and runs only for
    // inputs up to 2 KiB; the 70 KiB cases get only the whole and byte-by-byte readings.
    if (bytes.size() <= kEverySplitLimit) {
        for (size_t cut = 1; cut < bytes.size(); ++cut) {
            EXPECT_EQ(read_pieces(direction, extensions, bytes, {cut}), whole) << "split at " << cut;
        }
    }
    return whole;
}

// Numbered tokens cut to exactly size bytes: for 10 the loop stops after "token 0, token 1, " and
// resize keeps "token 0, t".
std::string text_of(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += "token " + std::to_string(i) + ", ";
    text.resize(size);
    return text;
}

// Short direction names for the case tables.
constexpr auto C = WsDirection::ClientToServer;
constexpr auto S = WsDirection::ServerToClient;

// 300 bytes is more than the 125 a 7-bit length holds, so it needs the 16-bit form; 70 KiB is more
// than 65535, so it needs the 64-bit form.
TEST(WsFrames, MessagesAndProtocolErrorsAtEverySplit) {
    const std::string big = text_of(300);
    const std::string huge = text_of(70 * 1024);
    struct Case {
        std::string name;
        WsDirection direction;
        std::string bytes;
        std::vector<std::string> messages;
        // Matched as a substring of the reader's error text.
        std::optional<std::string> error = std::nullopt;  // a part of the error text
        // FrameHeader means the reader ended at a frame boundary.
        WsReadState state = WsReadState::FrameHeader;
    };
    // Error cases expect only the messages completed before the bad frame, and the Stopped state.
    // After a close frame the rest is ignored without an error. Input cut inside a frame leaves
    // the reader in Payload, with the whole messages kept.
    const Case cases[] = {
        {"server text, 7-bit length", S, ws_frame({.payload = "hello"}), {"T:hello"}},
        {"client text is unmasked", C, ws_frame({.masked = true, .payload = "hi there"}), {"T:hi there"}},
        {"16-bit length", S, ws_frame({.payload = big}), {"T:" + big}},
        {"64-bit length", C, ws_frame({.opcode = kWsBinary, .masked = true, .payload = huge}), {"B:" + huge}},
        {"empty message", S, ws_frame({.payload = ""}) + ws_frame({.payload = "x"}), {"T:", "T:x"}},
        {"fragments with ping and pong between",
         C,
         ws_frame({.fin = false, .masked = true, .payload = "{\"a\":"}) +
             ws_frame({.opcode = kWsPing, .masked = true, .payload = "p"}) +
             ws_frame({.opcode = kWsContinuation, .fin = false, .masked = true, .payload = ""}) +
             ws_frame({.opcode = kWsPong, .masked = true}) +
             ws_frame({.opcode = kWsContinuation, .masked = true, .payload = "1}"}),
         {"T:{\"a\":1}"}},
        {"close ends the reading", S,
         ws_frame({.payload = "one"}) + ws_frame({.opcode = kWsClose, .payload = "\x03\xe8"}) +
             ws_frame({.payload = "after"}),
         {"T:one"}, std::nullopt, WsReadState::Closed},
        {"server frame masked", S, ws_frame({.payload = "a"}) + ws_frame({.masked = true, .payload = "b"}), {"T:a"},
         "server websocket frame is masked", WsReadState::Stopped},
        {"client frame unmasked", C, ws_frame({.payload = "a"}), {}, "client websocket frame is not masked",
         WsReadState::Stopped},
        {"RSV1 without deflate", S, ws_frame({.rsv1 = true, .payload = "a"}), {}, "RSV1 without deflate",
         WsReadState::Stopped},
        {"RSV2", S, std::string("\xA1\x01" "a", 3), {}, "RSV2 or RSV3", WsReadState::Stopped},
        {"reserved opcode", S, ws_frame({.opcode = 0x3, .payload = "a"}), {}, "reserved opcode 3",
         WsReadState::Stopped},
        {"continuation without a message", S, ws_frame({.opcode = kWsContinuation, .payload = "a"}), {},
         "continuation frame without a message", WsReadState::Stopped},
        {"text inside a fragmented message", S,
         ws_frame({.fin = false, .payload = "a"}) + ws_frame({.payload = "b"}), {}, "inside a fragmented message",
         WsReadState::Stopped},
        {"fragmented ping", S, ws_frame({.opcode = kWsPing, .fin = false}), {}, "control frame is fragmented",
         WsReadState::Stopped},
        {"long ping", S, ws_frame({.opcode = kWsPing, .payload = std::string(126, 'p')}), {},
         "longer than 125", WsReadState::Stopped},
        {"64-bit length with its top bit", S, std::string("\x81\x7f\x80\0\0\0\0\0\0\0", 10), {}, "top bit",
         WsReadState::Stopped},
        {"cut inside a frame", S, ws_frame({.payload = "whole"}) + ws_frame({.payload = "cut off"}).substr(0, 5),
         {"T:whole"}, std::nullopt, WsReadState::Payload},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadOutcome outcome = read_every_way(c.direction, {}, c.bytes);
        EXPECT_EQ(outcome.messages, c.messages);
        EXPECT_EQ(outcome.state, c.state);
        if (c.error) {
            ASSERT_TRUE(outcome.error.has_value());
            EXPECT_NE(outcome.error->find(*c.error), std::string::npos) << *outcome.error;
            // The error comes back once, even byte by byte with bytes after the bad frame: a
            // stopped reader does not report again.
            EXPECT_EQ(outcome.errors_returned, 1);
        } else {
            EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
        }
    }
}

// Each header is tried in both directions. The client direction is masked and uses the client's
// keep flag and window bits; the server direction uses the server's.
TEST(WsFrames, DeflatedMessagesWithAndWithoutKeptContext) {
    // Repeated messages: with kept context the second one is mostly a back
    // reference into the first, so a reader that loses its window fails.
    const std::string first = "{\"type\":\"response.output_text.delta\",\"delta\":\"" + text_of(200) + "\"}";
    const std::string huge = text_of(70 * 1024);
    struct Case {
        std::string name;
        std::string header;
        bool client_keeps, server_keeps;
    };
    const Case cases[] = {
        {"context kept both ways", "permessage-deflate", true, true},
        {"no context either way", "permessage-deflate; server_no_context_takeover; client_no_context_takeover", false,
         false},
        {"server keeps, client does not", "permessage-deflate; client_no_context_takeover; server_max_window_bits=10",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsExtensions extensions = parse_ws_extensions(c.header);
        ASSERT_TRUE(extensions.deflate);
        for (WsDirection direction : {C, S}) {
            bool masked = direction == C;
            bool keeps = masked ? c.client_keeps : c.server_keeps;
            // The deflater compresses with the window the header allows that sender, so in the
            // third case the server side uses 10 bits and the client side the default 15.
            int bits = masked ? extensions.client_max_window_bits : extensions.server_max_window_bits;
            WsDeflater deflater(keeps, bits);
            // One statement per message: the deflater must see them in stream order.
            std::string bytes = ws_message(first, masked, kWsText, &deflater);
            // Sent as three fragments, with pings between them, that must inflate as one message.
            bytes += ws_message(first, masked, kWsText, &deflater, 3, true);
            bytes += ws_message("plain", masked, kWsText);  // RSV1 clear: not compressed
            bytes += ws_message(first, masked, kWsBinary, &deflater);
            // Every reading builds a fresh reader, yet every split must give the same four
            // messages.
            ReadOutcome outcome = read_every_way(direction, extensions, bytes);
            EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
            EXPECT_EQ(outcome.messages,
                      (std::vector<std::string>{"T:" + first, "T:" + first, "T:plain", "B:" + first}));

            // A 70 KiB message inflates whole.
            std::string big = ws_message(huge, masked, kWsText, &deflater, 4, true);
            // A fresh reader reads the four messages again and then the large one, cut 7 bytes
            // into it. With kept context the large message can refer back into the earlier ones,
            // so they are read first.
            outcome = read_pieces(direction, extensions, bytes + big, {bytes.size() + 7});
            EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
            // The four earlier messages plus the large one.
            ASSERT_EQ(outcome.messages.size(), 5u);
            EXPECT_EQ(outcome.messages.back(), "T:" + huge);
        }
    }
}

TEST(WsFrames, MessageBoundsSkipTheMessageOrStopTheReading) {
    // One byte over the message bound.
    const std::string too_long(kMaxWsMessageBytes + 1, 'x');
    // Skipped whole, its bytes counted, the next message read.
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        WsExtensions extensions = parse_ws_extensions(compressed ? "permessage-deflate" : "");
        // Keeps context, matching the plain permessage-deflate header parsed here.
        WsDeflater deflater(true);
        std::string bytes = ws_message(too_long, false, kWsText, compressed ? &deflater : nullptr, 5, true) +
                            ws_message("next", false, kWsText, compressed ? &deflater : nullptr);
        // Whatever the cuts, the skipped message must neither hide the message after it nor leave
        // bytes uncounted.
        ReadOutcome outcome = read_pieces(S, extensions, bytes, {bytes.size() / 3, bytes.size() / 2});
        EXPECT_EQ(outcome.messages, std::vector<std::string>{"T:next"});
        EXPECT_FALSE(outcome.error.has_value());
        EXPECT_EQ(outcome.bytes_fed, bytes.size());
    }
    // A message inflating beyond its bound stops the direction; later bytes are only counted.
    WsDeflater deflater(true);
    // Zeros deflate to a small frame that inflates one byte past kMaxWsInflatedBytes.
    std::string bomb = ws_message(std::string(kMaxWsInflatedBytes + 1, '\0'), false, kWsText, &deflater);
    std::string bytes = bomb + ws_frame({.payload = "after"});
    // Cut in the middle of the compressed frame and followed by a plain frame, which must go
    // unread.
    ReadOutcome outcome = read_pieces(S, parse_ws_extensions("permessage-deflate"), bytes, {bomb.size() / 2});
    EXPECT_TRUE(outcome.messages.empty());
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_NE(outcome.error->find("inflates beyond"), std::string::npos);
    EXPECT_EQ(outcome.state, WsReadState::Stopped);
    // Bytes after the stop are still counted.
    EXPECT_EQ(outcome.bytes_fed, bytes.size());
    // Garbage in a compressed message is a protocol error.
    outcome = read_pieces(S, parse_ws_extensions("permessage-deflate"),
                          ws_frame({.rsv1 = true, .payload = "\xff\xff\xff\xff"}), {});
    // value_or turns an absent error into a failed find instead of an exception.
    EXPECT_NE(outcome.error.value_or("").find("does not inflate"), std::string::npos);
}

// Names and parameters match regardless of case and with spaces around ';'. A quoted window-bits
// value is read, and client_max_window_bits with no value keeps 15. Bits of 16 or 7, an unknown
// parameter, an unknown extension or a repeated offer mark the header unsupported. deflate still
// stays set for a flawed or repeated permessage-deflate offer.
TEST(WsFrames, ExtensionsHeader) {
    struct Case {
        std::string_view header;
        bool deflate;
        bool server_no_takeover, client_no_takeover;
        int server_bits, client_bits;
        bool unsupported;
    };
    const Case cases[] = {
        {"", false, false, false, 15, 15, false},
        {"permessage-deflate", true, false, false, 15, 15, false},
        {"Permessage-Deflate ; Server_No_Context_Takeover", true, true, false, 15, 15, false},
        {"permessage-deflate; client_no_context_takeover; server_max_window_bits=\"12\"; client_max_window_bits=9",
         true, false, true, 12, 9, false},
        {"permessage-deflate; client_max_window_bits", true, false, false, 15, 15, false},
        {"permessage-deflate; server_max_window_bits=16", true, false, false, 15, 15, true},
        {"permessage-deflate; server_max_window_bits=7", true, false, false, 15, 15, true},
        {"permessage-deflate; mystery=1", true, false, false, 15, 15, true},
        {"x-webkit-deflate-frame", false, false, false, 15, 15, true},
        {"permessage-deflate, permessage-deflate", true, false, false, 15, 15, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        WsExtensions got = parse_ws_extensions(c.header);
        EXPECT_EQ(got.deflate, c.deflate);
        EXPECT_EQ(got.server_no_context_takeover, c.server_no_takeover);
        EXPECT_EQ(got.client_no_context_takeover, c.client_no_takeover);
        EXPECT_EQ(got.unsupported.has_value(), c.unsupported);
        // Window bits are not checked for unsupported headers.
        if (!c.unsupported) {
            EXPECT_EQ(got.server_max_window_bits, c.server_bits);
            EXPECT_EQ(got.client_max_window_bits, c.client_bits);
        }
    }
    // Frames under an unknown extension are not read at all; the reason comes once.
    ReadOutcome outcome = read_pieces(S, parse_ws_extensions("x-custom"), ws_frame({.payload = "a"}), {1});
    EXPECT_TRUE(outcome.messages.empty());
    EXPECT_EQ(outcome.errors_returned, 1);
    EXPECT_EQ(outcome.state, WsReadState::Stopped);
}

}  // namespace
}  // namespace quib::ws
