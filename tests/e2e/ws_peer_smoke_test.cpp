// The scripted WebSocket peer and client talk to each other directly over TLS
// (no proxy): each records exactly the messages the other sent, with
// permessage-deflate on and off, fragments with pings between them, binary
// messages, and a close or a dropped connection in the middle of a response.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/test_ca.h"

namespace quib::test {
namespace {

using nlohmann::json;

// Debian's interpreter: python3-websockets is installed for it.
constexpr const char* kSystemPython = "/usr/bin/python3";

// Resolves a helper script under the support directory of the test sources.
std::string support_script(const char* name) {
    std::string path(QUIB_TEST_SOURCE_DIR);
    return path.append("/support/").append(name);
}

// One parsed object per line of a JSON-lines record; a line that is not JSON throws.
std::vector<json> json_lines(const std::string& text) {
    std::vector<json> out;
    for (const auto& line : lines_of(text)) out.push_back(json::parse(line));
    return out;
}

TEST(WsPeerSmoke, PeerAndClientRecordWhatTheOtherSent) {
    // 70 KiB inside the client's first message, too large for a 16-bit frame length when
    // uncompressed.
    const std::string big(70 * 1024, 'z');
    const json create = {{"type", "response.create"}, {"model", "gpt-5"}, {"input", big}};
    const json created = {{"type", "response.created"}, {"response", {{"id", "resp_1"}}}};
    const json delta = {{"type", "response.output_text.delta"}, {"delta", "Hello, world"}};
    const json setup_complete = {{"setupComplete", json::object()}};
    // The client sends the create, reads the three answers, sends the plain string "second", then
    // reads until the socket closes.
    const json client_script = {
        {"steps", {{{"send", create}}, {{"receive", 3}}, {{"send", "second"}}, {{"receive_until_close", true}}}}};
    struct Mode {
        bool deflate;
        const char* end_action;
        // The close code each side records: 1000 for a close, none for a drop.
        json close_code;
    };
    // A close with and without deflate, and a dropped connection with deflate. Each side then
    // records code 1000 or null.
    const Mode modes[] = {{false, "close", 1000}, {true, "close", 1000}, {true, "drop", nullptr}};

    for (const Mode& mode : modes) {
        const bool deflate = mode.deflate;
        SCOPED_TRACE(std::string(deflate ? "deflate, " : "no deflate, ") + mode.end_action);
        // The first reply list answers the create with text, a 3-fragment text with pings, and a
        // binary message. The second list answers "second" with text followed by a close or a
        // drop.
        const json peer_script = {
            {"replies",
             {
                 {{{"send", created}},
                  {{"send", delta}, {"fragments", 3}, {"ping_between", true}},
                  {{"send", setup_complete}, {"binary", true}}},
                 {{{"send", "partial answer"}}, {{mode.end_action, true}}},
             }}};
        TempDir dir;
        TestCa ca = make_test_ca("ws smoke CA");
        TestLeaf leaf = issue_test_leaf(ca, {"127.0.0.1"});
        write_file(dir.file("ca.pem"), ca.cert_pem);
        write_file(dir.file("cert.pem"), leaf.cert_pem);
        write_file(dir.file("key.pem"), leaf.key_pem);
        write_file(dir.file("peer.json"), peer_script.dump());
        write_file(dir.file("client.json"), client_script.dump());

        std::vector<std::string> peer_args = {kSystemPython, support_script("ws_peer.py"), "--cert",
                                              dir.file("cert.pem"), "--key", dir.file("key.pem"), "--script",
                                              dir.file("peer.json"), "--record", dir.file("peer.jsonl")};
        std::vector<std::string> client_extra;
        if (deflate) {
            peer_args.push_back("--deflate");
            client_extra.push_back("--deflate");
        }
        ChildProcess peer(peer_args, {}, dir.path());
        ASSERT_TRUE(wait_until([&] { return peer.stdout_text().find('\n') != std::string::npos; }))
            << peer.stderr_text();
        // Drops a fixed 5-character prefix from the peer's first line and cuts at the newline,
        // leaving the port.
        std::string port = peer.stdout_text().substr(5);
        port.resize(port.find('\n'));

        // There is no proxy: the client trusts the test CA itself. The "?trace=1" query is checked
        // below to reach the peer unchanged.
        std::vector<std::string> client_args = {kSystemPython, support_script("ws_client.py"), "--url",
                                                "wss://127.0.0.1:" + port + "/v1/responses?trace=1", "--ca",
                                                dir.file("ca.pem"), "--script", dir.file("client.json"), "--record",
                                                dir.file("client.jsonl")};
        client_args.insert(client_args.end(), client_extra.begin(), client_extra.end());
        CommandResult client = run_command(client_args);
        ASSERT_EQ(client.exit_code, 0) << client.err;

        // The fragmented delta must appear once, as the whole text. The record ends with the close
        // code the client saw.
        std::vector<json> received = json_lines(read_file(dir.file("client.jsonl")));
        std::vector<json> expected_received = {
            {{"type", "text"}, {"data", created.dump()}},
            {{"type", "text"}, {"data", delta.dump()}},
            {{"type", "binary"}, {"data_hex", "7b227365747570436f6d706c657465223a7b7d7d"}},
            {{"type", "text"}, {"data", "partial answer"}},
            {{"closed", mode.close_code}},
        };
        EXPECT_EQ(received, expected_received);

        // The peer's record is complete once it logged the close.
        ASSERT_TRUE(wait_until([&] { return read_file(dir.file("peer.jsonl")).find("\"closed\"") != std::string::npos; }));
        std::vector<json> recorded = json_lines(read_file(dir.file("peer.jsonl")));
        // Exactly open, the two client messages, and closed; pings and fragments add no entries.
        ASSERT_EQ(recorded.size(), 4u);
        EXPECT_EQ(recorded[0]["path"], "/v1/responses?trace=1");
        // The extension must be negotiated exactly when both sides were started with --deflate.
        EXPECT_EQ(recorded[0]["extensions"].get<std::string>().starts_with("permessage-deflate"), deflate);
        EXPECT_EQ(recorded[1], (json{{"event", "message"}, {"type", "text"}, {"data", create.dump()}}));
        EXPECT_EQ(recorded[2], (json{{"event", "message"}, {"type", "text"}, {"data", "second"}}));
        EXPECT_EQ(recorded[3], (json{{"event", "closed"}, {"code", mode.close_code}}));
    }
}

}  // namespace
}  // namespace quib::test
