// Claude web-app integrations end to end, over HTTP/2 and HTTP/1.1 alike:
// the built proxy between the project's HTTP/2 client (or a TLS client
// speaking HTTP/1.1) and a loopback server that a whitelist rule
// makes a Claude web-app host (an Anthropic tunnel) and that
// TOVARIN_QUIB_DUMP_HOSTS names. The client fetches a session list, a watch
// stream with a "changed" event and a session event stream with a failed
// turn; the test checks the dump files and the usage records and aggregator
// lines that the stand-in backend receives for the cowork spend.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "quib/base64.h"
#include "support/compression.h"
#include "support/fake_backend.h"
#include "support/h2_client.h"
#include "support/h2_server.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

constexpr std::string_view kUsagePath = "/v2.1/routers.report_llm_usage";
const std::string kWhitelist = R"({"version":1,"rules":[{"host":"localhost","provider":"anthropic"}]})";

// Born long after the proxy started: its whole counters are spend.
std::string session_object(uint64_t input) {
    return R"({"id":"s-new","created_at":"2099-01-01T00:00:00Z","config":{"model":"claude-opus-4-x"},)"
           R"("external_metadata":{"usage":{"input_tokens":)" +
           std::to_string(input) + R"(,"output_tokens":40,"cache_read_tokens":7,"cache_write_tokens":3}}})";
}

const std::string kSessionList = R"({"data":[)" + session_object(100) + "]}";
const std::string kWatchEvents = "event: changed\ndata: " + session_object(130) + "\n\n" +
                                 "event: deleted\ndata: " + session_object(999) + "\n\n";

std::string message(std::string_view event_type, std::string_view payload) {
    return "event: message\ndata: {\"event_type\":\"" + std::string(event_type) + "\",\"payload\":" +
           std::string(payload) + "}\n\n";
}

// One failed turn: 700 characters of text (200 tokens estimated) and a
// reported output of 20; the result reports input 10 and output 0.
const std::string kSessionEvents =
    message("stream_event",
            R"({"event":{"type":"message_start","message":{"id":"m1","model":"claude-sonnet-4-x","usage":{"input_tokens":10}}}})") +
    message("stream_event",
            R"({"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" + std::string(700, 't') +
                R"("}}})") +
    message("stream_event",
            R"({"event":{"type":"message_start","message":{"id":"m2","model":"claude-sonnet-4-x","usage":{"input_tokens":5}}}})") +
    message("stream_event", R"({"event":{"type":"message_delta","usage":{"output_tokens":20}}})") +
    "event: message\ndata: " +
    R"({"event_type":"result","event_id":"r1","payload":{"subtype":"error_during_execution","usage":{"input_tokens":10,"output_tokens":0}}})" +
    "\n\n";

// A session list just under the 8 MiB capture made of tiny values (the
// costliest kind to parse) with a new session after them, and a watch
// stream of 900 KiB event blocks.
constexpr size_t kBigList = 8 * 1024 * 1024 - 4096;
constexpr size_t kBigBlock = 900 * 1024;
constexpr int kBigBlocks = 6;

std::string tiny_values(size_t size) {
    std::string out = "[1";
    while (out.size() + 3 < size) out += ",1";
    return out + "]";
}

H2Reply route(const H2Request& r) {
    H2Reply reply;
    if (r.path == "/v1/code/sessions?big") {
        reply.headers = {{"content-type", "application/json"}};
        const std::string big_session = R"({"id":"s-big","created_at":"2099-01-01T00:00:00Z",)"
                                        R"("external_metadata":{"usage":{"input_tokens":11,"output_tokens":22}}})";
        reply.body = "{\"filler\":" + tiny_values(kBigList - 32 - big_session.size()) + ",\"data\":[" + big_session + "]}";
    } else if (r.path == "/v1/code/sessions/watch?big") {
        reply.headers = {{"content-type", "text/event-stream"}};
        for (int i = 0; i < kBigBlocks; ++i) reply.body += "event: changed\ndata: " + tiny_values(kBigBlock) + "\n\n";
    } else if (r.path == "/v1/code/sessions") {
        reply.headers = {{"content-type", "application/json"}};
        reply.body = kSessionList;
    } else if (r.path == "/v1/code/sessions/watch") {
        reply.headers = {{"content-type", "text/event-stream"}};
        reply.body = kWatchEvents;
    } else if (r.path == "/v1/code/sessions/sess9/events/stream") {
        reply.headers = {{"content-type", "text/event-stream"}};
        reply.body = kSessionEvents;
    } else {
        reply.body = "got " + std::to_string(r.body.size());
    }
    return reply;
}

