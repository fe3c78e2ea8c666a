// Cowork session streams: which requests open a reader, the watch stream's
// session objects, the per-turn arithmetic of session event streams, and
// the decoding of payloads (codings, splits, CR LF, bounds).
#include <gtest/gtest.h>

#include "claude/watch_stream.h"
#include "support/compression.h"

namespace quib {
namespace {

constexpr uint64_t kStartMs = 1767225600000;  // 2026-01-01
constexpr const char* kModel = "claude-sonnet-4-x";

// One server-sent event block: an event line, a data line and the blank line that ends the block.
std::string block(std::string_view event, std::string_view data) {
    return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

// Wraps one streamed event in a message block whose event_type is stream_event.
std::string stream_event(std::string_view event) {
    return block("message", R"({"event_type":"stream_event","payload":{"event":)" + std::string(event) + "}}");
}

// Starts a message with the given id and usage, always with kModel.
std::string message_start(std::string_view id, std::string_view usage) {
    return stream_event(R"({"type":"message_start","message":{"id":")" + std::string(id) + R"(","model":")" + kModel +
                        R"(","usage":)" + std::string(usage) + "}}");
}

std::string text_delta(std::string_view text) {
    return stream_event(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":")" + std::string(text) +
                        R"("}})");
}

// A message_delta that reports the message's output token count so far.
std::string output_update(uint64_t tokens) {
    return stream_event(R"({"type":"message_delta","usage":{"output_tokens":)" + std::to_string(tokens) + "}}");
}

// A result block. Its event_id is what the reader remembers, so a result is charged at most once.
std::string result(std::string_view event_id, std::string_view subtype, std::string_view usage) {
    return block("message", R"({"event_type":"result","event_id":")" + std::string(event_id) +
                                R"(","payload":{"subtype":")" + std::string(subtype) + R"(","usage":)" +
                                std::string(usage) + "}}");
}

std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Two messages: (input 10, output 0, 700 characters of text) and (input 5,
// output 20, 35 characters). The text of the first is 350 two-byte
// characters, so a character split between payloads must stay whole.
std::string worked_turn() {
    return message_start("m1", R"({"input_tokens":10,"output_tokens":0})") + text_delta(repeat("\xc3\xa9", 350)) +
           message_start("m2", R"({"input_tokens":5,"output_tokens":0})") + text_delta(std::string(35, 'x')) +
           output_update(20);
}

// A failed result that reports only 10 input and 0 output.
std::string failed_result(std::string_view event_id) {
    return result(event_id, "error_during_execution", R"({"input_tokens":10,"output_tokens":0})");
}

// The worked turn spent 10 + 5 = 15 input and 200 + 20 = 220 output. The failed result reported 10
// and 0, so 5 input and 220 output are charged, with no cache tokens.
const Delta kWorkedDelta{"sess1", kModel, 5, 220, 0, 0};

// A watched session object whose usage carries only input_tokens.
std::string watched_session(std::string_view id, uint64_t input) {
    return R"({"id":")" + std::string(id) + R"(","created_at":"2030-01-01T00:00:00Z","external_metadata":{"usage":)" +
           R"({"input_tokens":)" + std::to_string(input) + "}}}";
}

// sessions_ and seen_ are shared by every stream a test opens, so a result id seen on one stream
// is remembered on the next.
class WatchReader : public testing::Test {
protected:
    // If no stream opens, the expectation fails and an empty WatchStream is returned so the test
    // can go on.
    WatchStream open(std::string_view path) {
        std::optional<WatchStream> stream = open_watch_stream("GET", path);
        EXPECT_TRUE(stream.has_value()) << path;
        return stream ? std::move(*stream) : WatchStream{};
    }

    // Feeds `bytes` in payloads of `piece` bytes; every delta that comes back.
    std::vector<Delta> feed(WatchStream& stream, std::string_view bytes, size_t piece = SIZE_MAX) {
        std::vector<Delta> all;
        for (size_t at = 0; at < bytes.size(); at += piece) {
            for (Delta& delta : read_watch_payload(stream, sessions_, *seen_, bytes.substr(at, piece), sink())) {
                all.push_back(std::move(delta));
            }
        }
        return all;
    }

    // Appends each decoded byte run to decoded_, so tests can compare what the reader decoded with
    // the plain body.
    DecodedSink sink() {
        return [this](std::string_view bytes) { decoded_.append(bytes); };
    }

    CoworkSessions sessions_{kStartMs};
    // Held by pointer so a test can swap in an empty set between cases.
    std::unique_ptr<SeenResults> seen_ = std::make_unique<SeenResults>();
    std::string decoded_;
};

TEST(OpenWatchStream, MethodAndPath) {
    struct Case {
        std::optional<std::string_view> method;
        std::optional<std::string_view> path;
        bool opens;
        std::optional<std::string> session;
    };
    // Only an exact "GET" opens a reader, and a query string after the path is ignored. The events
    // stream needs exactly one non-empty session segment, which becomes the stream's session; the
    // watch path has no session.
    const Case cases[] = {
        {"GET", "/v1/code/sessions/watch", true, std::nullopt},
        {"GET", "/v1/code/sessions/watch?since=5", true, std::nullopt},
        {"GET", "/v1/code/sessions/abc/events/stream", true, "abc"},
        {"GET", "/v1/code/sessions/abc/events/stream?from=1", true, "abc"},
        {"POST", "/v1/code/sessions/watch", false, std::nullopt},
        {"get", "/v1/code/sessions/watch", false, std::nullopt},
        {std::nullopt, "/v1/code/sessions/watch", false, std::nullopt},
        {"GET", std::nullopt, false, std::nullopt},
        {"GET", "/v1/code/sessions//events/stream", false, std::nullopt},
        {"GET", "/v1/code/sessions/a/b/events/stream", false, std::nullopt},
        {"GET", "/v1/code/sessions/abc/events", false, std::nullopt},
        {"GET", "/v1/code/sessions/events/stream", false, std::nullopt},
        {"GET", "/v1/code/sessions", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method.value_or("-")) + " " + std::string(c.path.value_or("-")));
        std::optional<WatchStream> stream = open_watch_stream(c.method, c.path);
        ASSERT_EQ(stream.has_value(), c.opens);
        if (stream) {
            EXPECT_EQ(stream->session, c.session);
        }
    }
}

