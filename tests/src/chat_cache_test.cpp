/*
 * Tests for the chat cache's pieces: SipHash-1-3 against fixed vectors, chat-id and fetch
 * detection on request paths, character counts of conversation JSON, the prompt shape read from
 * completion bodies, and how ChatCache::split_prompt divides a request into fresh, cache-read and
 * cache-written characters. The split_prompt tests use one ChatCache per scenario. They feed it
 * timestamps in milliseconds, so call order and time gaps decide what counts as read. Seeding,
 * either direct or through seed_from_conversation_fetch, sets a chat's history before a turn
 * reaches it.
 */
#include "exchange/chat_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exchange/conversation.h"
#include "exchange/siphash.h"

namespace quib {
namespace {

// ---- SipHash-1-3 ----------------------------------------------------------

// Published SipHash-1-3 vectors: key 00 01 .. 0f, message 00 01 .. (n-1) for
// n = 0..63, as little-endian 64-bit values.
constexpr std::array<uint64_t, 64> kSipHash13Vectors = {
    0xabac0158050fc4dc, 0xc9f49bf37d57ca93, 0x82cb9b024dc7d44d, 0x8bf80ab8e7ddf7fb,
    0xcf75576088d38328, 0xdef9d52f49533b67, 0xc50d2b50c59f22a7, 0xd3927d989bb11140,
    0x369095118d299a8e, 0x25a48eb36c063de4, 0x79de85ee92ff097f, 0x70c118c1f94dc352,
    0x78a384b157b4d9a2, 0x306f760c1229ffa7, 0x605aa111c0f95d34, 0xd320d86d2a519956,
    0xcc4fdd1a7d908b66, 0x9cf2689063dbd80c, 0x8ffc389cb473e63e, 0xf21f9de58d297d1c,
    0xc0dc2f46a6cce040, 0xb992abfe2b45f844, 0x7ffe7b9ba320872e, 0x525a0e7fdae6c123,
    0xf464aeb267349c8c, 0x45cd5928705b0979, 0x3a3e35e3ca9913a5, 0xa91dc74e4ade3b35,
    0xfb0bed02ef6cd00d, 0x88d93cb44ab1e1f4, 0x540f11d643c5e663, 0x2370dd1f8c21d1bc,
    0x81157b6c16a7b60d, 0x4d54b9e57a8ff9bf, 0x759f12781f2a753e, 0xcea1a3bebf186b91,
    0x2cf508d3ada26206, 0xb6101c2da3c33057, 0xb3f47496ae3a36a1, 0x626b57547b108392,
    0xc1d2363299e41531, 0x667cc1923f1ad944, 0x65704ffec8138825, 0x24f280d1c28949a6,
    0xc2ca1cedfaf8876b, 0xc2164bfc9f042196, 0xa16e9c9368b1d623, 0x49fb169c8b5114fd,
    0x9f3143f8df074c46, 0xc6fdaf2412cc86b3, 0x7eaf49d10a52098f, 0x1cf313559d292f9a,
    0xc44a30dda2f41f12, 0x36fae98943a71ed0, 0x318fb34c73f0bce6, 0xa27abf3670a7e980,
    0xb4bcc0db243c6d75, 0x23f8d852fdb71513, 0x8f035f4da67d8a08, 0xd89cd0e5b7e8f148,
    0xf6f4e6bcf7a644ee, 0xaec59ad80f1837f2, 0xc3b2f6154b6694e0, 0x9d199062b7bbb3a8,
};

// The message is checked before the next byte is appended, so at step n it holds exactly the bytes
// 0 .. n-1, and the empty message is checked first.
TEST(SipHash13, ReferenceVectors) {
    SipKey key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    std::string message;
    for (size_t n = 0; n < kSipHash13Vectors.size(); ++n) {
        SCOPED_TRACE(testing::Message() << "message length " << n);
        EXPECT_EQ(siphash13(key, message), kSipHash13Vectors[n]);
        message.push_back(static_cast<char>(n));
    }
}

// An empty piece adds nothing, so the pieces "a", "", "bc" must hash the same as the joined
// string.
TEST(SipHash13, ZeroKeyAndPiecewiseInput) {
    // Zero key, "abc": the value CPython's own SipHash-1-3 gives with a zero
    // hash secret.
    EXPECT_EQ(siphash13_zero_key("abc"), 13851880170939887858ULL);
    std::array<std::string_view, 3> parts = {"a", "", "bc"};
    EXPECT_EQ(siphash13_zero_key(parts), siphash13_zero_key("abc"));
}

// ---- Paths ------------------------------------------------------------------

TEST(ChatPaths, ChatIdAndConversationFetch) {
    struct Case {
        std::optional<std::string_view> method;
        std::string_view path;
        std::optional<std::string_view> chat_id;
        bool fetch;
    };
    // The id is the segment after the first "chat_conversations/", ending at '/' or '?'. An empty
    // segment gives no id, and the singular "chat_conversation" never matches. A fetch needs the
    // exact method "GET" and nothing after the id but a query; "get", no method, "/completion" or
    // POST all fail.
    const Case kCases[] = {
        {"GET", "/api/organizations/o/chat_conversations/abc?tree=True&rendering_mode=messages", "abc", true},
        {"GET", "/api/organizations/o/chat_conversations/abc", "abc", true},
        {"POST", "/api/organizations/o/chat_conversations/abc/completion", "abc", false},
        {"GET", "/api/organizations/o/chat_conversations/abc/completion", "abc", false},
        {"POST", "/api/organizations/o/chat_conversations/abc", "abc", false},
        {"get", "/chat_conversations/abc", "abc", false},
        {std::nullopt, "/chat_conversations/abc", "abc", false},
        {"GET", "/chat_conversations/", std::nullopt, false},
        {"GET", "/chat_conversations/?x=1", std::nullopt, false},
        {"GET", "/chat_conversations//x", std::nullopt, false},
        {"GET", "/api/chat_conversation/abc", std::nullopt, false},
        {"GET", "/a/chat_conversations/x/chat_conversations/y", "x", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(chat_id_from_path(c.path), c.chat_id);
        EXPECT_EQ(is_conversation_fetch(c.method, c.path), c.fetch);
    }
    // A request with no path is never a fetch, whatever the method.
    EXPECT_FALSE(is_conversation_fetch("GET", std::nullopt));
}

// ---- Conversation sizes -----------------------------------------------------

// A message with plain text of `size` bytes.
std::string text_message(std::string_view uuid, std::optional<std::string_view> parent, size_t size) {
    // The uuid and parent are pasted in unescaped, so callers pass plain ids; the text is `size`
    // letters, so its counted length is exactly `size`.
    std::string json = R"({"uuid":")" + std::string(uuid) + "\"";
    if (parent) json += R"(,"parent_message_uuid":")" + std::string(*parent) + "\"";
    return json + R"(,"text":")" + std::string(size, 't') + "\"}";
}