// Peak resident memory of a process in KiB (VmHWM).
uint64_t peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    ADD_FAILURE() << "no VmHWM for " << pid;
    return 0;
}

// The same routes over HTTP/1.1, one request after another on a connection.
void serve_http1(TlsPeer& peer) {
    for (;;) {
        std::optional<HttpMessage> request = read_request(peer);
        if (!request) return;
        size_t method_end = request->head.find(' ');
        size_t path_end = request->head.find(' ', method_end + 1);
        H2Request r{request->head.substr(0, method_end), request->head.substr(method_end + 1, path_end - method_end - 1),
                    {}, request->body};
        H2Reply reply = route(r);
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " OK\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        if (!peer.write(head + reply.body)) return;
    }
}

enum class Protocol { Http2, Http1 };

// One client of either protocol: fetch returns the response body and the
// tag the proxy names the response's stream dump with.
class WebAppClient {
public:
    WebAppClient(Protocol protocol, uint16_t proxy_port, uint16_t h2_port, uint16_t h1_port, const std::string& ca)
        : protocol_(protocol) {
        if (protocol == Protocol::Http2) {
            h2_.emplace(proxy_port, "localhost", h2_port, ca);
        } else {
            h1_.emplace(tls_through_proxy(proxy_port, "localhost", h1_port, ca));
        }
    }
    std::pair<std::string, std::string> fetch(const std::string& method, const std::string& path,
                                              const std::string& body = "") {
        if (h2_) {
            int32_t id = h2_->submit(method, path, body);
            EXPECT_TRUE(h2_->run_until([&] { return h2_->response(id).closed; })) << path;
            return {h2_->response(id).body, "s" + std::to_string(id)};
        }
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
        if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        EXPECT_TRUE(h1_->write(request + "\r\n" + body));
        std::optional<HttpMessage> response = read_response(*h1_, method);
        EXPECT_TRUE(response.has_value()) << path;
        return {response ? response->body : "", "r" + std::to_string(++responses_)};
    }

private:
    Protocol protocol_;
    std::optional<H2Client> h2_;
    std::optional<TlsPeer> h1_;
    int responses_ = 0;
};