TEST_F(WatchReader, FailedTurnsAreChargedBeyondTheirResult) {
    struct Case {
        const char* name;
        std::string events;
        std::vector<Delta> deltas;
    };
    // A full assistant snapshot with cache figures. A failed result that reports 10 input leaves 0
    // input, 3 output, 100 cache read and 7 cache write to charge.
    const std::string assistant =
        block("message", R"({"event_type":"assistant","payload":{"message":{"id":"m9","model":")" +
                             std::string(kModel) +
                             R"(","usage":{"input_tokens":10,"output_tokens":3,"cache_read_input_tokens":100,)"
                             R"("cache_creation_input_tokens":7}}}})");
    // A success charges nothing and ends the turn, so r4's failure finds no spend to charge. A
    // result without event_id is skipped and the turn keeps its spend for r6. A report of 15 and
    // 220 covers the whole spend.
    const Case cases[] = {
        // 700 characters estimate 200 tokens; the second message's reported
        // 20 beats its estimate of 10.
        {"worked example", worked_turn() + failed_result("r1"), {kWorkedDelta}},
        {"success charges nothing", worked_turn() + result("r2", "success", "{}"), {}},
        {"success still starts a new turn",
         worked_turn() + result("r3", "success", "{}") + failed_result("r4"), {}},
        {"assistant snapshots",
         assistant + failed_result("r5"), {Delta{"sess1", kModel, 0, 3, 100, 7}}},
        {"result without an event id is skipped, the turn goes on",
         worked_turn() + block("message", R"({"event_type":"result","payload":{"subtype":"error"}})") +
             failed_result("r6"),
         {kWorkedDelta}},
        {"report covering the spend charges nothing",
         worked_turn() + result("r7", "error", R"({"input_tokens":15,"output_tokens":220})"), {}},
    };
    // Each case opens a fresh stream but shares seen_; every case uses its own result ids, so none
    // is deduplicated by another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchStream stream = open("/v1/code/sessions/sess1/events/stream");
        EXPECT_EQ(feed(stream, c.events), c.deltas);
    }
}

TEST_F(WatchReader, AResultIsChargedOnce) {
    WatchStream first = open("/v1/code/sessions/sess1/events/stream");
    EXPECT_EQ(feed(first, worked_turn() + failed_result("same")), std::vector<Delta>{kWorkedDelta});
    // A reconnecting client replays the turn on a new stream.
    WatchStream replay = open("/v1/code/sessions/sess1/events/stream");
    // The replayed "same" result is already in the shared seen_ set, so nothing is charged twice.
    EXPECT_EQ(feed(replay, worked_turn() + failed_result("same")), std::vector<Delta>{});
}

TEST(SeenResults, ForgetsTheOldestIdsFirst) {
    SeenResults seen;
    // insert returns true only for an id not already held, up to kMaxSeenResults ids.
    for (size_t i = 0; i < kMaxSeenResults; ++i) ASSERT_TRUE(seen.insert("r" + std::to_string(i)));
    // One more id makes the set forget r0, its oldest.
    EXPECT_TRUE(seen.insert("newest"));
    // Only the oldest was forgotten.
    EXPECT_FALSE(seen.insert("r" + std::to_string(kMaxSeenResults - 1)));
    EXPECT_FALSE(seen.insert("r1"));
    EXPECT_TRUE(seen.insert("r0"));
}

