// Standalone use end to end: the usage ledger, the metrics endpoint and the
// command line of the built proxy. Loopback upstreams: an HTTP/1.1 TLS
// server on 127.0.0.1 and an h2 server reached as localhost, both made
// Anthropic hosts by whitelist rules (localhost with an estimation rule).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "quib/base64.h"
#include "support/h2_server.h"
#include "support/net.h"
#include "support/price_cases.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

const std::string kWhitelist =
    R"({"version":1,"rules":[{"host":"localhost","provider":"anthropic","estimate_unmeasured":true,)"
    R"("completion_path":"/v1/messages","tokenizer":"claude"},{"host":"127.0.0.1","provider":"anthropic"}]})";

std::string sse(std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// Measured stream: 12 fresh + 100 cache read in, 40 out, one tool call.
const std::string kMeasuredStream =
    sse("message_start",
        R"({"type":"message_start","message":{"model":"claude-x","usage":{"input_tokens":12,"cache_read_input_tokens":100,"output_tokens":1}}})") +
    sse("content_block_start",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","name":"get_weather"}})") +
    sse("message_delta", R"({"type":"message_delta","usage":{"output_tokens":40}})");
// A stream without usage: estimated from its 11 characters of text.
const std::string kUnmeasuredStream =
    sse("message_start", R"({"type":"message_start","message":{"model":"claude-sonnet-4-x"}})") +
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello world"}})");
const std::string kUsageJson = R"({"model":"claude-z","usage":{"input_tokens":21,"output_tokens":34}})";
const std::string kRequestBody = R"({"model":"claude-sonnet-4-x","messages":[{"role":"user","content":"hi there"}]})";

H2Reply h2_route(const H2Request& r) {
    H2Reply reply;
    if (r.path == "/v1/messages") {
        reply.headers = {{"content-type", "text/event-stream"}};
        reply.body = kUnmeasuredStream;
    } else {
        reply.headers = {{"content-type", "application/json"}};
        reply.body = kUsageJson;
    }
    return reply;
}

// The usage of hand-computed cost case `index` as the provider's JSON answer.
std::string priced_case_json(size_t index) {
    const PricedUsage& u = kCostCases[index].usage;
    return nlohmann::json{{"model", u.model},
                          {"usage",
                           {{"input_tokens", u.fresh_in},
                            {"cache_read_input_tokens", u.cache_read},
                            {"cache_creation_input_tokens", u.cache_write},
                            {"output_tokens", u.tokens_out}}}}
        .dump();
}