mode_t mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<nlohmann::json> json_lines(const std::vector<RecordedRequest>& posts) {
    std::vector<nlohmann::json> lines;
    for (const auto& post : posts) {
        std::istringstream text(post.body);
        for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

class CoworkEndToEnd : public testing::TestWithParam<Protocol> {
protected:
    CoworkEndToEnd()
        : upstream_ca_(make_test_ca("Upstream Test CA")),
          server_(issue_test_leaf(upstream_ca_, {"localhost"}), route),
          h1_server_(issue_test_leaf(upstream_ca_, {"localhost"}), serve_http1),
          dump_dir_(files_.file("dumps") + "/today") {
        write_file(files_.file("upstream-ca.pem"), upstream_ca_.cert_pem);
        nlohmann::json descriptor = {
            {"api_server", backend_.url() + "/"},
            {"access_key", "ak"},
            {"secret_key", "sk"},
            {"task_id", "task-1"},
            {"report_usage_events", true},
            {"aggregator_url", backend_.url() + "/agg"},
        };
        proxy_ = std::make_unique<ProxyProcess>(EnvOverrides{
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
            {"TOVARIN_QUIB_DEBUG_LOG", "1"},
            {"TOVARIN_QUIB_CRED", base64_encode(descriptor.dump())},
            {"TOVARIN_QUIB_WHITELIST", base64_encode(kWhitelist)},
            {"TOVARIN_QUIB_DUMP_DIR", dump_dir_},
            {"TOVARIN_QUIB_DUMP_HOSTS", "example.org, LocalHost"},
        });
    }

    // The ".json" description of every exchange dump, once there are `n`.
    std::map<std::string, nlohmann::json> exchange_dumps(size_t n) {
        std::map<std::string, nlohmann::json> by_path;
        for (int i = 0; i < 6000 && by_path.size() < n; ++i) {
            by_path.clear();
            for (const auto& entry : std::filesystem::directory_iterator(dump_dir_)) {
                std::string name = entry.path().string();
                if (!name.ends_with(".json")) continue;
                std::string text = read_file(name);
                if (!text.ends_with("\n")) continue;  // still being written
                nlohmann::json line = nlohmann::json::parse(text);
                line["base"] = name.substr(0, name.size() - 5);
                by_path[line["path"].get<std::string>()] = line;
            }
            if (by_path.size() < n) std::this_thread::sleep_for(5ms);
        }
        return by_path;
    }

    TempDir files_;
    FakeBackend backend_;
    TestCa upstream_ca_;
    H2Server server_;
    TlsServer h1_server_;
    std::string dump_dir_;
    std::unique_ptr<ProxyProcess> proxy_;
};

TEST_P(CoworkEndToEnd, DumpsExchangesAndReportsSessionSpend) {
    ASSERT_TRUE(backend_.ok());
    ASSERT_TRUE(proxy_->wait_for_stderr("exchange dump ENABLED -> " + dump_dir_ +
                                        " for hosts [\"example.org\", \"localhost\"]\n"));
    EXPECT_EQ(mode_of(files_.file("dumps")), 0700u);
    EXPECT_EQ(mode_of(dump_dir_), 0700u);

    WebAppClient client(GetParam(), proxy_->port(), server_.port(), h1_server_.port(), proxy_->ca_path());
    // One at a time: the session's counters grow from the list to the watch stream.
    client.fetch("GET", "/v1/code/sessions");
    ASSERT_TRUE(proxy_->wait_for_stderr(
        R"(cowork session s-new spent Delta { session: "s-new", model: Some("claude-opus-4-x"), input: 100, output: 40, cache_read: 7, cache_write: 3 })"));
    std::string watch = client.fetch("GET", "/v1/code/sessions/watch").second;
    ASSERT_TRUE(proxy_->wait_for_stderr(R"(model: Some("claude-opus-4-x"), input: 30, output: 0, cache_read: 0, cache_write: 0 })"));
    auto [events_body, events] = client.fetch("GET", "/v1/code/sessions/sess9/events/stream");
    ASSERT_TRUE(proxy_->wait_for_stderr(
        R"(cowork session sess9 spent Delta { session: "sess9", model: Some("claude-sonnet-4-x"), input: 5, output: 220, cache_read: 0, cache_write: 0 })"));
    client.fetch("POST", "/api/upload", gzip_compress("hello dump"));
    EXPECT_EQ(events_body, kSessionEvents);

    // Exchange dumps: request, captured response, description; all private.
    auto dumps = exchange_dumps(4);
    ASSERT_EQ(dumps.size(), 4u);
    struct Expected {
        std::string path;
        std::string method;
        std::string req;
        std::string resp;
    };
    const Expected expected[] = {
        {"/v1/code/sessions", "GET", "", kSessionList},
        {"/v1/code/sessions/watch", "GET", "", kWatchEvents},
        {"/v1/code/sessions/sess9/events/stream", "GET", "", kSessionEvents},
        {"/api/upload", "POST", "hello dump", "got " + std::to_string(gzip_compress("hello dump").size())},
    };
    uint64_t conn = dumps["/api/upload"]["conn"];
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.path);
        const nlohmann::json& line = dumps[e.path];
        EXPECT_EQ(line["host"], "localhost");
        EXPECT_EQ(line["method"], e.method);
        EXPECT_EQ(line["conn"], conn);
        EXPECT_EQ(line["req_bytes"], e.req.size());
        EXPECT_EQ(line["resp_bytes"], e.resp.size());
        std::string base = line["base"];
        EXPECT_EQ(read_file(base + ".req"), e.req);
        EXPECT_EQ(read_file(base + ".resp"), e.resp);
        for (const char* extension : {".req", ".resp", ".json"}) EXPECT_EQ(mode_of(base + extension), 0600u);
    }
    // Stream dumps: everything each cowork stream delivered.
    for (auto [stream, body] : {std::pair{watch, kWatchEvents}, std::pair{events, kSessionEvents}}) {
        // "stream_r{start ms}_c…_s….sse": the run's tag keeps a restarted
        // proxy's streams apart from this one's.
        std::string suffix = "_c" + std::to_string(conn) + "_" + stream + ".sse";
        std::vector<std::string> matching;
        for (const auto& entry : std::filesystem::directory_iterator(dump_dir_)) {
            std::string name = entry.path().filename().string();
            if (name.starts_with("stream_r") && name.ends_with(suffix)) matching.push_back(entry.path().string());
        }
        ASSERT_EQ(matching.size(), 1u) << suffix;
        std::string path = matching[0];
        SCOPED_TRACE(path);
        EXPECT_EQ(read_file(path), body);
        EXPECT_EQ(mode_of(path), 0600u);
    }

    // The reporter's final flush delivers the three spends.
    proxy_->child().signal(SIGTERM);
    ASSERT_EQ(proxy_->child().wait_exit(), std::optional<int>(0));
    std::vector<nlohmann::json> records;
    for (const auto& post : backend_.requests_to(kUsagePath)) {
        nlohmann::json batch = nlohmann::json::parse(post.body);
        for (auto record : batch["usage"]) {
            record.erase("timestamp");
            records.push_back(record);
        }
    }
    auto record = [](uint64_t prompt, uint64_t completion, uint64_t read, uint64_t write, std::string model) {
        return nlohmann::json{{"cache_read_tokens", read},     {"cache_write_tokens", write},
                              {"completion_tokens", completion}, {"model", model},
                              {"prompt_tokens", prompt},       {"provider", "localhost"},
                              {"source", "external"},          {"task", "task-1"}};
    };
    EXPECT_EQ(records, (std::vector<nlohmann::json>{record(100, 40, 7, 3, "claude-opus-4-x"),
                                                   record(30, 0, 0, 0, "claude-opus-4-x"),
                                                   record(5, 220, 0, 0, "claude-sonnet-4-x")}));

    std::vector<std::pair<uint64_t, uint64_t>> spends;  // tokens_in, tokens_out of lines with a model
    for (const nlohmann::json& line : json_lines(backend_.requests_to("/agg"))) {
        if (!line.contains("model") || line["model"].is_null()) continue;
        EXPECT_EQ(line["kind"], "RequestCompleted");
        EXPECT_EQ(line["tokens_measured"], true);
        spends.emplace_back(line["tokens_in"], line["tokens_out"]);
    }
    EXPECT_EQ(spends, (std::vector<std::pair<uint64_t, uint64_t>>{{110, 40}, {30, 0}, {5, 220}}));
}

