// Cowork session usage: reading "created_at", the per-session comparison of
// cumulative counters, session resources and their bodies, and the exchange a
// spend becomes.
#include <gtest/gtest.h>

#include "exchange/cowork_emit.h"
#include "claude/cowork_sessions.h"
#include "claude/created_at.h"
#include "claude/session_resource.h"
#include "quib/json_read.h"

namespace quib {
namespace {

// 2026-01-01T00:00:00Z: the tracker's start time in these tests.
constexpr uint64_t kStartMs = 1767225600000;
// One millisecond before kStartMs and exactly at it. A session created at the very start time
// already counts as born while the proxy runs.
constexpr const char* kBefore = "2025-12-31T23:59:59.999Z";
constexpr const char* kAfter = "2026-01-01T00:00:00.000Z";

// created_at is left out when empty, and `extra` is added as more top-level members, such as a
// config with a model.
std::string session(std::string_view id, std::string_view created_at, std::string_view usage,
                    std::string_view extra = "") {
    std::string text = R"({"id":")" + std::string(id) + R"(",)";
    if (!created_at.empty()) text += R"("created_at":")" + std::string(created_at) + R"(",)";
    text += R"("external_metadata":{"usage":)" + std::string(usage) + "}";
    if (!extra.empty()) text += "," + std::string(extra);
    return text + "}";
}

// Text that fails to parse fails the test and returns no delta without touching `sessions`.
std::optional<Delta> delta_of(CoworkSessions& sessions, const std::string& json) {
    simdjson::dom::parser parser;
    auto element = parse_json(parser, json);
    EXPECT_TRUE(element.has_value()) << json;
    return element ? sessions.delta(*element) : std::nullopt;
}

TEST(CreatedAt, ReadsFixedPositionsAsUtc) {
    struct Case {
        const char* text;
        std::optional<int64_t> ms;
    };
    // Up to three fraction digits become milliseconds (".5" is 500, ".12345" is 123). A zone
    // suffix such as "+02:00" is ignored and the time is read as UTC. Times before the epoch come
    // out negative. A date with no time part, or a non-digit in any field, gives nothing.
    const Case cases[] = {
        {"2030-01-02T03:04:05.5Z", 1893553445500},
        {"2024-02-29 12:00:00.12345+02:00", 1709208000123},
        {"1970-01-01T00:00:00", 0},
        {"1969-12-31T23:59:59.999Z", -1},
        {"2030/01/02_03-04-05Z", 1893553445000},  // separators may be anything
        {"2030-01-02", std::nullopt},
        {"2030-01-02T03:04:0xZ", std::nullopt},
        {"20a0-01-02T03:04:05Z", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_created_at(c.text), c.ms);
    }
}

TEST(SessionDelta, ComparesCountersWithTheLastSeen) {
    struct Step {
        std::string json;
        std::optional<Delta> delta;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // s8 gets only a config model. s7 has both a config model and last_served_model, and the
    // served one wins.
    const std::string model = R"("config":{"model":"claude-opus-4-x"})";
    // A session created before start becomes a baseline without a delta, because its earlier spend
    // predates the proxy; one created at or after start counts from zero. In s3, output falling
    // from 80 to 70 suppresses the whole step, even though input rose to 9. At 85 the delta is 5 =
    // 85 − 80, measured from the stored 80. Counters that are negative, strings or fractions count
    // as zero.
    const Case cases[] = {
        {"session older than the proxy is a baseline",
         {{session("s1", kBefore, R"({"input_tokens":100})"), std::nullopt},
          {session("s1", kBefore, R"({"input_tokens":150})"), Delta{"s1", std::nullopt, 50, 0, 0, 0}}}},
        {"session born while the proxy runs counts from zero",
         {{session("s2", kAfter,
                   R"({"input_tokens":10,"output_tokens":20,"cache_read_tokens":3,"cache_write_tokens":4})"),
           Delta{"s2", std::nullopt, 10, 20, 3, 4}}}},
        {"counters going backwards are ignored until they pass the stored ones",
         {{session("s3", kAfter, R"({"output_tokens":80})"), Delta{"s3", std::nullopt, 0, 80, 0, 0}},
          {session("s3", kAfter, R"({"output_tokens":70,"input_tokens":9})"), std::nullopt},
          {session("s3", kAfter, R"({"output_tokens":85})"), Delta{"s3", std::nullopt, 0, 5, 0, 0}}}},
        {"no growth, no delta",
         {{session("s4", kAfter, R"({"input_tokens":1})"), Delta{"s4", std::nullopt, 1, 0, 0, 0}},
          {session("s4", kAfter, R"({"input_tokens":1})"), std::nullopt}}},
        {"unreadable or missing created_at is a baseline",
         {{session("s5", "2030-01-02", R"({"input_tokens":7})"), std::nullopt},
          {session("s6", "", R"({"input_tokens":7})"), std::nullopt}}},
        {"model from last_served_model, then config",
         {{R"({"id":"s7","created_at":"2030-01-01T00:00:00Z","config":{"model":"cfg"},)"
           R"("external_metadata":{"last_served_model":"served","usage":{"input_tokens":2}}})",
           Delta{"s7", "served", 2, 0, 0, 0}},
          {session("s8", kAfter, R"({"input_tokens":2})", model), Delta{"s8", "claude-opus-4-x", 2, 0, 0, 0}}}},
        {"counters of other types count as zero",
         {{session("s9", kAfter, R"({"input_tokens":-5,"output_tokens":"7","cache_read_tokens":1.5,"cache_write_tokens":6})"),
           Delta{"s9", std::nullopt, 0, 0, 0, 6}}}},
        {"no id or no usage",
         {{R"({"id":5,"created_at":"2030-01-01T00:00:00Z","external_metadata":{"usage":{"input_tokens":1}}})",
           std::nullopt},
          {R"({"id":"s10","created_at":"2030-01-01T00:00:00Z","external_metadata":{}})", std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new tracker, so stored counters never carry from one case to another.
        CoworkSessions sessions(kStartMs);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.json);
            EXPECT_EQ(delta_of(sessions, step.json), step.delta);
        }
    }
}

// The map is filled to kMaxCoworkSessions with kept plus size − 1 others. Reading kept again makes
// it the most recent, so the newcomer evicts some other session. kept keeps its stored 100; had it
// been evicted, re-reading it would count 100 again from zero.
TEST(SessionDelta, FullMapForgetsTheLeastRecentlySeenSession) {
    CoworkSessions sessions(kStartMs);
    const std::string kept = session("kept", kAfter, R"({"input_tokens":100})");
    ASSERT_EQ(delta_of(sessions, kept), (Delta{"kept", std::nullopt, 100, 0, 0, 0}));
    // The others are created before start, so they enter as baselines with no delta.
    for (size_t i = 1; i < kMaxCoworkSessions; ++i) {
        delta_of(sessions, session("other" + std::to_string(i), kBefore, R"({"input_tokens":1})"));
    }
    // Seen again: now the most recent.
    EXPECT_EQ(delta_of(sessions, kept), std::nullopt);
    ASSERT_EQ(sessions.size(), kMaxCoworkSessions);
    delta_of(sessions, session("newcomer", kBefore, R"({"input_tokens":1})"));
    EXPECT_EQ(sessions.size(), kMaxCoworkSessions);
    // Its spend was counted once and is not counted again.
    EXPECT_EQ(delta_of(sessions, kept), std::nullopt);
}

TEST(SessionResource, Paths) {
    struct Case {
        const char* path;
        bool resource;
    };
    // A resource is the collection itself or a single id below it, either with an optional query.
    // A trailing slash, "watch", deeper segments, and paths that only share a prefix or differ by
    // a letter are not resources.
    const Case cases[] = {
        {"/v1/code/sessions", true},
        {"/v1/code/sessions?limit=20", true},
        {"/v1/code/sessions/abc", true},
        {"/v1/code/sessions/abc?x=1", true},
        {"/v1/code/sessions/", false},
        {"/v1/code/sessions/watch", false},
        {"/v1/code/sessions/watch?x=1", false},
        {"/v1/code/sessions/abc/events", false},
        {"/v1/code/sessionsabc", false},
        {"/v1/code/session", false},
        {"/api/v1/code/sessions", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_session_resource(c.path), c.resource);
    }
}

// "0,0,...,0": `count` tiny values, two bytes each.
std::string tiny_values(size_t count) {
    std::string out;
    out.reserve(count * 2);
    // Every value but the first gets a comma, so `count` values take 2·count − 1 bytes, within the
    // reserve.
    for (size_t i = 0; i < count; ++i) out += i == 0 ? "0" : ",0";
    return out;
}

TEST(SessionResource, BodiesAreSearchedThreeLevelsDeep) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> sessions;
    };
    auto born = [](std::string_view id) { return session(id, kAfter, R"({"input_tokens":1})"); };
    // Sessions are found in document order at the top, in lists, and up to three levels down, as
    // in object, object, array. A fourth level, a body that is not JSON, scalars and empty
    // containers give nothing.
    const Case cases[] = {
        {"one session", born("top"), {"top"}},
        {"list", R"({"data":[)" + born("a") + "," + born("b") + "]}", {"a", "b"}},
        {"three levels", R"({"x":{"y":[)" + born("deep") + "]}}", {"deep"}},
        {"four levels", R"({"x":{"y":[[)" + born("deeper") + "]]}}", {}},
        {"not JSON", "data: " + born("sse"), {}},
        {"scalars and empty containers", R"([1,"x",null,{},[],{"y":[]},)" + born("s") + "]", {"s"}},
        {"a list beside many tiny values", R"({"filler":[)" + tiny_values(1000) + R"(],"data":[)" + born("a") + "," + born("b") + "]}", {"a", "b"}},
    };
    // Each body is also read as a large one (past kMaxSessionObjectParsed,
    // walked in place rather than parsed whole): the same sessions come out.
    for (const Case& c : cases) {
        for (bool large : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (large ? ", large" : ""));
            // Trailing spaces are JSON whitespace, so the padded body means the same thing but
            // goes past kMaxSessionObjectParsed and takes the in-place path.
            std::string body = large ? c.body + std::string(kMaxSessionObjectParsed, ' ') : c.body;
            // A new tracker per run keeps the large run's sessions from being seen as repeats that
            // give no delta.
            CoworkSessions sessions(kStartMs);
            std::vector<std::string> found;
            for (const Delta& delta : session_deltas_from_body(sessions, body)) found.push_back(delta.session);
            EXPECT_EQ(found, c.sessions);
        }
    }
}

// An 8 MiB list of four million tiny values, its sessions after them, and a
// session inside an object too large to be parsed on its own: every session
// is read.
TEST(SessionResource, LargeListsAreReadWhole) {
    // Born at start with output_tokens 2, so each session found gives a delta whose output is 2.
    auto born = [](std::string_view id) { return session(id, kAfter, R"({"output_tokens":2})"); };
    const std::string many = tiny_values(4'000'000);
    // "third" sits in an object whose padding string alone is kMaxSessionObjectParsed bytes, so
    // that object is too large to parse by itself.
    const std::string body = R"({"filler":[)" + many + R"(],"data":[)" + born("first") + "," + born("second") +
                             R"(],"page":{"padding":")" + std::string(kMaxSessionObjectParsed, 'p') + R"(","last":)" +
                             born("third") + "}}";
    // Four million values at two bytes each, less one comma, already put the body past 8,000,000
    // bytes.
    ASSERT_GT(body.size(), 8'000'000u);
    CoworkSessions sessions(kStartMs);
    std::vector<std::string> found;
    for (const Delta& delta : session_deltas_from_body(sessions, body)) {
        found.push_back(delta.session);
        EXPECT_EQ(delta.output, 2u);
    }
    EXPECT_EQ(found, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(CoworkExchange, DeltaBecomesAMeasuredExchange) {
    ConnectionIdentity tunnel{.conn_id = 9, .provider = Provider::Anthropic, .host = "claude.ai"};
    Delta delta{"s1", "claude-x", 3, 4, 5, 6};
    // 1234 becomes start_ms. The exchange has no status, no byte counts and no body, only usage.
    ExchangeOutcome outcome = cowork_outcome(tunnel, delta, "GET", "/v1/code/sessions", 1234);
    EXPECT_EQ(outcome.conn_id, 9u);
    EXPECT_EQ(outcome.host, "claude.ai");
    EXPECT_EQ(outcome.start_ms, 1234u);
    EXPECT_FALSE(outcome.status.has_value());
    EXPECT_EQ(outcome.bytes_tx + outcome.bytes_rx + outcome.response_chars, 0u);
    EXPECT_TRUE(outcome.request_body.empty());
    EXPECT_EQ(outcome.path, "/v1/code/sessions");
    EXPECT_TRUE(outcome.usage.measured());
    // 14 = input 3 + cache_read 5 + cache_write 6, while the cache counts are also reported on
    // their own.
    EXPECT_EQ(outcome.usage.tokens_in, 14u);
    EXPECT_EQ(outcome.usage.tokens_out, 4u);
    EXPECT_EQ(outcome.usage.cache_read_tokens, 5u);
    EXPECT_EQ(outcome.usage.cache_write_tokens, 6u);
    EXPECT_EQ(outcome.usage.model, "claude-x");

    // The model prints as Some("…") when present and None when absent.
    EXPECT_EQ(delta_text(delta),
              R"(Delta { session: "s1", model: Some("claude-x"), input: 3, output: 4, cache_read: 5, cache_write: 6 })");
    EXPECT_EQ(delta_text(Delta{"s2", std::nullopt, 0, 1, 0, 0}),
              R"(Delta { session: "s2", model: None, input: 0, output: 1, cache_read: 0, cache_write: 0 })");
}

}  // namespace
}  // namespace quib