TEST_F(WatchReader, WatchStreamComparesChangedAndAddedSessions) {
    WatchStream stream = open("/v1/code/sessions/watch");
    // Changed and added sessions each give their input with no model. The deleted block, the data
    // that is not JSON and the block with no data give nothing, yet every byte still reaches the
    // sink.
    std::string events = block("changed", watched_session("w1", 40)) + block("added", watched_session("w2", 5)) +
                         block("deleted", watched_session("w3", 9)) + block("changed", "not json") +
                         "event: changed\n\n";
    EXPECT_EQ(feed(stream, events),
              (std::vector<Delta>{{"w1", std::nullopt, 40, 0, 0, 0}, {"w2", std::nullopt, 5, 0, 0, 0}}));
    EXPECT_EQ(decoded_, events);
}

TEST_F(WatchReader, AnySplitAndCodingGivesTheSameSpend) {
    const std::string plain = worked_turn() + failed_result("split");
    struct Case {
        const char* name;
        std::string body;
        size_t piece;
    };
    // One-byte payloads split the two-byte characters and every line. The 7- and 5-byte payloads
    // split compressed data mid-frame. Two concatenated gzip members must decode as one body, and
    // each case must give the worked delta and the plain text.
    const Case cases[] = {
        {"identity, one payload", plain, SIZE_MAX},
        {"identity, one byte per payload", plain, 1},
        {"gzip, 7-byte payloads", test::gzip_compress(plain), 7},
        {"zstd, 5-byte payloads", test::zstd_compress(plain), 5},
        {"two gzip members", test::gzip_compress(plain.substr(0, 100)) + test::gzip_compress(plain.substr(100)), 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is a turn of its own stream: a fresh result set.
        seen_ = std::make_unique<SeenResults>();
        decoded_.clear();
        WatchStream stream = open("/v1/code/sessions/sess1/events/stream");
        EXPECT_EQ(feed(stream, c.body, c.piece), std::vector<Delta>{kWorkedDelta});
        EXPECT_EQ(decoded_, plain);
    }
}

TEST_F(WatchReader, CrLfLinesEndBlocksToo) {
    WatchStream stream = open("/v1/code/sessions/watch");
    // The first block uses CR LF throughout. The second ends its data line with a line feed and
    // then CR LF. In 9-byte pieces the CR and LF may arrive in different payloads.
    std::string events = "event: changed\r\ndata: " + watched_session("crlf", 12) + "\r\n\r\n" +
                         "event: changed\r\ndata: " + watched_session("mixed", 3) + "\n\r\n";
    EXPECT_EQ(feed(stream, events, 9),
              (std::vector<Delta>{{"crlf", std::nullopt, 12, 0, 0, 0}, {"mixed", std::nullopt, 3, 0, 0, 0}}));
}

TEST_F(WatchReader, OversizedBlockIsDroppedUpToItsEnd) {
    WatchStream stream = open("/v1/code/sessions/watch");
    // The pad alone is kMaxWatchPendingText bytes, so this block exceeds the bound. It is dropped
    // as a whole and reading resumes with the next block.
    std::string huge = R"({"id":"huge","pad":")" + std::string(kMaxWatchPendingText, 'p') +
                       R"(","created_at":"2030-01-01T00:00:00Z","external_metadata":{"usage":{"input_tokens":1}}})";
    std::string events = block("changed", huge) + block("changed", watched_session("after", 2));
    EXPECT_EQ(feed(stream, events, 65536), (std::vector<Delta>{{"after", std::nullopt, 2, 0, 0, 0}}));
}

TEST_F(WatchReader, ALargeBlockIsReadAndItsParserMemoryGivenBack) {
    WatchStream stream = open("/v1/code/sessions/watch");
    // Near the block bound, with padding that costs the parser the most.
    std::string tiny = "1";
    while (tiny.size() < 900 * 1024) tiny += ",1";
    // The array holds about 900 KiB of "1,1,…". The block stays under the bound, so it is parsed,
    // and afterwards the parser must keep no more than kWatchParserKeptCapacity.
    std::string padded = R"({"id":"big","pad":[)" + tiny + R"(],)" +
                         R"("created_at":"2030-01-01T00:00:00Z","external_metadata":{"usage":{"input_tokens":4}}})";
    std::string events = block("changed", padded) + block("changed", watched_session("after", 2));
    EXPECT_EQ(feed(stream, events, 65536),
              (std::vector<Delta>{{"big", std::nullopt, 4, 0, 0, 0}, {"after", std::nullopt, 2, 0, 0, 0}}));
    EXPECT_LE(stream.parser->capacity(), kWatchParserKeptCapacity);
}

TEST_F(WatchReader, DamagedCompressedStreamIsIgnoredFromThenOn) {
    WatchStream stream = open("/v1/code/sessions/watch");
    std::string body = test::gzip_compress(block("changed", watched_session("g1", 4)));
    // Byte 12 lies past the ten-byte gzip header, inside the compressed data, so decoding fails.
    body[12] ^= 0x55;
    EXPECT_EQ(feed(stream, body), std::vector<Delta>{});
    // After the failure the stream's coding is Ignored, and even a later plain block gives no
    // delta.
    EXPECT_EQ(feed(stream, block("changed", watched_session("g2", 4))), std::vector<Delta>{});
    EXPECT_EQ(stream.coding, WatchCoding::Ignored);
}

}  // namespace
}  // namespace quib