// Reading a large session list and a watch stream of large blocks costs
// the proxy a bounded amount of memory at its peak, not many times the
// bodies' size.
TEST_P(CoworkEndToEnd, LargeSessionListsAndWatchBlocksRaiseThePeakMemoryBoundedly) {
    if (kSanitizedAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
    WebAppClient client(GetParam(), proxy_->port(), server_.port(), h1_server_.port(), proxy_->ca_path());
    client.fetch("GET", "/v1/code/sessions");  // warms the connection up
    ASSERT_EQ(exchange_dumps(1).size(), 1u);
    pid_t pid = proxy_->child().pid();
    uint64_t before = peak_kib(pid);

    EXPECT_EQ(client.fetch("GET", "/v1/code/sessions?big").first,
              route(H2Request{"GET", "/v1/code/sessions?big", {}, ""}).body);
    ASSERT_EQ(exchange_dumps(2).size(), 2u);
    // The session after four million tiny values is still read.
    EXPECT_TRUE(proxy_->wait_for_stderr(
        R"(cowork session s-big spent Delta { session: "s-big", model: None, input: 11, output: 22, cache_read: 0, cache_write: 0 })"))
        << proxy_->stderr_text();
    uint64_t after_list = peak_kib(pid);
    EXPECT_EQ(client.fetch("GET", "/v1/code/sessions/watch?big").first.size(),
              route(H2Request{"GET", "/v1/code/sessions/watch?big", {}, ""}).body.size());
    ASSERT_EQ(exchange_dumps(3).size(), 3u);
    uint64_t after_watch = peak_kib(pid);

    RecordProperty("peak_rise_list_kib", std::to_string(after_list - before));
    RecordProperty("peak_rise_watch_kib", std::to_string(after_watch - after_list));
    // The list's capture and its dump copy come to some 15 MiB, and reading
    // it in place (one structural index over four million values) some 40
    // more; parsed whole it took 90 MiB more. The blocks, parsed one at a
    // time with the memory given back, some 10 MiB (75 MiB when a parser
    // kept growing).
    EXPECT_LT(after_list - before, 64u * 1024) << "peak before " << before << " KiB";
    EXPECT_LT(after_watch - after_list, 32u * 1024) << "peak before " << after_list << " KiB";
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, CoworkEndToEnd, testing::Values(Protocol::Http2, Protocol::Http1),
                         [](const testing::TestParamInfo<Protocol>& param) {
                             return param.param == Protocol::Http2 ? "Http2" : "Http1";
                         });

}  // namespace
}  // namespace quib::test