std::string conversation(const std::vector<std::string>& messages, std::optional<std::string_view> leaf) {
    std::string json = R"({"chat_messages":[)";
    // Messages are joined with commas and no whitespace.
    for (size_t i = 0; i < messages.size(); ++i) json += (i ? "," : "") + messages[i];
    json += "]";
    if (leaf) json += R"(,"current_leaf_message_uuid":")" + std::string(*leaf) + "\"";
    return json + "}";
}

TEST(ConversationChars, BranchesAndBlocks) {
    // m1 ← m2 ← m3 is the current branch (10 + 20 + 30); m4 (99) hangs off m1.
    const std::vector<std::string> kBranch = {
        text_message("m1", std::nullopt, 10),
        R"({"uuid":"m2","parent_message_uuid":"m1","text":"ignored when content is an array",)"
        R"("content":[{"type":"text","text":"12345678901234567890"}]})",
        R"({"uuid":"m3","parent_message_uuid":"m2","content":[{"type":"text","text":")" + std::string(25, 'x') +
            R"("}],"attachments":[{"extracted_content":"abcde"},{"extracted_content":7},"x"]})",
        text_message("m4", "m1", 99),
    };
    struct Case {
        std::string name;
        std::string body;
        std::optional<uint64_t> expected;
    };
    // Worked branch totals: m2 counts only its content block (20) and not its "text"; m3 counts 25
    // plus the string extracted_content "abcde" (5), skipping the number 7 and the bare "x",
    // giving 30. With an unknown, missing or non-string leaf every message counts: 10 + 20 + 30 +
    // 99 = 159. Walking up from the leaf stops at the first repeat, so "loop above the leaf"
    // counts a, b and c once (5 + 1 + 2) and never d.
    const Case kCases[] = {
        {"current branch without the abandoned one", conversation(kBranch, "m3"), 60},
        {"leaf on the abandoned branch", conversation(kBranch, "m4"), 109},
        {"leaf not among the messages", conversation(kBranch, "nope"), 159},
        {"no leaf", conversation(kBranch, std::nullopt), 159},
        {"leaf not a string", R"({"chat_messages":[{"uuid":"a","text":"xy"}],"current_leaf_message_uuid":1})", 2},
        {"cyclic parent chain", conversation({text_message("a", "b", 1), text_message("b", "a", 2)}, "a"), 3},
        {"message that is its own parent", conversation({text_message("a", "a", 5)}, "a"), 5},
        {"loops count each message once",
         conversation({text_message("a", "a", 5), text_message("b", "c", 1), text_message("c", "b", 2),
                       text_message("d", "b", 4)}, "a"), 5},
        {"loop above the leaf", conversation({text_message("a", "b", 5), text_message("b", "c", 1),
                                              text_message("c", "b", 2), text_message("d", std::nullopt, 4)}, "a"), 8},
        {"later message replaces the same uuid on the branch",
         conversation({text_message("a", std::nullopt, 4), text_message("a", std::nullopt, 6)}, "a"), 6},
        {"the total counts both", conversation({text_message("a", std::nullopt, 4), text_message("a", std::nullopt, 6)},
                                              std::nullopt), 10},
        {"messages without a string uuid are skipped",
         R"({"chat_messages":[{"text":"abc"},{"uuid":5,"text":"abc"},"x",{"uuid":"u","text":"ab"}]})", 2},
        {"tool_use counts name and compact input",
         R"({"chat_messages":[{"uuid":"u","content":[{"type":"tool_use","name":"grep","input": { "q" : "x" } }]}]})",
         13},
        {"tool_use without input", R"({"chat_messages":[{"uuid":"u","content":[{"type":"tool_use","name":"grep"}]}]})",
         4},
        {"tool_result counts name and nested content",
         R"({"chat_messages":[{"uuid":"u","content":[{"type":"tool_result","name":"ab","content":)"
         R"([{"type":"text","text":"abc"},"de",{"title":"t","url":"uu","text":5,"content":{"text":"z"}},7]}]}]})",
         11},
        {"thinking blocks count nothing",
         R"({"chat_messages":[{"uuid":"u","content":[{"type":"thinking","text":"abc"},)"
         R"({"type":"redacted_thinking","text":"abc"},{"type":"token_budget","text":"abc"},)"
         R"({"type":"other","text":"ab"},{"text":"c"},"not a block"]}]})",
         3},
        {"lengths are of decoded strings", R"({"chat_messages":[{"uuid":"u","text":"a\nb\u00e9\""}]})", 6},
        {"integers beyond 64 bits do not spoil the document",
         R"({"chat_messages":[{"uuid":"u","index":123456789012345678901234,"text":"abc"}]})", 3},
        {"a later duplicate key wins", R"({"chat_messages":[{"uuid":"u","text":"a","text":"abcd"}]})", 4},
        {"empty message list", R"({"chat_messages":[],"current_leaf_message_uuid":"x"})", 0},
        {"not JSON", "{\"chat_messages\":[", std::nullopt},
        {"messages not an array", R"({"chat_messages":{}})", std::nullopt},
        {"top level not an object", R"([{"chat_messages":[]}])", std::nullopt},
    };
    // Unparseable bodies and a non-array message list give no count at all, while an empty list
    // counts 0.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(conversation_chars(c.body), c.expected);
    }
}

