// Many proxies summed by Prometheus, with the configuration and recording
// rules the README documents (docs/fleet/): a real Prometheus server scrapes
// two proxies (one found by its static target, one by file-based discovery),
// and its sums of tokens and cost equal the two ledgers read together by
// `quib-proxy usage --json --file A --file B`.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/ledger_proxy.h"
#include "support/net.h"
#include "support/process.h"

namespace quib::test {
namespace {

const std::string kFleetDocs = std::string(QUIB_TEST_SOURCE_DIR) + "/../docs/fleet/";

// `text` with `from` replaced by `to`; the test fails when `from` is not in it,
// so the documented file cannot drift from what is tested.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The query API's answer as {labels as text: value}; empty while Prometheus
// has no result.
std::map<std::string, double> query(uint16_t port, const std::string& promql) {
    CommandResult result = run_command({"curl", "-sS", "--max-time", "10", "-G",
                                        "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query",
                                        "--data-urlencode", "query=" + promql});
    std::map<std::string, double> out;
    auto json = nlohmann::json::parse(result.out, nullptr, false);
    if (json.is_discarded() || json.value("status", "") != "success") return out;
    for (const auto& sample : json["data"]["result"]) {
        out[sample["metric"].dump()] = std::stod(sample["value"][1].get<std::string>());
    }
    return out;
}

// Polls `done` every 100 ms until it holds or `limit` has passed.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

TEST(FleetMetrics, PrometheusSumsTwoProxiesAsTheirLedgersDo) {
    CommandResult which = run_command({"sh", "-c", "command -v prometheus && command -v promtool"});
    ASSERT_EQ(which.exit_code, 0) << "prometheus and promtool are not installed (Debian package prometheus): "
                                     "run scripts/install-deps.sh --tests";
    LedgerProxy a, b;
    a.complete({{"claude-sonnet-4-5", 1200, 30000, 400}, {"claude-haiku-4-5-20251001", 80, 0, 20}});
    b.complete({{"claude-sonnet-4-5", 7, 100, 3000}, {"claude-sonnet-4-5", 10, 0, 1}, {"gpt-4o", 500, 0, 50}});

    // The documented files, pointed at this test's proxies and files, and
    // scraped and evaluated every second instead of every 15.
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("targets").c_str(), 0700), 0);
    std::string config = read_file(kFleetDocs + "prometheus.yml");
    config = replaced(config, "scrape_interval: 15s", "scrape_interval: 1s");
    config = replaced(config, "evaluation_interval: 15s", "evaluation_interval: 1s");
    config = replaced(config, "/etc/prometheus/quib-proxy.rules.yml", kFleetDocs + "quib-proxy.rules.yml");
    config = replaced(config, "'127.0.0.1:9464'", "'127.0.0.1:" + std::to_string(a.metrics_port()) + "'");
    config = replaced(config, "/etc/prometheus/quib-proxy-targets/*.json", dir.file("targets") + "/*.json");
    config = replaced(config, "refresh_interval: 30s", "refresh_interval: 1s");
    write_file(dir.file("prometheus.yml"), config);
    write_file(dir.file("targets/sandboxes.json"),
               replaced(read_file(kFleetDocs + "quib-proxy-targets.json"), "127.0.0.1:9465",
                        "127.0.0.1:" + std::to_string(b.metrics_port())));

    for (const std::vector<std::string>& check :
         {std::vector<std::string>{"promtool", "check", "config", dir.file("prometheus.yml")},
          {"promtool", "check", "rules", kFleetDocs + "quib-proxy.rules.yml"},
          {"promtool", "test", "rules", kFleetDocs + "quib-proxy.rules.test.yml"}}) {
        SCOPED_TRACE(check[1] + " " + check[2]);
        CommandResult result = run_command(check);
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    }

    uint16_t port = free_port();
    ChildProcess prometheus({"prometheus", "--config.file=" + dir.file("prometheus.yml"),
                             "--storage.tsdb.path=" + dir.file("data"),
                             "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                            {}, dir.path());

    CommandResult ledgers = run_command(
        {QUIB_PROXY_BINARY, "usage", "--json", "--file", a.ledger_path(), "--file", b.ledger_path()}, 60s,
        clean_proxy_env());
    ASSERT_EQ(ledgers.exit_code, 0) << ledgers.err;
    auto total = nlohmann::json::parse(ledgers.out)["total"];
    ASSERT_EQ(total["requests"], 5);

    const std::map<std::string, uint64_t> expected_tokens = {
        {"fresh_input", total["fresh_in"]},
        {"cache_read", total["cache_read_tokens"]},
        {"output", total["tokens_out"]},
    };
    // Both proxies up, and the rules evaluated over both.
    std::map<std::string, double> tokens;
    std::map<std::string, double> cost;
    bool summed = poll_until(
        [&] {
            if (query(port, "up == 1").size() != 2) return false;
            tokens.clear();
            for (const auto& [labels, value] : query(port, "sum by (kind) (model:quib_tokens:sum)")) {
                tokens[nlohmann::json::parse(labels)["kind"]] = value;
            }
            cost = query(port, "quib:cost_usd:sum");
            for (const auto& [kind, value] : expected_tokens) {
                if (tokens[kind] != static_cast<double>(value)) return false;
            }
            return !cost.empty();
        },
        60s);
    EXPECT_TRUE(summed) << prometheus.stderr_text();
    for (const auto& [kind, value] : expected_tokens) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(tokens[kind], static_cast<double>(value));
    }
    // Both ledgers' priced lines: the unpriced model's lines have no cost in
    // either (the ledger total is null because of them).
    ASSERT_EQ(cost.size(), 1u);
    EXPECT_TRUE(total["cost_usd"].is_null());
    EXPECT_LT(total["priced_share"].get<double>(), 1.0);
    EXPECT_NEAR(cost.begin()->second, total["priced_cost_usd"].get<double>(), 1e-6);
    EXPECT_GT(cost.begin()->second, 0.0);
}

}  // namespace
}  // namespace quib::test