void h1_serve(TlsPeer& peer) {
    while (auto message = read_request(peer)) {
        bool stream = message->head.starts_with("POST /sse ");
        std::string body = stream ? kMeasuredStream : kUsageJson;
        constexpr std::string_view kPriced = "POST /priced/";
        if (message->head.starts_with(kPriced)) body = priced_case_json(std::stoul(message->head.substr(kPriced.size())));
        peer.write(std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + (stream ? "text/event-stream" : "application/json") +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
}

class StandaloneUse : public testing::Test {
protected:
    StandaloneUse()
        : upstream_ca_(make_test_ca("Upstream Test CA")),
          leaf_(issue_test_leaf(upstream_ca_, {"localhost", "127.0.0.1"})),
          h2_(leaf_, h2_route),
          h1_(leaf_, h1_serve),
          metrics_port_(free_port()) {
        write_file(files_.file("upstream-ca.pem"), upstream_ca_.cert_pem);
    }

    void start(EnvOverrides extra = {}, std::vector<std::string> launcher = {}) {
        EnvOverrides env{
            {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
            {"TOVARIN_QUIB_WHITELIST", base64_encode(kWhitelist)},
            {"TOVARIN_QUIB_USAGE_LOG", ledger_path()},
            {"TOVARIN_QUIB_METRICS_PORT", std::to_string(metrics_port_)},
        };
        for (auto& [key, value] : extra) env[key] = value;
        proxy_ = std::make_unique<ProxyProcess>(env, std::move(launcher));
    }

    std::string ledger_path() const { return files_.file("usage.jsonl"); }

    // Two HTTP/1.1 completions on one tunnel (measured stream, JSON) and two
    // HTTP/2 ones on another (estimated stream, JSON).
    void run_completions() {
        TlsPeer peer = tls_through_proxy(proxy_->port(), "127.0.0.1", h1_.port(), proxy_->ca_path());
        for (std::string path : {"/sse", "/json"}) {
            ASSERT_TRUE(peer.write("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                   std::to_string(kRequestBody.size()) + "\r\n\r\n" + kRequestBody));
            ASSERT_TRUE(read_response(peer, "POST").has_value());
        }
        std::string base = "https://localhost:" + std::to_string(h2_.port());
        CommandResult curl = run_command({"curl", "-sS", "--http2", "--proxy", proxy_->proxy_url(), "--cacert",
                                          proxy_->ca_path(), "-d", kRequestBody, base + "/v1/messages", "-o",
                                          "/dev/null", "--next", "-sS", "--http2", "--proxy", proxy_->proxy_url(),
                                          "--cacert", proxy_->ca_path(), "-d", kRequestBody, base + "/json", "-o",
                                          "/dev/null"});
        ASSERT_EQ(curl.exit_code, 0) << curl.err;
    }

    std::vector<nlohmann::json> ledger(size_t n) {
        std::vector<std::string> lines;
        EXPECT_TRUE(wait_until([&] {
            lines = lines_of(read_file(ledger_path()));
            return lines.size() >= n;
        })) << proxy_->stderr_text();
        std::vector<nlohmann::json> out;
        for (const std::string& line : lines) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // One HTTP/1.1 completion (measured JSON) on a tunnel of its own.
    void one_completion() {
        TlsPeer peer = tls_through_proxy(proxy_->port(), "127.0.0.1", h1_.port(), proxy_->ca_path());
        ASSERT_TRUE(peer.write("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"));
        auto response = read_response(peer, "POST");
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->body, kUsageJson);
    }

    CommandResult scrape(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"curl", "-sS", "-i"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://127.0.0.1:" + std::to_string(metrics_port_) + "/metrics");
        return run_command(args);
    }

    TempDir files_;
    TestCa upstream_ca_;
    TestLeaf leaf_;
    H2Server h2_;
    TlsServer h1_;
    uint16_t metrics_port_;
    std::unique_ptr<ProxyProcess> proxy_;
};

TEST_F(StandaloneUse, LedgerHasOneLinePerCompletionOverBothProtocols) {
    start();
    ASSERT_NO_FATAL_FAILURE(run_completions());
    std::vector<nlohmann::json> lines = ledger(4);
    ASSERT_EQ(lines.size(), 4u);

    struct Case {
        std::string path;
        std::string model;
        uint64_t tokens_in, fresh_in, cache_read, tokens_out;
        bool measured;
        std::vector<std::string> tools;
    };
    const Case cases[] = {
        {"/sse", "claude-x", 112, 12, 100, 40, true, {"get_weather"}},
        {"/json", "claude-z", 21, 21, 0, 34, true, {}},
        {"/json", "claude-z", 21, 21, 0, 34, true, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const nlohmann::json& line = lines[i == 2 ? 3 : i];
        SCOPED_TRACE(line.dump());
        EXPECT_EQ(line["path"], c.path);
        EXPECT_EQ(line["provider"], "anthropic");
        EXPECT_EQ(line["model"], c.model);
        EXPECT_EQ(line["method"], "POST");
        EXPECT_EQ(line["status"], 200);
        EXPECT_EQ(line["tokens_in"], c.tokens_in);
        EXPECT_EQ(line["fresh_in"], c.fresh_in);
        EXPECT_EQ(line["cache_read_tokens"], c.cache_read);
        EXPECT_EQ(line["cache_write_tokens"], 0);
        EXPECT_EQ(line["tokens_out"], c.tokens_out);
        EXPECT_EQ(line["measured"], c.measured);
        EXPECT_EQ(line["whitelisted"], true);
        EXPECT_EQ(line["tool_calls"], c.tools.size());
        EXPECT_EQ(line["tool_call_errors"], 0);
        EXPECT_EQ(line["tool_call_names"], c.tools);
    }
    // The HTTP/2 event stream without usage is estimated.
    const nlohmann::json& estimated = lines[2];
    EXPECT_EQ(estimated["host"], "localhost");
    EXPECT_EQ(estimated["path"], "/v1/messages");
    EXPECT_EQ(estimated["model"], "claude-sonnet-4-x");
    EXPECT_EQ(estimated["measured"], false);
    EXPECT_GT(estimated["tokens_in"].get<uint64_t>(), 0u);
    EXPECT_GT(estimated["tokens_out"].get<uint64_t>(), 0u);

    // Keys in their documented order.
    std::vector<std::string> keys;
    const nlohmann::ordered_json first = nlohmann::ordered_json::parse(lines_of(read_file(ledger_path()))[0]);
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "conn_id", "host", "provider", "model", "method", "path", "status",
                                              "latency_ms", "tokens_in", "fresh_in", "cache_read_tokens",
                                              "cache_write_tokens", "tokens_out", "measured", "whitelisted",
                                              "tool_calls", "tool_call_errors", "tool_call_names"}));

    struct stat info{};
    ASSERT_EQ(::stat(ledger_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The report over the same ledger.
    CommandResult report = run_command({QUIB_PROXY_BINARY, "usage", "--file", ledger_path(), "--by", "model"});
    ASSERT_EQ(report.exit_code, 0) << report.err;
    EXPECT_NE(report.out.find("claude-z                  2"), std::string::npos) << report.out;
    EXPECT_TRUE(std::regex_search(report.out, std::regex("\nTOTAL +4 +"))) << report.out;
}

TEST_F(StandaloneUse, MetricsCountTheExchangesInTheExpositionFormat) {
    start();
    ASSERT_NO_FATAL_FAILURE(run_completions());
    // A blind tunnel to a plain server that greets and closes (127.1 is no
    // whitelisted host, though it is the same address).
    LoopbackServer plain([](UniqueFd fd) { send_all(fd.get(), "hello"); });
    {
        std::string answer;
        UniqueFd tunnel = open_tunnel(proxy_->port(), "127.1:" + std::to_string(plain.port()), &answer);
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        send_all(tunnel.get(), "ping");
        EXPECT_EQ(read_to_end(tunnel.get()), "hello");
    }
    ledger(4);

    const std::vector<std::string> expected = {
        "quib_tunnels_opened_total{kind=\"blind\"} 1\n",
        "quib_tunnels_opened_total{kind=\"intercepted\"} 2\n",
        "quib_tunnels_open 0\n",
        "quib_exchanges_total{provider=\"anthropic\",status_class=\"2xx\"} 4\n",
        "quib_tokens_total{provider=\"anthropic\",model=\"claude-x\",kind=\"fresh_input\",source=\"measured\"} 12\n",
        "quib_tokens_total{provider=\"anthropic\",model=\"claude-x\",kind=\"cache_read\",source=\"measured\"} 100\n",
        "quib_tokens_total{provider=\"anthropic\",model=\"claude-z\",kind=\"output\",source=\"measured\"} 68\n",
        "quib_upstream_failures_total{reason=\"connect\"} 0\n",
        "quib_reporter_queue_dropped_events_total 0\n",
        "quib_exchange_duration_seconds_count 4\n",
        "# TYPE quib_exchange_duration_seconds histogram\n",
    };
    std::string text;
    // The blind tunnel's pumps may still be ending when the client sees the close.
    wait_until([&] {
        text = scrape().out;
        return text.find("quib_tunnels_open 0\n") != std::string::npos &&
               text.find("direction=\"to_client\"} 0\n") == std::string::npos;
    });
    EXPECT_NE(text.find("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4"), std::string::npos) << text;
    for (const std::string& line : expected) {
        SCOPED_TRACE(line);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    // Relayed bytes count TLS bytes for every tunnel: the intercepted
    // connections' records come on top of the blind tunnel's 5 and 4 bytes.
    std::smatch relayed;
    ASSERT_TRUE(std::regex_search(text, relayed, std::regex("direction=\"to_client\"\\} ([0-9]+)"))) << text;
    EXPECT_GT(std::stoull(relayed[1]), 5u + 4 * 22) << text;  // more than a TLS record header per response
    EXPECT_TRUE(std::regex_search(text, relayed, std::regex("direction=\"to_upstream\"\\} ([0-9]+)")));
    EXPECT_GT(std::stoull(relayed[1]), 4u + 4 * 22) << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex("quib_tokens_total\\{provider=\"anthropic\",model=\"claude-sonnet-4-x\",kind=\"output\","
                         "source=\"estimated\"\\} [1-9]")))
        << text;

    // The body alone, checked by Prometheus' own linter.
    std::string body = text.substr(text.find("\r\n\r\n") + 4);
    CommandResult which = run_command({"sh", "-c", "command -v promtool"});
    if (which.exit_code != 0) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    write_file(files_.file("metrics.txt"), body);
    CommandResult check = run_command({"sh", "-c", "promtool check metrics < " + files_.file("metrics.txt")});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

// The hand-computed anthropic cases that do not depend on the date, sent
// through the proxy: the metrics counter and the report over the ledger
// (priced with the shipped file the binary finds itself) agree with them.
TEST_F(StandaloneUse, MetricsAndReportCostAgreeWithTheHandComputedTable) {
    start();
    std::map<std::string, std::optional<double>> by_model;  // summed cost; nothing once a case is unpriced
    std::vector<size_t> sent;
    for (size_t i = 0; i < std::size(kCostCases); ++i) {
        const CostCase& c = kCostCases[i];
        if (c.usage.provider != "anthropic" || c.usage.ts_ms != kDec1) continue;
        sent.push_back(i);
        std::string model(c.usage.model);
        auto [it, fresh] = by_model.try_emplace(model, 0.0);
        if (!c.usd || !it->second) {
            it->second = std::nullopt;
        } else {
            *it->second += *c.usd;
        }
    }
    ASSERT_GE(sent.size(), 3u);
    {
        TlsPeer peer = tls_through_proxy(proxy_->port(), "127.0.0.1", h1_.port(), proxy_->ca_path());
        for (size_t i : sent) {
            ASSERT_TRUE(peer.write("POST /priced/" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                   std::to_string(kRequestBody.size()) + "\r\n\r\n" + kRequestBody));
            ASSERT_TRUE(read_response(peer, "POST").has_value());
        }
    }
    ledger(sent.size());

    std::string text = scrape().out;
    CommandResult report =
        run_command({QUIB_PROXY_BINARY, "usage", "--file", ledger_path(), "--by", "model", "--json"});
    ASSERT_EQ(report.exit_code, 0) << report.err;
    auto json = nlohmann::json::parse(report.out);
    for (const auto& [model, usd] : by_model) {
        SCOPED_TRACE(model);
        std::string metric = R"(quib_cost_usd_total{provider="anthropic",model=")" + model + "\"} ";
        const nlohmann::json* group = nullptr;
        for (const auto& g : json["groups"]) {
            if (g["key"] == model) group = &g;
        }
        ASSERT_NE(group, nullptr) << report.out;
        if (!usd) {
            EXPECT_EQ(text.find(metric), std::string::npos) << text;
            EXPECT_TRUE((*group)["cost_usd"].is_null());
            continue;
        }
        char value[64];
        std::snprintf(value, sizeof value, "%.9f\n", *usd);
        EXPECT_NE(text.find(metric + value), std::string::npos) << text;
        EXPECT_NEAR((*group)["cost_usd"].get<double>(), *usd, 1e-9);
    }
    // The cost samples, checked by Prometheus' own linter.
    CommandResult which = run_command({"sh", "-c", "command -v promtool"});
    if (which.exit_code != 0) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    write_file(files_.file("metrics.txt"), text.substr(text.find("\r\n\r\n") + 4));
    CommandResult check = run_command({"sh", "-c", "promtool check metrics < " + files_.file("metrics.txt")});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

TEST_F(StandaloneUse, AnUnreadablePriceFileIsOneErrorAndTrafficStillFlows) {
    write_file(files_.file("prices.json"), "[{\"id\":");
    start({{"TOVARIN_QUIB_PRICES", files_.file("prices.json")}});
    EXPECT_TRUE(proxy_->wait_for_stderr("WARN: cannot use price file " + files_.file("prices.json") + ": not JSON"));
    ASSERT_NO_FATAL_FAILURE(run_completions());
    ledger(4);
    EXPECT_EQ(scrape().out.find("quib_cost_usd_total{"), std::string::npos);
}

TEST_F(StandaloneUse, MetricsAnswerOnlyGetMetrics) {
    start();
    struct Case {
        std::vector<std::string> args;
        std::string status;
    };
    const Case cases[] = {
        {{"-X", "POST"}, "HTTP/1.1 405"},
        {{"--request-target", "/other"}, "HTTP/1.1 404"},
        {{}, "HTTP/1.1 200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        CommandResult result = scrape(c.args);
        EXPECT_TRUE(result.out.starts_with(c.status)) << result.out << result.err;
    }
    // The CONNECT port still refuses anything but CONNECT.
    UniqueFd fd = connect_loopback(proxy_->port());
    send_all(fd.get(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(read_to_end(fd.get()).starts_with("HTTP/1.1 405")) << "";
}

TEST_F(StandaloneUse, AnUnwritableLedgerWarnsAndTrafficStillFlows) {
    start({{"TOVARIN_QUIB_USAGE_LOG", files_.file("missing-dir/usage.jsonl")}});
    EXPECT_TRUE(proxy_->wait_for_stderr("WARN: cannot open usage ledger " + files_.file("missing-dir/usage.jsonl")));
    TlsPeer peer = tls_through_proxy(proxy_->port(), "127.0.0.1", h1_.port(), proxy_->ca_path());
    ASSERT_TRUE(peer.write("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}"));
    auto response = read_response(peer, "POST");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, kUsageJson);
}

// Another local user can put anything at the ledger's path before the proxy
// starts. Whatever it is, the proxy says why the ledger is off, writes
// nothing through it, never waits on it, and relays on.
TEST_F(StandaloneUse, ALedgerPathThatIsNotARegularFileTurnsTheLedgerOff) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> plant;
        const char* reason;
    };
    std::string victim = files_.file("victim");
    UniqueFd fifo_reader;  // a reader that never reads
    const Case cases[] = {
        {"FIFO without a reader", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "it is a FIFO without a reader"},
        {"FIFO whose reader never reads",
         [&](const std::string& p) {
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
             fifo_reader = UniqueFd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
             ASSERT_TRUE(fifo_reader.valid());
         },
         "it is a FIFO"},
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         "Is a directory"},
        {"planted symlink",
         [&](const std::string& p) {
             write_file(victim, "");
             ASSERT_EQ(::symlink(victim.c_str(), p.c_str()), 0);
         },
         "it is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = files_.file(std::string("ledger-") + c.name);
        c.plant(path);
        start({{"TOVARIN_QUIB_USAGE_LOG", path}});
        std::string warning = "WARN: cannot open usage ledger " + path + ": ";
        ASSERT_TRUE(proxy_->wait_for_stderr(warning)) << proxy_->stderr_text();
        std::string err = proxy_->stderr_text();
        std::string line = err.substr(err.find(warning), err.find('\n', err.find(warning)) - err.find(warning));
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_NE(line.find("no ledger is written"), std::string::npos) << line;
        ASSERT_NO_FATAL_FAILURE(one_completion());
        proxy_.reset();
    }
    EXPECT_EQ(read_file(victim), "");
}

// A full disk, as a file-size limit on the proxy: completions from 8
// connections at once fill the ledger; every line in it is whole, the
// failures give one warning, and every exchange is still answered.
TEST_F(StandaloneUse, AFullDiskLeavesOnlyWholeLedgerLines) {
    // Room for some 45 lines; the proxy's own stderr file stays far below it.
    constexpr size_t kLimit = 16000;
    // The CA files and the trust bundle are written first, under the same
    // limit: the bundle fails (one warning) and the CA files fit.
    start({}, {"prlimit", "--fsize=" + std::to_string(kLimit), "--"});
    constexpr int kConnections = 8, kPerConnection = 10;
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&] {
            TlsPeer peer = tls_through_proxy(proxy_->port(), "127.0.0.1", h1_.port(), proxy_->ca_path());
            for (int n = 0; n < kPerConnection; ++n) {
                if (!peer.write("POST /json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}")) return;
                auto response = read_response(peer, "POST");
                if (response && response->body == kUsageJson) ++answered;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(answered.load(), kConnections * kPerConnection);
    ASSERT_TRUE(proxy_->wait_for_stderr("WARN: cannot append to usage ledger " + ledger_path() + ": File too large"));
    // The proxy is still working: the ledger's lines are all written or refused.
    ASSERT_NO_FATAL_FAILURE(one_completion());

    std::string text = read_file(ledger_path());
    EXPECT_LE(text.size(), kLimit);
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text.ends_with("\n"));
    std::vector<std::string> lines = lines_of(text);
    EXPECT_LT(lines.size(), static_cast<size_t>(kConnections * kPerConnection));
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded());
        EXPECT_EQ(parsed["tokens_out"], 34);
    }
    // One warning per run of failures (a shorter line may still fit the
    // room left and end a run), not one per refused line.
    size_t refused = static_cast<size_t>(kConnections * kPerConnection + 1) - lines.size();
    size_t warnings = count_of(proxy_->stderr_text(), "cannot append to usage ledger");
    EXPECT_GE(refused, 10u);
    EXPECT_LE(warnings, 3u) << proxy_->stderr_text();
}

// logrotate renames the ledger and the traffic log; lines go on to files at
// the configured paths, after SIGHUP at once, without it within a second.
TEST_F(StandaloneUse, RotatedLedgerAndTrafficLogGoOnAtTheirPaths) {
    for (bool hangup : {true, false}) {
        SCOPED_TRACE(hangup ? "SIGHUP" : "no signal");
        std::string traffic = files_.file(hangup ? "traffic-hup.log" : "traffic.log");
        std::remove(ledger_path().c_str());
        start({{"TOVARIN_QUIB_TRAFFIC_LOG", traffic}});
        ASSERT_NO_FATAL_FAILURE(one_completion());
        ASSERT_TRUE(wait_until([&] { return lines_of(read_file(ledger_path())).size() == 1; }));
        ASSERT_EQ(std::rename(ledger_path().c_str(), (ledger_path() + ".1").c_str()), 0);
        ASSERT_EQ(std::rename(traffic.c_str(), (traffic + ".1").c_str()), 0);
        int done = 1;
        if (hangup) {
            proxy_->child().signal(SIGHUP);
            ASSERT_TRUE(proxy_->wait_for_stderr("SIGHUP: log files are opened again"));
            ASSERT_NO_FATAL_FAILURE(one_completion());
            ++done;
            EXPECT_TRUE(wait_until([&] { return lines_of(read_file(ledger_path())).size() == 1; }));
        } else {
            // Completions until one lands in a new file at the path.
            EXPECT_TRUE(wait_until([&] {
                one_completion();
                ++done;
                return std::filesystem::exists(ledger_path()) && !read_file(ledger_path()).empty();
            }));
        }
        ASSERT_TRUE(wait_until([&] {
            return lines_of(read_file(ledger_path() + ".1")).size() + lines_of(read_file(ledger_path())).size() ==
                   static_cast<size_t>(done);
        }));
        EXPECT_FALSE(read_file(traffic).empty());
        for (const std::string& file : {ledger_path(), ledger_path() + ".1", traffic, traffic + ".1"}) {
            SCOPED_TRACE(file);
            std::string text = read_file(file);
            EXPECT_TRUE(text.ends_with("\n"));
            for (const std::string& line : lines_of(text)) {
                EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
            }
        }
        EXPECT_EQ(lines_of(read_file(traffic)).size() + lines_of(read_file(traffic + ".1")).size(),
                  static_cast<size_t>(done));
        proxy_.reset();
        std::remove((ledger_path() + ".1").c_str());
    }
}

// Other local programs on the metrics port, each holding connections open in
// its own way; a scrape among them is still answered.
TEST_F(StandaloneUse, ScrapesAreAnsweredWhateverOtherLocalClientsDo) {
    start();
    struct Case {
        const char* name;
        size_t connections;
        std::string sent;  // what each sends, then it stays silent with its connection open
        bool trickle;      // keeps sending a byte at a time
    };
    const std::string client_hello = std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(32, 'r');
    const Case cases[] = {
        {"200 idle connections", 200, "", false},
        {"200 partial heads", 200, "GET /metrics HTTP/1.1\r\nHost: x\r\n", false},
        {"a TLS ClientHello", 1, client_hello, false},
        {"a client sending a byte at a time", 1, "G", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UniqueFd> held;
        for (size_t i = 0; i < c.connections; ++i) {
            held.push_back(connect_loopback(metrics_port_));
            if (!c.sent.empty()) send_all(held.back().get(), c.sent);
        }
        std::atomic<bool> stop{false};
        std::thread trickler;
        if (c.trickle) {
            trickler = std::thread([&] {
                // A head that never ends: a byte every 200 ms until the scrape is over.
                const std::string rest = "ET /metrics HTTP/1.1\r\nX-Pad: ";
                for (size_t i = 0; !stop; ++i) {
                    char byte = i < rest.size() ? rest[i] : 'a';
                    if (::send(held[0].get(), &byte, 1, MSG_NOSIGNAL) != 1) return;
                    std::this_thread::sleep_for(200ms);
                }
            });
        }
        // A generous bound so a stuck endpoint fails the case instead of
        // hanging it; one client holding the endpoint for 5 s per connection
        // stays far beyond it.
        CommandResult result = scrape({"--max-time", "20"});
        stop = true;
        if (trickler.joinable()) trickler.join();
        EXPECT_TRUE(result.out.starts_with("HTTP/1.1 200")) << result.out << result.err;
        EXPECT_NE(result.out.find("# TYPE quib_"), std::string::npos);
    }
}

TEST(CommandLine, VersionHelpAndErrors) {
    TempDir dir;
    write_file(dir.file("ledger.jsonl"), "{\"ts\":1796119200000,\"fresh_in\":5,\"measured\":true}\nnot json\n");
    ASSERT_EQ(::mkdir(dir.file("empty-dir").c_str(), 0700), 0);
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out_regex;
        std::string err_regex;
    };
    const Case cases[] = {
        {{"--version"}, 0, "^quib-proxy [0-9]+\\.[0-9]+\\.[0-9]+\n$", "^$"},
        {{"--help"}, 0, "usage: quib-proxy", "^$"},
        {{"--bogus"}, 2, "^$", "unknown argument --bogus\nusage: quib-proxy"},
        {{"usage", "--by", "week", "--file", dir.file("ledger.jsonl")}, 2, "^$", "--by takes"},
        {{"usage", "--since", "yesterday", "--file", dir.file("ledger.jsonl")}, 2, "^$", "--since takes"},
        {{"usage", "--file", dir.file("absent.jsonl")}, 1, "^$", "cannot read .*absent.jsonl"},
        {{"usage", "--help"}, 0, "exit status: 0 .*\n.*; 2 bad arguments", "^$"},
        // A price file that cannot be used: the report without costs, and a failure status.
        {{"usage", "--file", dir.file("ledger.jsonl"), "--prices", dir.file("absent.json")}, 1, "\nTOTAL .* n/a\n",
         "cannot use price file .*absent.json"},
        {{"usage", "--file", dir.file("ledger.jsonl"), "--json"}, 0, "\"total\":\\{[^}]*\"fresh_in\":5",
         "skipped 1 malformed line"},
        // Many ledgers sum as one; each file's malformed lines are named.
        {{"usage", "--file", dir.file("ledger.jsonl"), "--file", dir.path(), "--json"}, 0,
         "\"total\":\\{[^}]*\"fresh_in\":10,",
         "skipped 1 malformed line\\(s\\) in .*/ledger.jsonl\nquib-proxy usage: skipped 1 malformed line\\(s\\) in "
         ".*/ledger.jsonl\n$"},
        {{"usage", "--file", dir.file("ledger.jsonl"), "--file", dir.file("absent.jsonl")}, 1, "^$",
         "^quib-proxy usage: cannot read .*absent.jsonl: No such file or directory\n$"},
        {{"usage", "--file", dir.file("empty-dir")}, 1, "^$", "cannot read .*empty-dir: no \\*.jsonl ledger in it"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {QUIB_PROXY_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        CommandResult result = run_command(argv, 60s, clean_proxy_env());
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        EXPECT_TRUE(std::regex_search(result.out, std::regex(c.out_regex))) << result.out;
        EXPECT_TRUE(std::regex_search(result.err, std::regex(c.err_regex))) << result.err;
    }
    // Standard input, gzip-compressed, beside a file.
    CommandResult piped = run_command({"sh", "-c",
                                       "gzip -c " + dir.file("ledger.jsonl") + " | " + QUIB_PROXY_BINARY +
                                           " usage --json --file - --file " + dir.file("ledger.jsonl")},
                                      60s, clean_proxy_env());
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_TRUE(std::regex_search(piped.out, std::regex("\"total\":\\{[^}]*\"fresh_in\":10,"))) << piped.out;
    EXPECT_NE(piped.err.find("skipped 1 malformed line(s) in standard input\n"), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace quib::test
