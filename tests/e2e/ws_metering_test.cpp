// WebSocket sessions metered end to end: the built proxy intercepts a
// loopback host that a whitelist rule makes an OpenAI host (127.0.0.1) or a
// Gemini host (localhost); the scripted WebSocket peer answers behind it and
// the scripted client talks through it. Each completed response is one
// exchange (GET, status 101) in the usage ledger and a DONE line; both peers
// receive exactly what the other sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quib/base64.h"
#include "quib/estimate.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"

namespace quib::test {
namespace {

using nlohmann::json;

// Debian's interpreter: python3-websockets is installed for it.
constexpr const char* kSystemPython = "/usr/bin/python3";

// Responses without usage are estimated at 4 characters a token.
const std::string kWhitelist =
    R"({"version":1,"rules":[)"
    R"({"host":"127.0.0.1","provider":"openai","estimate_unmeasured":true,"tokenizer":"cl100k",)"
    R"("completion_path":"/v1/responses,/v1/realtime"},)"
    R"({"host":"localhost","provider":"gemini","estimate_unmeasured":true,"tokenizer":"cl100k",)"
    R"("completion_path":"/ws/*"}]})";

// The estimate for `chars` characters of text.
uint64_t estimated(size_t chars) { return estimate_tokens(chars, "cl100k", std::nullopt); }

const std::string kGeminiPath = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
// 70 KiB is more than 65535 bytes, so when it is sent uncompressed this payload needs the 64-bit
// extended length form of a WebSocket frame header rather than the 16-bit one.
const std::string kBig(70 * 1024, 'w');

// Resolves a helper script under the support directory of the test sources, rooted at the
// QUIB_TEST_SOURCE_DIR macro.
std::string support_script(const char* name) {
    std::string path(QUIB_TEST_SOURCE_DIR);
    return path.append("/support/").append(name);
}

// Each helper builds one scripted action for ws_peer.py or ws_client.py. A plain send is a single
// text message.
json send(json value) { return {{"send", std::move(value)}}; }
// The same value sent in a binary frame; received() then expects it recorded as hex.
json send_binary(json value) { return {{"send", std::move(value)}, {"binary", true}}; }
// Splits the message into `fragments` frames with a ping between them. The receiving side still
// records one whole message, which is the form received() predicts.
json send_fragmented(json value, int fragments, bool binary = false) {
    return {{"send", std::move(value)}, {"fragments", fragments}, {"ping_between", true}, {"binary", binary}};
}

// A message as a side's record shows it.
json received(const json& action) {
    // A string is sent as it stands, and any other JSON value as its dump(). The expectation uses
    // the same serialisation, so send({{"a",1}}) is expected as the text {"a":1}.
    std::string text = action["send"].is_string() ? action["send"].get<std::string>() : action["send"].dump();
    // Text actions are recorded with their data as is. Binary actions are recorded as lowercase
    // hex of every byte.
    if (!action.value("binary", false)) return {{"type", "text"}, {"data", text}};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char ch : text) {
        // High nibble first, then low, so a byte 0x7b becomes "7b".
        hex.push_back(kHex[ch >> 4]);
        hex.push_back(kHex[ch & 15]);
    }
    return {{"type", "binary"}, {"data_hex", hex}};
}

// Parses a JSON-lines record such as peer.jsonl or client.jsonl. A line that is not JSON throws
// and fails the test.
std::vector<json> json_lines(const std::string& text) {
    std::vector<json> out;
    for (const auto& line : lines_of(text)) out.push_back(json::parse(line));
    return out;
}

// Usage in the /v1/responses shape, with cached tokens nested under input_tokens_details. The
// realtime case spells its own detail key input_token_details.
json responses_usage(uint64_t in, uint64_t cached, uint64_t out) {
    return {{"input_tokens", in}, {"input_tokens_details", {{"cached_tokens", cached}}}, {"output_tokens", out}};
}
// An event that carries a `response` object, such as response.created or response.completed.
json responses_event(std::string type, json response) { return {{"type", type}, {"response", std::move(response)}}; }
// A server message whose model turn holds a single text part.
json gemini_content(std::string text) {
    return {{"serverContent", {{"modelTurn", {{"parts", json::array({{{"text", text}}})}}}}}};
}
// A user turn with one text part, marked turnComplete so that this message ends the client's turn.
json gemini_client_turn(std::string text) {
    return {{"clientContent",
             {{"turns", json::array({{{"role", "user"}, {"parts", json::array({{{"text", text}}})}}})},
              {"turnComplete", true}}}};
}

// One expected ledger line. tokens_in includes the cached part, since fresh_in is checked as
// tokens_in - cache_read. measured is false where the counts are estimates.
struct Expected {
    std::string model;
    uint64_t tokens_in, cache_read, tokens_out;
    bool measured;
};

struct Case {
    std::string name;
    std::string host;
    std::string path;
    // The client's steps; the peer answers its n-th message with replies[n].
    json steps;
    json replies;
    // The socket is cut by the peer (a close or a dropped connection).
    bool cut;
    // Listed in the order the lines must appear in the ledger and in the DONE output.
    std::vector<Expected> expect;
};

std::vector<Case> cases() {
    // The two creates name different models. In the interleaved case, response.completed carries
    // no model, so the expected ledger model is the one from the create on the same lane: resp_b
    // is expected as gpt-5-mini.
    const json create_a = {{"type", "response.create"}, {"model", "gpt-5"}, {"input", "first question"}};
    const json create_b = {{"type", "response.create"}, {"model", "gpt-5-mini"}, {"input", "second question"}};
    const json realtime_item = {
        {"type", "conversation.item.create"},
        {"item", {{"type", "message"}, {"content", json::array({{{"type", "input_text"}, {"text", "hello"}}})}}}};
    // A realtime create that names no model. Both realtime lines are expected with gpt-realtime,
    // the model given in the URL query.
    const json realtime_create = {{"type", "response.create"}};
    // The setup names "models/gemini-live-2.5-flash". The expected ledger model is the same name
    // without the "models/" prefix.
    const json setup = {{"setup", {{"model", "models/gemini-live-2.5-flash"}}}};
    // The peer's answer to setup. It is not a response, so it adds no ledger line, and the exact
    // ledger count below checks that.
    const json setup_complete = {{"setupComplete", json::object()}};
    // Estimated lines: the cut realtime response counts the dump of its create message in and the
    // 7 characters of "partial" out. The dropped gemini turn counts the dump of
    // gemini_client_turn("go") in and "partial" out. In the realtime case, the first reply list is
    // empty because conversation.item.create gets no answer.
    return {
        {"responses: two responses on one socket, fragments with pings, a 70 KiB delta",
         "127.0.0.1",
         "/v1/responses",
         {send(create_a), {{"receive", 3}}, send(create_b), {{"receive", 3}}},
         {
             {send(responses_event("response.created", {{"id", "resp_1"}, {"model", "gpt-5-2025"}})),
              send_fragmented({{"type", "response.output_text.delta"}, {"delta", "Hello"}}, 3),
              send_fragmented(responses_event("response.completed", {{"id", "resp_1"},
                                                                     {"model", "gpt-5-2025"},
                                                                     {"usage", responses_usage(120, 100, 30)}}),
                              4)},
             {send(responses_event("response.created", {{"id", "resp_2"}})),
              send({{"type", "response.output_text.delta"}, {"delta", kBig}}),
              send(responses_event("response.completed", {{"id", "resp_2"},
                                                          {"model", "gpt-5-mini-2025"},
                                                          {"usage", responses_usage(9, 0, 4)}}))},
         },
         false,
         {{"gpt-5-2025", 120, 100, 30, true}, {"gpt-5-mini-2025", 9, 0, 4, true}}},
        {"responses: interleaved lanes completed out of order",
         "127.0.0.1",
         "/v1/responses",
         {send(create_a), send(create_b), {{"receive", 5}}},
         {
             {send(responses_event("response.created", {{"id", "resp_a"}})),
              send({{"type", "response.output_text.delta"}, {"delta", "aaa"}})},
             {send(responses_event("response.created", {{"id", "resp_b"}})),
              send(responses_event("response.completed", {{"id", "resp_b"}, {"usage", responses_usage(11, 0, 5)}})),
              send(responses_event("response.completed", {{"id", "resp_a"}, {"usage", responses_usage(7, 0, 2)}}))},
         },
         false,
         {{"gpt-5-mini", 11, 0, 5, true}, {"gpt-5", 7, 0, 2, true}}},
        {"realtime: a measured response, then one cut off by a close",
         "127.0.0.1",
         "/v1/realtime?model=gpt-realtime",
         {send(realtime_item), send(realtime_create), {{"receive", 3}}, send(realtime_create),
          {{"receive_until_close", true}}},
         {
             json::array(),
             {send({{"type", "response.created"}, {"response", {{"id", "rt_1"}}}}),
              send_fragmented({{"type", "response.output_text.delta"}, {"response_id", "rt_1"}, {"delta", "Hi there"}},
                              3),
              send({{"type", "response.done"},
                    {"response",
                     {{"id", "rt_1"},
                      {"usage",
                       {{"input_tokens", 100}, {"output_tokens", 30},
                        {"input_token_details", {{"cached_tokens", 64}}}}}}}})},
             {send({{"type", "response.created"}, {"response", {{"id", "rt_2"}}}}),
              send({{"type", "response.output_text.delta"}, {"response_id", "rt_2"}, {"delta", "partial"}}),
              {{"close", true}}},
         },
         true,
         // The cut response: its create message in, the 7 characters streamed out.
         {{"gpt-realtime", 100, 64, 30, true},
          {"gpt-realtime", estimated(realtime_create.dump().size()), 0, estimated(7), false}}},
        {"gemini live: two turns in binary frames, usage after turnComplete, a 70 KiB part",
         "localhost",
         kGeminiPath + "?key=k",
         {send(setup), {{"receive", 1}}, send(gemini_client_turn("tell me")), {{"receive", 3}},
          send(gemini_client_turn("more")), {{"receive", 2}}},
         {
             {send_binary(setup_complete)},
             {send_fragmented(gemini_content("Once upon"), 3, true),
              send_binary({{"serverContent", {{"turnComplete", true}}}}),
              send_binary({{"usageMetadata", {{"promptTokenCount", 40}, {"responseTokenCount", 2}}}})},
             {send_binary(gemini_content(kBig)),
              send_binary({{"serverContent", {{"turnComplete", true}}},
                           {"usageMetadata",
                            {{"promptTokenCount", 50}, {"cachedContentTokenCount", 10}, {"responseTokenCount", 7}}}})},
         },
         false,
         {{"gemini-live-2.5-flash", 40, 0, 2, true}, {"gemini-live-2.5-flash", 50, 10, 7, true}}},
        {"gemini live: connection dropped mid-turn",
         "localhost",
         kGeminiPath,
         {send(setup), {{"receive", 1}}, send(gemini_client_turn("go")), {{"receive_until_close", true}}},
         {
             {send_binary(setup_complete)},
             {send_binary(gemini_content("partial")), {{"drop", true}}},
         },
         true,
         {{"gemini-live-2.5-flash", estimated(gemini_client_turn("go").dump().size()), 0, estimated(7), false}}},
    };
}

// A single proxy serves every case and mode of the one TEST_F, so its usage ledger and stderr
// accumulate across runs.
class WsMetering : public testing::Test {
protected:
    // Members are initialised in declaration order (files_, ca_, leaf_, proxy_). leaf_ is issued
    // by ca_, so ca_ must stay declared before it.
    WsMetering() : ca_(make_test_ca("ws upstream CA")), leaf_(issue_test_leaf(ca_, {"127.0.0.1", "localhost"})) {
        // The peer presents cert.pem and key.pem. The proxy verifies that upstream against
        // upstream-ca.pem.
        write_file(files_.file("upstream-ca.pem"), ca_.cert_pem);
        write_file(files_.file("cert.pem"), leaf_.cert_pem);
        write_file(files_.file("key.pem"), leaf_.key_pem);
        // The whitelist is handed over base64-encoded. The debug log puts the DONE lines on the
        // proxy's stderr, where the test looks for them.
        proxy_ = std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
            {"TOVARIN_QUIB_WHITELIST", base64_encode(kWhitelist)},
            {"TOVARIN_QUIB_USAGE_LOG", ledger_path()},
            {"TOVARIN_QUIB_DEBUG_LOG", "1"},
        });
    }

    // The ledger holds one JSON object per line.
    std::string ledger_path() const { return files_.file("usage.jsonl"); }

    // The ledger once it holds at least `n` lines.
    std::vector<json> ledger(size_t n) {
        // On timeout, EXPECT_TRUE fails with the proxy's stderr but the function still returns
        // whatever lines exist. The caller's ASSERT_EQ then reports the exact count, which may be
        // fewer or more than `n`.
        std::vector<std::string> lines;
        EXPECT_TRUE(wait_until([&] {
            lines = lines_of(read_file(ledger_path()));
            return lines.size() >= n;
        })) << proxy_->stderr_text();
        std::vector<json> out;
        for (const std::string& line : lines) out.push_back(json::parse(line));
        return out;
    }

    TempDir files_;
    TestCa ca_;
    TestLeaf leaf_;
    // Destroyed first, in reverse declaration order, so the proxy stops before files_ removes the
    // ledger directory.
    std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(WsMetering, EachCompletedResponseIsOneExchangeAndBothPeersGetEveryMessage) {
    // Ledger lines written by earlier runs. This run's lines start at this index.
    size_t ledger_seen = 0;
    for (const Case& c : cases()) {
        // Every case runs with and without permessage-deflate, negotiated by both scripts.
        for (bool deflate : {false, true}) {
            SCOPED_TRACE(c.name + (deflate ? " / permessage-deflate" : " / no deflate"));
            // A fresh directory for each run, holding both scripts and both records.
            TempDir dir;
            write_file(dir.file("peer.json"), json{{"replies", c.replies}}.dump());
            write_file(dir.file("client.json"), json{{"steps", c.steps}}.dump());
            std::vector<std::string> peer_args = {kSystemPython,         support_script("ws_peer.py"), "--cert",
                                                  files_.file("cert.pem"), "--key", files_.file("key.pem"),
                                                  "--script",            dir.file("peer.json"),        "--record",
                                                  dir.file("peer.jsonl")};
            if (deflate) peer_args.push_back("--deflate");
            ChildProcess peer(peer_args, {}, dir.path());
            // The peer writes its first stdout line once it is listening. Until the newline
            // arrives, the port is not known.
            ASSERT_TRUE(wait_until([&] { return peer.stdout_text().find('\n') != std::string::npos; }))
                << peer.stderr_text();
            // Drops a fixed 5-character prefix and cuts at the newline, leaving only the port
            // digits.
            std::string port = peer.stdout_text().substr(5);
            port.resize(port.find('\n'));

            // DONE lines are searched only in stderr written after this point, so earlier runs'
            // lines cannot satisfy this run.
            size_t stderr_from = proxy_->stderr_text().size();
            // The URL host is the whitelist host and the port is the peer's, so the proxy matches
            // the rule and forwards to the peer. The client trusts the proxy's CA, not the
            // upstream CA, because it sees the proxy's certificate.
            std::vector<std::string> client_args = {
                kSystemPython, support_script("ws_client.py"), "--url", "wss://" + c.host + ":" + port + c.path,
                "--ca", proxy_->ca_path(), "--script", dir.file("client.json"), "--record", dir.file("client.jsonl"),
                "--proxy", "127.0.0.1:" + std::to_string(proxy_->port())};
            if (deflate) client_args.push_back("--deflate");
            // Blocks until the client script exits, so its record is complete afterwards.
            CommandResult client = run_command(client_args);
            ASSERT_EQ(client.exit_code, 0) << client.err << peer.stderr_text();

            // Both sides got exactly the other's messages, in order.
            std::vector<json> sent_by_client, sent_by_peer;
            // The peer replies only to messages it received, so reply lists past the client's send
            // count never run. Example: the realtime case has 3 sends and 3 lists, the first of
            // them empty.
            size_t client_messages = 0;
            for (const json& step : c.steps) {
                if (step.contains("send")) {
                    sent_by_client.push_back(received(step));
                    ++client_messages;
                }
            }
            for (size_t i = 0; i < client_messages && i < c.replies.size(); ++i) {
                for (const json& action : c.replies[i]) {
                    // Close and drop actions are not messages and appear in no record.
                    if (action.contains("send")) sent_by_peer.push_back(received(action));
                }
            }
            // The client may exit before the peer has written its record. The "closed" event marks
            // that record as finished.
            ASSERT_TRUE(wait_until([&] { return read_file(dir.file("peer.jsonl")).find("\"closed\"") != std::string::npos; }));
            std::vector<json> peer_got;
            for (json& event : json_lines(read_file(dir.file("peer.jsonl")))) {
                // The path, including any query, must reach the peer as the client sent it. The
                // negotiated extension must start with permessage-deflate exactly when this run
                // asked for it.
                if (event["event"] == "open") {
                    EXPECT_EQ(event["path"], c.path);
                    EXPECT_EQ(event["extensions"].get<std::string>().starts_with("permessage-deflate"), deflate);
                }
                if (event["event"] != "message") continue;
                // Leaves only type and data (or data_hex), the shape that received() builds.
                event.erase("event");
                peer_got.push_back(event);
            }
            EXPECT_EQ(peer_got, sent_by_client);
            std::vector<json> client_got = json_lines(read_file(dir.file("client.jsonl")));
            // Cut runs end the client's record with the close it saw. It must be present before it
            // is removed.
            if (c.cut) {
                ASSERT_FALSE(client_got.empty());
                EXPECT_TRUE(client_got.back().contains("closed"));
                client_got.pop_back();
            }
            EXPECT_EQ(client_got, sent_by_peer);

            // One ledger line and one DONE line per completed (or cut) response.
            std::vector<json> lines = ledger(ledger_seen + c.expect.size());
            // Exact equality also rules out extra lines, for example one for setupComplete or one
            // per fragment.
            ASSERT_EQ(lines.size(), ledger_seen + c.expect.size()) << read_file(ledger_path());
            std::string done_lines = proxy_->stderr_text().substr(stderr_from);
            size_t done_at = 0;
            // Expectations are matched in order. Each search starts at the end of the previous
            // match's line, so DONE lines must come in the same order as the ledger lines.
            for (size_t i = 0; i < c.expect.size(); ++i) {
                const Expected& e = c.expect[i];
                const json& line = lines[ledger_seen + i];
                SCOPED_TRACE(line.dump());
                EXPECT_EQ(line["method"], "GET");
                EXPECT_EQ(line["status"], 101);
                EXPECT_EQ(line["host"], c.host);
                EXPECT_EQ(line["provider"], c.host == "localhost" ? "gemini" : "openai");
                EXPECT_EQ(line["model"], e.model);
                EXPECT_EQ(line["tokens_in"], e.tokens_in);
                EXPECT_EQ(line["cache_read_tokens"], e.cache_read);
                // fresh_in must be the uncached part, for example 120 - 100 = 20 for the first
                // response.
                EXPECT_EQ(line["fresh_in"], e.tokens_in - e.cache_read);
                EXPECT_EQ(line["tokens_out"], e.tokens_out);
                EXPECT_EQ(line["measured"], e.measured);
                // The counts as the proxy prints them. For 120/100/30 measured this reads:
                // status=Some(101) model=Some("gpt-5-2025") tokens_in=120 (fresh=20 cache_read=100
                // cache_write=0) tokens_out=30 measured=true.
                std::string counts = "status=Some(101) model=Some(\"" + e.model +
                                     "\") tokens_in=" + std::to_string(e.tokens_in) +
                                     " (fresh=" + std::to_string(e.tokens_in - e.cache_read) +
                                     " cache_read=" + std::to_string(e.cache_read) + " cache_write=0) tokens_out=" +
                                     std::to_string(e.tokens_out) + " measured=" + (e.measured ? "true" : "false");
                done_at = done_lines.find(counts, done_at);
                ASSERT_NE(done_at, std::string::npos) << counts << "\n" << done_lines;
                // The start of the line that holds the match. When no newline precedes it, rfind
                // returns npos and adding 1 wraps to 0, the start of the text.
                size_t line_start = done_lines.rfind('\n', done_at) + 1;
                // The path is expected without its query: "/v1/realtime?model=gpt-realtime"
                // becomes "/v1/realtime". Without a '?', find gives npos and substr keeps the
                // whole path.
                std::string done = "DONE method=Some(\"GET\") path=Some(\"" + c.path.substr(0, c.path.find('?'));
                EXPECT_NE(done_lines.substr(line_start, done_at - line_start).find(done), std::string::npos)
                    << done_lines.substr(line_start, done_at - line_start);
                done_at = done_lines.find('\n', done_at);
            }
            // The next run's expectations start after every line seen so far.
            ledger_seen = lines.size();
        }
    }
}

}  // namespace
}  // namespace quib::test
