// The proxy binary at its descriptor limits: a low soft limit is raised to
// the hard one, a blind tunnel holds only its two sockets, and at a hard
// limit it cannot raise, the proxy neither spins nor floods its log and
// serves again once descriptors are free.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/net.h"
#include "support/proxy_process.h"

namespace quib::test {
namespace {

// User plus system CPU time of a process, in clock ticks.
uint64_t cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // Fields from the state on: utime and stime are the 12th and 13th.
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12) utime = std::stoull(field);
        if (i == 13) stime = std::stoull(field);
    }
    return utime + stime;
}

// This test process holds both ends of every tunnel's server side too.
void raise_own_descriptor_limit() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// A tunnel through the proxy to `port` that echoes a byte back; false (not
// a hang) when the proxy does not answer within the receive limit.
bool tunnel_echoes(uint16_t proxy_port, uint16_t port) {
    UniqueFd fd = connect_loopback(proxy_port);
    if (!fd.valid()) return false;
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string connect = "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n";
    if (::send(fd.get(), connect.data(), connect.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(connect.size())) {
        return false;
    }
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
        if (::read(fd.get(), &c, 1) != 1) return false;
        head += c;
    }
    if (!head.starts_with("HTTP/1.1 200")) return false;
    if (::send(fd.get(), "x", 1, MSG_NOSIGNAL) != 1) return false;
    return ::read(fd.get(), &c, 1) == 1 && c == 'x';
}

TEST(DescriptorLimits, ALowSoftLimitIsRaisedAndEachBlindTunnelHoldsTwoDescriptors) {
    ASSERT_NO_FATAL_FAILURE(raise_own_descriptor_limit());
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
    ASSERT_GE(hard, 2048u) << "the test needs room for 500 tunnels";
    LoopbackServer server(echo_until_end);
    ProxyProcess proxy({}, {"prlimit", "--nofile=256:" + std::to_string(hard), "--"});
    EXPECT_NE(proxy.stderr_text().find("descriptor limit " + std::to_string(hard) + "\n"), std::string::npos)
        << proxy.stderr_text();

    constexpr size_t kTunnels = 500;
    size_t before = open_descriptors(proxy.child().pid());
    std::vector<UniqueFd> tunnels;
    for (size_t i = 0; i < kTunnels; ++i) {
        std::string answer;
        tunnels.push_back(open_tunnel(proxy.port(), "127.0.0.1:" + std::to_string(server.port()), &answer));
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << i << ": " << answer << proxy.stderr_text();
    }
    // Every tunnel carries bytes both ways while all are open.
    for (size_t i = 0; i < kTunnels; ++i) {
        std::string ping = "ping " + std::to_string(i);
        send_all(tunnels[i].get(), ping);
        ASSERT_EQ(read_exact(tunnels[i].get(), ping.size()), ping) << i;
    }
    size_t held = open_descriptors(proxy.child().pid()) - before;
    RecordProperty("descriptors_per_blind_tunnel_x100", static_cast<int>(held * 100 / kTunnels));
    EXPECT_LE(held, kTunnels * 2) << "descriptors for " << kTunnels << " tunnels";
    tunnels.clear();
}

TEST(DescriptorLimits, AtAHardLimitTheProxyWaitsQuietlyAndServesAgainOnceDescriptorsFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime needs descriptors of its own (it probes memory
    // through a pipe), so a proxy without any left fails inside it.
    GTEST_SKIP() << "the sanitizer runtime cannot work without free descriptors";
#endif
    ASSERT_NO_FATAL_FAILURE(raise_own_descriptor_limit());
    LoopbackServer server(echo_until_end);
    auto started = std::chrono::steady_clock::now();
    ProxyProcess proxy({}, {"prlimit", "--nofile=128:128", "--"});
    pid_t pid = proxy.child().pid();

    // Far more tunnels than 128 descriptors hold, all kept open; those past
    // the limit wait in the listen queue or fail their upstream connect.
    std::vector<UniqueFd> clients;
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 150; ++i) {
        clients.push_back(connect_loopback(proxy.port()));
        send_all(clients.back().get(), connect);
    }
    ASSERT_TRUE(proxy.wait_for_stderr("accept error: Too many open files")) << proxy.stderr_text();

    // Bounded work while stuck: over this interval the process uses a small
    // part of one core, and its log has an accept-error line per interval at
    // most.
    auto start = std::chrono::steady_clock::now();
    uint64_t ticks_before = cpu_ticks(pid);
    std::this_thread::sleep_for(3s);
    uint64_t ticks = cpu_ticks(pid) - ticks_before;
    double elapsed_ticks = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() *
                           static_cast<double>(::sysconf(_SC_CLK_TCK));
    RecordProperty("cpu_percent_at_limit", static_cast<int>(100.0 * static_cast<double>(ticks) / elapsed_ticks));
    EXPECT_LT(static_cast<double>(ticks), 0.25 * elapsed_ticks) << ticks << " ticks";
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    size_t accept_lines = count_of(proxy.stderr_text(), "accept error: ");
    EXPECT_LE(static_cast<double>(accept_lines), seconds / 5 + 2) << proxy.stderr_text().substr(0, 4096);
    ASSERT_TRUE(proxy.child().running());

    // Descriptors free: a fresh tunnel works again.
    clients.clear();
    EXPECT_TRUE(wait_until([&] { return tunnel_echoes(proxy.port(), server.port()); })) << proxy.stderr_text();
}

}  // namespace
}  // namespace quib::test