// ---- Request shape ----------------------------------------------------------

TEST(PromptShape, RawLengthsOfRequestFields) {
    // Tool element sizes: a tool with a schema counts name, description, 40
    // and schema (6 + 3 + 40 + 17 = 66); other elements their raw length:
    // "x" 3, {"name":"a"} 12, {"name":"b","input_schema":null} 32.
    const std::string kTools =
        R"([{"name":"grep","description":"d","input_schema":{"type":"object"}}, "x", {"name":"a"},)"
        R"( {"name":"b","input_schema":null}])";
    // 66 + 3 + 12 + 32 = 113, which weighs (113 * 75 + 32) / 64 = 132, rounded to nearest by the
    // +32, plus 840 for a prefix of 972.
    constexpr uint64_t kToolChars = 66 + 3 + 12 + 32;
    const std::string kToolsBody = R"({"tools":)" + kTools + R"(,"prompt":"p"})";
    // System "ss" is 4 raw characters and tools "t" 3; the non-array tools weigh (3 * 75 + 32) /
    // 64 = 4, so the prefix is 4 + 4 + 840. Fresh is the body minus those raw 7, and turn is 0
    // without a prompt.
    const std::string kNoPrompt = R"({"system":"ss","tools":"t","messages":[1]})";
    // Null members count as absent, so the prefix is 0 with no 840 added, and the whole body is
    // fresh.
    const std::string kNulls = R"({"system":null,"prompt":null})";
    // Values that end the object, followed by whitespace: tools [ "ab" ] is
    // 8 raw characters, system { "a": 1 } 10.
    const std::string kLastMembers = "{\"tools\":[ \"ab\" ] ,\"system\":{ \"a\": 1 } \n}";
    // fresh_chars and turn_chars default to 0 so the failing cases can list only the absent
    // prefix.
    struct Case {
        std::string name;
        std::string body;
        std::optional<uint64_t> prefix_chars;
        uint64_t fresh_chars = 0;
        uint64_t turn_chars = 0;
    };
    // Traces: "a\"b" is 6 raw characters and "pq" 4. {"a":1} is 7, weighing (7 * 75 + 32) / 64 =
    // 8. Attachments [1, 2] add their raw 6 to the prompt's 3, giving 9. An empty tool list adds
    // no 840.
    const Case kCases[] = {
        {"raw text keeps quotes and escapes, not surrounding space",
         R"({"model":"m", "system" : "a\"b" , "prompt": "pq" })", 6, 4, 4},
        {"objects and arrays keep their inner spacing", R"({"system":[ {"type":"text", "text":"x"} ],"prompt":"p"})",
         31, 3, 3},
        {"tools weigh 75/64 plus a preamble", kToolsBody, (kToolChars * 75 + 32) / 64 + 840, 3, 3},
        {"tools that are not an array count their raw length", R"({"tools":{"a":1},"prompt":"p"})", 8 + 840, 3, 3},
        {"an empty tool list adds nothing", R"({"tools":[],"prompt":"p"})", 0, 3, 3},
        {"attachments join the prompt", R"({"system":"s","prompt":"p","attachments":[1, 2]})", 3, 9, 9},
        {"without a prompt the fresh part is the rest of the body", kNoPrompt, 4 + 4 + 840, kNoPrompt.size() - 4 - 3,
         0},
        {"null counts as missing", kNulls, 0, kNulls.size(), 0},
        {"values at the end of the object", kLastMembers, 10 + (4 * 75 + 32) / 64 + 840, kLastMembers.size() - 18,
         0},
        {"a later duplicate key wins", R"({"system":"a","system":"abc","prompt":"p"})", 5, 3, 3},
        {"integers beyond 64 bits are still JSON", R"({"system":"abc","n":123456789012345678901234,"prompt":"p"})", 5,
         3, 3},
        {"escaped keys are read decoded", R"({"syst\u0065m":"abc","prompt":"p"})", 5, 3, 3},
        {"not an object", "[1,2]", std::nullopt},
        {"not JSON", R"({"system":"a")", std::nullopt},
        {"trailing garbage", R"({"system":"a"} x)", std::nullopt},
        {"invalid value elsewhere", R"({"system":"a","messages":[01]})", std::nullopt},
        {"empty body", "", std::nullopt},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::optional<PromptShape> shape = prompt_shape(c.body);
        // A shape is expected exactly when a prefix count is given; the rest are checked only on
        // success.
        ASSERT_EQ(shape.has_value(), c.prefix_chars.has_value());
        if (!shape) continue;
        EXPECT_EQ(shape->prefix_chars, *c.prefix_chars);
        EXPECT_EQ(shape->fresh_chars, c.fresh_chars);
        EXPECT_EQ(shape->turn_chars, c.turn_chars);
    }
}

