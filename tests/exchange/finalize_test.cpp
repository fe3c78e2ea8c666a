// The finaliser's traffic-log step.
#include "exchange/finalize.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "quib/clock.h"
#include "support/process.h"

namespace quib {
namespace {

TEST(TrafficLogLine, KeysInOrderNullsAndEscapes) {
    struct Case {
        const char* name;
        ExchangeOutcome outcome;
        std::string line;
    };
    ExchangeOutcome full;
    full.host = "api.example";
    full.method = "POST";
    full.path = "/v1/messages?q=\"a\\b\"";
    full.status = 200;
    full.bytes_tx = 123;
    full.bytes_rx = 4567;
    ExchangeOutcome bare;
    bare.host = "h";
    const Case cases[] = {
        {"all fields", full,
         R"({"ts":1700000000000,"host":"api.example","method":"POST","path":"/v1/messages?q=\"a\\b\"","status":200,"tx":123,"rx":4567,"ms":42})"
         "\n"},
        {"no method, path or status", bare, R"({"ts":1700000000000,"host":"h","method":null,"path":null,"status":null,"tx":0,"rx":0,"ms":42})"
                                            "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(traffic_log_line(c.outcome, 1700000000000, 42), c.line);
    }
}

TEST(FinalizeExchange, AppendsOneLinePerExchangeWithLatency) {
    test::TempDir dir;
    std::string path = dir.file("traffic.log");
    ProxyState state;
    state.traffic_log = std::make_unique<TrafficLog>();
    state.traffic_log->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    state.traffic_log->path = path;

    ExchangeOutcome later;  // a start time after the clock: latency 0
    later.host = "a";
    later.start_ms = now_ms() + 3600 * 1000;
    finalize_exchange(state, later);
    ExchangeOutcome earlier;
    earlier.host = "b";
    earlier.start_ms = now_ms() - 5000;
    finalize_exchange(state, earlier);

    std::string text = test::read_file(path);
    size_t split = text.find('\n');
    ASSERT_NE(split, std::string::npos);
    std::string first = text.substr(0, split), second = text.substr(split + 1);
    EXPECT_TRUE(first.ends_with(",\"ms\":0}")) << first;
    EXPECT_NE(first.find("\"host\":\"a\""), std::string::npos);
    EXPECT_NE(second.find("\"host\":\"b\""), std::string::npos);
    uint64_t ms = std::stoull(second.substr(second.rfind(':') + 1));
    EXPECT_GE(ms, 5000u);
    EXPECT_TRUE(second.ends_with("}\n"));
}

}  // namespace
}  // namespace quib
