// The finaliser thread and its bounded queue.
#include "exchange/finaliser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exchange/proxy_state.h"
#include "exchange/append_file.h"
#include "support/process.h"

namespace quib {
namespace {

// A process state whose only output of note is a traffic log in a temporary directory.
struct LoggedState {
    test::TempDir dir;
    std::string path = dir.file("traffic.log");
    ProxyState state;
    LoggedState() {
        state.traffic_log = std::move(AppendFile::open(path, "traffic log", 0644).value());
    }
    // The hosts of the logged lines, in file order.
    std::vector<std::string> hosts() const {
        std::vector<std::string> out;
        std::string text = test::read_file(path);
        for (size_t at = text.find("\"host\":\""); at != std::string::npos; at = text.find("\"host\":\"", at + 1)) {
            size_t start = at + 8;
            out.push_back(text.substr(start, text.find('"', start) - start));
        }
        return out;
    }
};

FinishJob job(std::string host) {
    FinishJob j;
    j.outcome.host = std::move(host);
    return j;
}

TEST(Finaliser, HeldQueueLosesNothingAndNeverBlocksTheCaller) {
    LoggedState s;
    Finaliser finaliser(s.state, 3);
    finaliser.hold_for_test(true);
    // Every submit returns at once: the first three wait in the queue, the
    // rest are finalised by the caller while the thread is held.
    for (int i = 0; i < 7; ++i) finaliser.submit(job("h" + std::to_string(i)));
    EXPECT_EQ(finaliser.queued(), 3u);
    EXPECT_EQ(s.hosts(), (std::vector<std::string>{"h3", "h4", "h5", "h6"}));

    finaliser.hold_for_test(false);
    finaliser.drain();
    EXPECT_EQ(s.hosts(), (std::vector<std::string>{"h3", "h4", "h5", "h6", "h0", "h1", "h2"}));
    // Drained: later jobs are finalised in place.
    finaliser.submit(job("late"));
    EXPECT_EQ(s.hosts().back(), "late");
}

TEST(Finaliser, CompletesJobsInOrderWithTheirEndTime) {
    LoggedState s;
    Finaliser finaliser(s.state);
    for (int i = 0; i < 50; ++i) {
        FinishJob j = job("h" + std::to_string(i));
        j.outcome.start_ms = 1000;
        j.outcome.end_ms = 1000 + static_cast<uint64_t>(i);
        // Filled in by the finaliser thread before the outputs run.
        j.complete = [](ExchangeOutcome& o, std::optional<std::string>&) { o.status = 201; };
        finaliser.submit(std::move(j));
    }
    finaliser.drain();
    std::vector<std::string> hosts = s.hosts();
    ASSERT_EQ(hosts.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(hosts[static_cast<size_t>(i)], "h" + std::to_string(i));
    std::string text = test::read_file(s.path);
    EXPECT_NE(text.find("\"host\":\"h7\",\"method\":null,\"path\":null,\"status\":201,\"tx\":0,\"rx\":0,\"ms\":7}"),
              std::string::npos)
        << text;
}

TEST(Finaliser, SmallJobsRunInPlaceOnlyWhenNothingWaitsAheadOfThem) {
    LoggedState s;
    Finaliser finaliser(s.state);
    auto small = [](std::string host) {
        FinishJob j = job(std::move(host));
        j.work_bytes = kMaxInPlaceFinishBytes;
        return j;
    };
    // The thread idles: a small job is finalised before submit returns.
    finaliser.submit(small("small-idle"));
    EXPECT_EQ(s.hosts(), (std::vector<std::string>{"small-idle"}));
    EXPECT_EQ(finaliser.queued(), 0u);

    // A job waits in the queue: a small one goes behind it, so the order holds.
    finaliser.hold_for_test(true);
    FinishJob big = job("big");
    big.work_bytes = kMaxInPlaceFinishBytes + 1;
    finaliser.submit(std::move(big));
    finaliser.submit(small("small-behind"));
    EXPECT_EQ(finaliser.queued(), 2u);
    finaliser.hold_for_test(false);
    finaliser.drain();
    EXPECT_EQ(s.hosts(), (std::vector<std::string>{"small-idle", "big", "small-behind"}));
}

}  // namespace
}  // namespace quib
