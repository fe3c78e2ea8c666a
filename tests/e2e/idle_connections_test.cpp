// Idle connections hold no thread: blind tunnels and intercepted HTTP/1.1
// connections park once their bytes stop, so a proxy holding many of them
// runs on a handful of threads; closing them gives every descriptor back.
// The default run holds a few hundred; QUIB_SOAK=1 holds thousands (scaled
// to the descriptor limit this process finds).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quib/base64.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

// Threads the proxy may hold per idle connection, on top of those it runs with.
constexpr double kThreadsPerIdleConnection = 0.05;
constexpr size_t kDefaultConnections = 100;  // of each kind
constexpr size_t kSoakConnections = 3000;
// Descriptors this process needs per connection of either kind: its client
// socket and the server's side.
constexpr size_t kOwnDescriptorsPerConnection = 2;

// How many connections of each kind to hold: the soak size when asked for,
// and never more than this process's descriptors allow (the proxy's own
// limit is raised to its hard limit at start-up, the same as ours).
size_t connections_to_hold() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const char* soak = std::getenv("QUIB_SOAK");
    size_t wanted = soak != nullptr && std::string(soak) == "1" ? kSoakConnections : kDefaultConnections;
    size_t room = limit.rlim_cur > 256 ? (limit.rlim_cur - 256) / (2 * kOwnDescriptorsPerConnection) : 0;
    return std::min(wanted, room);
}

TEST(IdleConnections, ParkWithoutThreadsAndGiveEverythingBackWhenClosed) {
    const size_t n = connections_to_hold();
    ASSERT_GE(n, 50u) << "the descriptor limit leaves no room for the test";
    TestCa ca = make_test_ca("Upstream Test CA");
    LoopbackServer blind_upstream(echo_until_end);
    TlsServer tls_upstream(issue_test_leaf(ca, {"localhost"}), [](TlsPeer& peer) {
        while (auto request = read_request(peer)) {
            peer.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
        }
    });
    TempDir files;
    write_file(files.file("upstream-ca.pem"), ca.cert_pem);
    ProxyProcess proxy(EnvOverrides{
        {"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files.file("upstream-ca.pem")},
        {"TOVARIN_QUIB_WHITELIST", base64_encode(R"({"version":1,"rules":[{"host":"localhost","provider":"anthropic"}]})")},
    });
    const pid_t pid = proxy.child().pid();
    const size_t threads_before = thread_count(pid);
    const size_t descriptors_before = open_descriptors(pid);

    std::vector<UniqueFd> tunnels;
    std::vector<TlsPeer> intercepted;
    for (size_t i = 0; i < n; ++i) {
        std::string answer;
        tunnels.push_back(open_tunnel(proxy.port(), "127.0.0.1:" + std::to_string(blind_upstream.port()), &answer));
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << i << ": " << answer << proxy.stderr_text();
        send_all(tunnels.back().get(), "ping");
        ASSERT_EQ(read_exact(tunnels.back().get(), 4), "ping") << i;

        intercepted.push_back(tls_through_proxy(proxy.port(), "localhost", tls_upstream.port(), proxy.ca_path()));
        ASSERT_TRUE(intercepted.back().write("GET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        ASSERT_TRUE(read_response(intercepted.back()).has_value()) << i;
    }
    const size_t held = 2 * n;
    const auto budget = threads_before + static_cast<size_t>(kThreadsPerIdleConnection * static_cast<double>(held));
    size_t threads = 0;
    EXPECT_TRUE(wait_until([&] {
        threads = thread_count(pid);
        return threads <= budget;
    })) << threads << " threads for " << held << " idle connections (" << threads_before << " before)";
    RecordProperty("idle_connections", static_cast<int>(held));
    RecordProperty("threads_while_idle", static_cast<int>(threads));
    // Two descriptors per blind tunnel, three per intercepted connection.
    size_t descriptors_held = open_descriptors(pid) - descriptors_before;
    EXPECT_LE(descriptors_held, n * 2 + n * 3);
    RecordProperty("descriptors_per_connection_x100", static_cast<int>(descriptors_held * 100 / held));

    // Every idle connection still answers at once, parked or not.
    for (size_t i = 0; i < n; i += n / 10) {
        send_all(tunnels[i].get(), "again");
        ASSERT_EQ(read_exact(tunnels[i].get(), 5), "again") << i;
        ASSERT_TRUE(intercepted[i].write("GET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        ASSERT_TRUE(read_response(intercepted[i]).has_value()) << i;
    }

    tunnels.clear();
    intercepted.clear();
    size_t descriptors = 0;
    EXPECT_TRUE(wait_until([&] {
        descriptors = open_descriptors(pid);
        return descriptors <= descriptors_before;
    })) << descriptors << " descriptors left, " << descriptors_before << " before";
}

}  // namespace
}  // namespace quib::test