TEST(PromptShape, KeysFollowModelSystemAndTools) {
    // value() throws on a failed parse, so every body here must be valid JSON.
    auto shape = [](std::string_view body) { return prompt_shape(body).value(); };
    PromptShape base = shape(R"({"model":"m","system":"s","tools":[1],"prompt":"a"})");
    PromptShape reordered = shape(R"({"prompt":"b","tools":[1],"system":"s","model":"m"})");
    // Reordering members and changing the prompt leave both keys alone: model_key follows the
    // model, prefix_key the model, system and tools.
    EXPECT_EQ(base.model_key, reordered.model_key);
    EXPECT_EQ(base.prefix_key, reordered.prefix_key);
    EXPECT_NE(base.prefix_key, shape(R"({"model":"m2","system":"s","tools":[1]})").prefix_key);
    EXPECT_NE(base.prefix_key, shape(R"({"model":"m","system":"s2","tools":[1]})").prefix_key);
    EXPECT_NE(base.prefix_key, shape(R"({"model":"m","system":"s","tools":[2]})").prefix_key);
    // System and tools are kept apart in the key.
    EXPECT_NE(shape(R"({"system":"[1]"})").prefix_key, shape(R"({"tools":"[1]"})").prefix_key);
    // An absent model and an empty model string give different model keys.
    EXPECT_NE(shape(R"({})").model_key, shape(R"({"model":""})").model_key);
}

// ---- split_prompt -----------------------------------------------------------

constexpr uint64_t kT0 = 1'700'000'000'000;
// Output characters reported for each turn; they join the chat's history along with the turn.
constexpr uint64_t kOutput = 7;
constexpr size_t kSystemChars = 4000;
// The system string's raw length with its two quotes, 4002.
constexpr uint64_t kPrefix = kSystemChars + 2;
constexpr uint64_t kTurn = 7;  // "hello" with its quotes

// A completion request whose system prompt is `system_chars` letters long.
std::string completion(std::string_view model, size_t system_chars, std::string_view prompt = "hello") {
    // Only the system letters vary, so the prefix is system_chars + 2 and the turn stays 7.
    return R"({"model":")" + std::string(model) + R"(","system":")" + std::string(system_chars, 's') +
           R"(","prompt":")" + std::string(prompt) + R"("})";
}

TEST(SplitPrompt, ShortPrefixIsDeclined) {
    ChatCache cache;
    std::string long_prompt(100'000, 'p');
    // 3069 letters give a 3071-character prefix, which is declined even with a 100 000-character
    // prompt; 3070 letters give 3072, the smallest prefix accepted, and it is all written.
    EXPECT_EQ(cache.split_prompt(completion("m", 3069, long_prompt), std::nullopt, kOutput, kT0), std::nullopt);
    EXPECT_EQ(cache.split_prompt(completion("m", 3070), std::nullopt, kOutput, kT0), (PromptSplit{kTurn, 0, 3072}));
    // A body that is not JSON is declined too.
    EXPECT_EQ(cache.split_prompt("not json", std::nullopt, kOutput, kT0), std::nullopt);
}

// Timestamps are in milliseconds; each case starts a new cache, so the first call always writes
// the prefix.
TEST(SplitPrompt, PrefixReadWithinFiveMinutes) {
    struct Case {
        std::string name;
        uint64_t second_at;
        bool read;
    };
    // A gap of up to 300 000 ms inclusive reads the prefix, and 300 001 ms writes it again. A
    // timestamp earlier than the last use still counts as a read.
    const Case kCases[] = {
        {"10 s later", kT0 + 10'000, true},
        {"exactly 300 s later", kT0 + 300'000, true},
        {"1 ms too late", kT0 + 300'001, false},
        {"301 s later", kT0 + 301'000, false},
        {"clock stepped back", kT0 - 5'000, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ChatCache cache;
        std::string body = completion("m", kSystemChars);
        EXPECT_EQ(cache.split_prompt(body, std::nullopt, kOutput, kT0), (PromptSplit{kTurn, 0, kPrefix}));
        PromptSplit expected = c.read ? PromptSplit{kTurn, kPrefix, 0} : PromptSplit{kTurn, 0, kPrefix};
        EXPECT_EQ(cache.split_prompt(body, std::nullopt, kOutput, c.second_at), expected);
    }
}

TEST(SplitPrompt, WithoutPromptFreshIsBodyMinusToolsAndSystem) {
    ChatCache cache;
    std::string body = R"({"model":"m","system":")" + std::string(kSystemChars, 's') +
                       R"(","tools":"abc","messages":[{"role":"user","content":"hi"}]})";
    // Tools "abc" are 5 raw characters, weighing (5 * 75 + 32) / 64 = 6, so the prefix is 4002 + 6
    // + 840 = 4848.
    uint64_t prefix = kPrefix + (5 * 75 + 32) / 64 + 840;
    // With no prompt the first member is the body minus the raw system (4002) and raw tools (5),
    // so the messages array counts as fresh.
    EXPECT_EQ(cache.split_prompt(body, std::nullopt, kOutput, kT0), (PromptSplit{body.size() - kPrefix - 5, 0, prefix}));
}

TEST(SplitPrompt, ConversationHistoryReadOrWritten) {
    struct Case {
        std::string name;
        std::string second_model;
        uint64_t gap_ms;
        bool read;
    };
    const Case kCases[] = {
        {"same model soon after", "m", 10'000, true},
        {"other model", "m2", 10'000, false},
        {"same model too late", "m", 300'001, false},
    };
    // After one turn a chat's history holds that turn's 7 characters plus the 7 output, 14.
    constexpr uint64_t kHistory = kTurn + kOutput;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ChatCache cache;
        EXPECT_EQ(cache.split_prompt(completion("m", kSystemChars), "chat", kOutput, kT0),
                  (PromptSplit{kTurn, 0, kPrefix}));
        PromptSplit expected =
            c.read ? PromptSplit{kTurn, kPrefix + kHistory, 0} : PromptSplit{kTurn, 0, kPrefix + kHistory};
        EXPECT_EQ(cache.split_prompt(completion(c.second_model, kSystemChars), "chat", kOutput, kT0 + c.gap_ms),
                  expected);
        // Another chat has no history of its own.
        EXPECT_EQ(cache.split_prompt(completion(c.second_model, kSystemChars), "other", kOutput, kT0 + c.gap_ms),
                  (PromptSplit{kTurn, kPrefix, 0}));
    }
}

TEST(SplitPrompt, SeededHistoryIsWrittenThenGrows) {
    ChatCache cache;
    cache.seed_conversation("chat", 60);
    // The prefix is warmed first so only the history is in question.
    cache.split_prompt(completion("m", kSystemChars), std::nullopt, kOutput, kT0);
    // Seeded history counts as written on its first use, not read: 60 written while the warm
    // prefix is read.
    EXPECT_EQ(cache.split_prompt(completion("m", kSystemChars), "chat", kOutput, kT0 + 1),
              (PromptSplit{kTurn, kPrefix, 60}));
    // Afterwards the history is 60 plus this turn's 7 and output 7, all read: 4002 + 74.
    EXPECT_EQ(cache.split_prompt(completion("m", kSystemChars), "chat", kOutput, kT0 + 2),
              (PromptSplit{kTurn, kPrefix + 60 + kTurn + kOutput, 0}));
}

TEST(SplitPrompt, SeedingAKnownConversationKeepsItWarm) {
    ChatCache cache;
    cache.split_prompt(completion("m", kSystemChars), "chat", kOutput, kT0);
    cache.seed_conversation("chat", 500);
    // Seeding replaces the 14 characters of history with 500 rather than adding to them, and the
    // chat stays readable.
    EXPECT_EQ(cache.split_prompt(completion("m", kSystemChars), "chat", kOutput, kT0 + 10'000),
              (PromptSplit{kTurn, kPrefix + 500, 0}));
}

TEST(SplitPrompt, SixtyFifthPrefixEvictsTheOldest) {
    ChatCache cache;
    auto body = [](size_t i) { return completion("m", kSystemChars + i); };
    // kMaxCachedPrefixes + 1 distinct prefixes, one system letter longer each and each a
    // millisecond later, so prefix 0 is the least recently used.
    for (size_t i = 0; i <= kMaxCachedPrefixes; ++i) cache.split_prompt(body(i), std::nullopt, kOutput, kT0 + i);
    uint64_t now = kT0 + 1000;
    // Prefix 1 survived; prefix 0, seen longest ago, was evicted.
    EXPECT_EQ(cache.split_prompt(body(1), std::nullopt, kOutput, now)->cache_read, kPrefix + 1);
    EXPECT_EQ(cache.split_prompt(body(0), std::nullopt, kOutput, now)->cache_write, kPrefix);
}

TEST(SplitPrompt, ConversationBeyondTheBoundEvictsTheOldest) {
    ChatCache cache;
    std::string body = completion("m", kSystemChars);
    // kMaxCachedConversations + 1 chats each take one turn, chat0 first.
    for (size_t i = 0; i <= kMaxCachedConversations; ++i) {
        cache.split_prompt(body, "chat" + std::to_string(i), kOutput, kT0 + i);
    }
    uint64_t now = kT0 + 1000;
    // Chat 1 still has its history; chat 0 starts again from nothing.
    EXPECT_EQ(cache.split_prompt(body, "chat1", kOutput, now), (PromptSplit{kTurn, kPrefix + kTurn + kOutput, 0}));
    // The evicted chat0 has no history, so only the shared prefix is read and nothing is written.
    EXPECT_EQ(cache.split_prompt(body, "chat0", kOutput, now), (PromptSplit{kTurn, kPrefix, 0}));
}

TEST(SplitPrompt, ConcurrentTurnsAllReachTheConversation) {
    constexpr int kThreads = 4;
    constexpr int kTurnsPerThread = 50;
    ChatCache cache;
    std::string body = completion("m", kSystemChars);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Threads share the cache and the body by reference; all are joined before the check.
        threads.emplace_back([&] {
            for (int i = 0; i < kTurnsPerThread; ++i) cache.split_prompt(body, "chat", kOutput, kT0);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // 4 threads times 50 turns times 14 characters is 2800, so no turn's history may be lost under
    // concurrent calls.
    constexpr uint64_t kHistory = kThreads * kTurnsPerThread * (kTurn + kOutput);
    EXPECT_EQ(cache.split_prompt(body, "chat", kOutput, kT0), (PromptSplit{kTurn, kPrefix + kHistory, 0}));
}

TEST(SeedFromConversationFetch, SeedsOnlyWholeConversationFetches) {
    ChatCache cache;
    std::string body = conversation({text_message("a", std::nullopt, 10)}, "a");
    const std::string kPath = "/api/organizations/o/chat_conversations/chat?tree=True";
    // POST is not a conversation fetch and seeds nothing; an unparseable body seeds nothing
    // either.
    EXPECT_EQ(seed_from_conversation_fetch(cache, "POST", kPath, body), std::nullopt);
    EXPECT_EQ(seed_from_conversation_fetch(cache, "GET", kPath, "not json"), std::nullopt);
    // A GET seeds the chat id from the path, "chat" with the query dropped, and returns the
    // counted 10 characters.
    EXPECT_EQ(seed_from_conversation_fetch(cache, "GET", kPath, body), 10u);
    cache.split_prompt(completion("m", kSystemChars), std::nullopt, kOutput, kT0);
    // With the prefix warmed, the seeded 10 characters are written on the chat's first turn.
    EXPECT_EQ(cache.split_prompt(completion("m", kSystemChars), "chat", kOutput, kT0 + 1),
              (PromptSplit{kTurn, kPrefix, 10}));
}

}  // namespace
}  // namespace quib
