// The proxy binary end to end: start-up lines, the CONNECT front end and
// blind tunnels to loopback servers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdlib>
#include <set>

#include <atomic>
#include <future>
#include <thread>

#include "support/net.h"
#include "support/proxy_process.h"

namespace quib::test {
namespace {

// The start-up lines must appear in this order, but other lines may sit between them. The
// traffic-log and listening entries are prefixes, because their paths and port vary.
TEST(StartUp, LogsItsLinesInOrder) {
    TempDir dir;
    ProxyProcess proxy(EnvOverrides{{"TOVARIN_QUIB_TRAFFIC_LOG", dir.file("traffic.log")}});
    std::string err = proxy.stderr_text();
    std::string port = std::to_string(proxy.port());
    const char* expected[] = {
        "[quib-proxy] no TOVARIN_QUIB_CRED: running in log-only mode (no backend reporting)\n",
        "[quib-proxy] decrypt-all OFF: decrypt known providers only (blind-tunnel the rest)\n",
        "[quib-proxy] capture-all traffic log at ",
        "[quib-proxy] whitelist: 0 rules, default_action=meter\n",
        "[quib-proxy] listening on 127.0.0.1:",
    };
    // Each search starts at the previous match, so a line printed out of order is not found and
    // the assertion fails.
    size_t at = 0;
    for (const char* line : expected) {
        SCOPED_TRACE(line);
        size_t found = err.find(line, at);
        ASSERT_NE(found, std::string::npos) << err;
        at = found;
    }
    // The listening line must name the port the harness reports. The trailing newline keeps a
    // longer port number from matching.
    EXPECT_NE(err.find("listening on 127.0.0.1:" + port + "\n"), std::string::npos);
}

// An empty TOVARIN_QUIB_TRAFFIC_LOG is expected to count as unset, so the capture log falls back
// to TOVARIN_QUIB_LOG_FILE. The padded, mixed-case " On " must still switch decrypt-all on.
TEST(StartUp, DecryptAllAndLogFileFallback) {
    TempDir dir;
    ProxyProcess proxy({{"TOVARIN_QUIB_PROXY_DECRYPT_ALL", " On "},
                        {"TOVARIN_QUIB_TRAFFIC_LOG", ""},
                        {"TOVARIN_QUIB_LOG_FILE", dir.file("t.log")}});
    std::string err = proxy.stderr_text();
    EXPECT_NE(err.find("[quib-proxy] decrypt-all ON: decrypt every host\n"), std::string::npos);
    EXPECT_NE(err.find("capture-all traffic log at " + dir.file("t.log") + "\n"), std::string::npos);
}

// A traffic log that cannot be opened only produces a warning carrying the OS error text and
// number. The proxy still starts.
TEST(StartUp, UnopenableTrafficLogWarnsAndServes) {
    ProxyProcess proxy(EnvOverrides{{"TOVARIN_QUIB_TRAFFIC_LOG", "/nonexistent-dir/t.log"}});
    EXPECT_NE(proxy.stderr_text().find("WARN: cannot open traffic log /nonexistent-dir/t.log: No such file or directory (os error 2)"),
              std::string::npos);
}

// A loopback listener holds the port, so the proxy's bind must fail. The proxy runs as a bare
// child with a clean environment and a CA path in the temporary directory. It must exit with
// status 1 and print one FATAL line naming the port and the OS error.
TEST(StartUp, PortInUseIsFatal) {
    LoopbackServer holder([](UniqueFd) {});
    TempDir dir;
    EnvOverrides env = clean_proxy_env();
    env["TOVARIN_QUIB_PROXY_PORT"] = std::to_string(holder.port());
    env["TOVARIN_QUIB_PROXY_CA"] = dir.file("ca.pem");
    ChildProcess child({QUIB_PROXY_BINARY}, env, dir.path());
    auto status = child.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(child.stderr_text().find("[quib-proxy] FATAL: cannot bind 127.0.0.1:" + std::to_string(holder.port()) +
                                       ": Address already in use (os error 98)\n"),
              std::string::npos)
        << child.stderr_text();
}

// A fresh proxy is started for each signal, because the first signal ends the process. Both
// SIGTERM and SIGINT must give exit status 0.
TEST(StartUp, StopSignalsEndTheProcessWithStatusZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        ProxyProcess proxy;
        proxy.child().signal(sig);
        EXPECT_EQ(proxy.child().wait_exit(), std::optional<int>(0));
    }
}

// Only an upper-case CONNECT is accepted. A GET and a lower-case connect both get a bare 405, and
// then the connection closes, which read_to_end shows by returning.
TEST(ConnectFrontEnd, RefusesOtherMethodsWith405) {
    ProxyProcess proxy;
    for (std::string request : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "connect x:443 HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(request);
        UniqueFd fd = connect_loopback(proxy.port());
        send_all(fd.get(), request);
        EXPECT_EQ(read_to_end(fd.get()), "HTTP/1.1 405 Method Not Allowed\r\n\r\n");
    }
}

// free_port gives a port with no listener, so the upstream connect is refused. The client still
// gets 200 first, then a close with no data, and the proxy logs exactly one connection error.
TEST(ConnectFrontEnd, RefusedUpstreamGets200ThenCloseAndOneErrorLine) {
    ProxyProcess proxy;
    uint16_t dead = free_port();
    std::string answer;
    UniqueFd fd = open_tunnel(proxy.port(), "127.0.0.1:" + std::to_string(dead), &answer);
    EXPECT_EQ(answer, "HTTP/1.1 200 Connection Established\r\n\r\n");
    EXPECT_EQ(read_to_end(fd.get()), "");
    ASSERT_TRUE(proxy.wait_for_stderr("conn error: "));
    std::string err = proxy.stderr_text();
    EXPECT_EQ(count_of(err, "conn error: "), 1u);
    EXPECT_NE(err.find("conn error: Connection refused (os error 111)"), std::string::npos) << err;
}

// Hosts containing a NUL, another control byte or DEL must fail at name lookup just as an
// unresolvable name does. Each case still gets 200 and then a close, adds one lookup error, and
// never reaches the loopback server.
TEST(ConnectFrontEnd, HostsWithControlCharactersFailLikeUnresolvableOnes) {
    ProxyProcess proxy;
    std::atomic<int> accepted{0};
    LoopbackServer server([&](UniqueFd) { ++accepted; });
    const std::string port = std::to_string(server.port());
    // The explicit length 18 keeps the embedded NUL and the bytes after it. A plain literal would
    // end the string at the NUL.
    const std::string hosts[] = {std::string("localhost\0.invalid", 18), "localhost\x01", "localhost\x7f", "nonexistent.invalid"};
    for (size_t i = 0; i < std::size(hosts); ++i) {
        SCOPED_TRACE(i);
        std::string answer;
        UniqueFd fd = open_tunnel(proxy.port(), hosts[i] + ":" + port, &answer);
        EXPECT_EQ(answer, "HTTP/1.1 200 Connection Established\r\n\r\n");
        EXPECT_EQ(read_to_end(fd.get()), "");
        // Waiting for the (i + 1)-th error ties each case to its own log line before the next case
        // starts.
        ASSERT_TRUE(proxy.wait_for_stderr_count("conn error: failed to lookup address information: ", i + 1));
    }
    EXPECT_EQ(count_of(proxy.stderr_text(), "conn error: "), std::size(hosts));
    EXPECT_EQ(accepted.load(), 0);
}

TEST(ConnectFrontEnd, BytesAfterTheHeadReachTheUpstreamWhicheverWayTheyArrive) {
    // The cases run one after the other, so the n-th upstream connection is the n-th case's.
    std::promise<std::string> received[3];
    std::atomic<size_t> next{0};
    // The shared counter hands each accepted connection the next promise, in arrival order.
    LoopbackServer server([&](UniqueFd conn) { received[next++].set_value(read_to_end(conn.get())); });
    ProxyProcess proxy;
    const std::string line = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\r\n";
    const std::string payload = pattern_bytes(5000, 4);
    // A head without an empty line ends after 16385 bytes; the rest is tunnel data.
    const std::string overlong = line + "X-Long: " + std::string(20000, 'x');
    struct Case {
        const char* name;
        // Written one after the other.
        std::vector<std::string> writes;
        // What the upstream must receive.
        std::string tunnelled;
    };
    const Case cases[] = {
        {"head and data in one write", {line + "\r\n" + payload}, payload},
        {"empty line split across writes", {line + "\r", "\n" + payload}, payload},
        {"overlong head", {overlong}, overlong.substr(16385)},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        UniqueFd fd = connect_loopback(proxy.port());
        for (const std::string& bytes : c.writes) send_all(fd.get(), bytes);
        // The 200 must arrive even when the head's empty line is split across writes or never
        // comes.
        EXPECT_EQ(read_until(fd.get(), "\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
        ::shutdown(fd.get(), SHUT_WR);
        EXPECT_EQ(sha256_hex(received[i].get_future().get()), sha256_hex(c.tunnelled));
    }
}

// The server reads the whole upload before it sends anything. The client's 1 MiB send_all
// therefore has to finish while nothing flows back, which needs the proxy to relay upward without
// waiting on the other direction.
TEST(BlindTunnel, CarriesAMebibyteEachWayInLargeBursts) {
    const std::string up = pattern_bytes(1 << 20, 7);
    const std::string down = pattern_bytes(1 << 20, 9);
    std::promise<std::string> received_up;
    LoopbackServer server([&](UniqueFd conn) {
        received_up.set_value(read_exact(conn.get(), up.size()));
        send_all(conn.get(), down);
    });
    ProxyProcess proxy;
    UniqueFd fd = open_tunnel(proxy.port(), "127.0.0.1:" + std::to_string(server.port()));
    send_all(fd.get(), up);
    // Hashes are compared, so a mismatch prints two short digests instead of megabytes of data.
    EXPECT_EQ(sha256_hex(read_exact(fd.get(), down.size())), sha256_hex(down));
    EXPECT_EQ(sha256_hex(received_up.get_future().get()), sha256_hex(up));
}

// The server sends 300 KiB, half-closes, and then keeps reading. The client must get every byte
// followed by end-of-stream, and must still be able to send afterwards, so one direction finishing
// must not tear down the other.
TEST(BlindTunnel, ServerClosingFirstStillDeliversEverythingAndClientMaySend) {
    const std::string down = pattern_bytes(300 * 1024, 3);
    std::promise<std::string> late;
    LoopbackServer server([&](UniqueFd conn) {
        send_all(conn.get(), down);
        ::shutdown(conn.get(), SHUT_WR);
        late.set_value(read_to_end(conn.get()));
    });
    ProxyProcess proxy;
    UniqueFd fd = open_tunnel(proxy.port(), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(sha256_hex(read_to_end(fd.get())), sha256_hex(down));
    send_all(fd.get(), "after the server finished");
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(late.get_future().get(), "after the server finished");
}

TEST(BlindTunnel, TlsEndToEndWithTheServersOwnCertificate) {
    TempDir dir;
    auto made = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                             "-nodes", "-days", "2", "-subj", "/CN=quib blind test server", "-addext",
                             "subjectAltName=IP:127.0.0.1", "-keyout", dir.file("key.pem"), "-out",
                             dir.file("cert.pem")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string page = pattern_bytes(100 * 1024, 5);
    write_file(dir.file("page.bin"), page);
    // The port is only chosen here. s_server binds it later, so the first fetches may hit a port
    // that is not yet listening.
    uint16_t tls_port = free_port();
    ChildProcess server({"openssl", "s_server", "-quiet", "-WWW", "-accept", std::to_string(tls_port), "-cert",
                         dir.file("cert.pem"), "-key", dir.file("key.pem")},
                        {}, dir.path(), dir.path());
    ProxyProcess proxy;
    std::string url = "https://127.0.0.1:" + std::to_string(tls_port) + "/page.bin";
    CommandResult fetched;
    // curl -p forces a CONNECT tunnel through the proxy. Only errors that mean "not listening yet"
    // are retried, up to 200 times at 20 ms. Any other failure breaks out at once to be reported.
    for (int attempt = 0; attempt < 200; ++attempt) {
        fetched = run_command({"curl", "-sS", "-v", "-p", "-x", proxy.proxy_url(), "--cacert", dir.file("cert.pem"),
                               "-o", dir.file("got.bin"), url});
        if (fetched.exit_code == 0) break;
        // s_server may still be starting: its port refuses until it listens.
        if (fetched.err.find("Connection refused") == std::string::npos &&
            fetched.err.find("Connection reset") == std::string::npos &&
            fetched.err.find("SSL_ERROR_SYSCALL") == std::string::npos)
            break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
    EXPECT_EQ(sha256_hex(read_file(dir.file("got.bin"))), sha256_hex(page));
    EXPECT_NE(fetched.err.find("CN=quib blind test server"), std::string::npos) << fetched.err;
}

// The descriptor numbers `pid` has open.
std::set<int> open_descriptor_numbers(pid_t pid) {
    std::set<int> numbers;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return numbers;
    while (dirent* entry = ::readdir(dir)) {
        // Skips the "." and ".." entries. Every other entry name is a descriptor number.
        if (entry->d_name[0] != '.') numbers.insert(std::atoi(entry->d_name));
    }
    ::closedir(dir);
    return numbers;
}

// Lowers the soft descriptor limit of `pid` so that exactly `free` numbers
// stay free for it.
void leave_free_descriptors(pid_t pid, int free) {
    // Descriptors already open above the new limit stay usable. Only new descriptors are limited
    // to numbers below it.
    std::set<int> open = open_descriptor_numbers(pid);
    ASSERT_FALSE(open.empty());
    int limit = 0;
    // Counts upward until the required count of unused numbers lies below the limit. With
    // {0,1,2,3,5} open and 3 wanted, the free numbers are 4, 6 and 7, and the limit ends at 8.
    for (int seen = 0; seen < free; ++limit) {
        if (!open.contains(limit)) ++seen;
    }
    rlimit current{};
    // Reads both limits first, so that only the soft one changes and the hard limit is kept.
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &current), 0);
    current.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &current, nullptr), 0);
}

// Runs the same bulk transfer and half-close checks twice: once with the normal descriptor limit,
// and once with too few free descriptors for the relay to get a pipe.
TEST(BlindTunnel, BulkBothWaysAndHalfClosesWhetherOrNotAPipeCanBeHad) {
    struct Case {
        const char* name;
        // Descriptors left free before the tunnel opens; 0 leaves the limit as it is.
        int free_descriptors;
    };
    // Three free numbers: the client's socket, the upstream socket (the
    // lookup's own socket is closed by then) and one more, so no pipe fits.
    const Case cases[] = {{"pipes to be had", 0}, {"no pipe to be had", 3}};
    const std::string up = pattern_bytes(3 << 20, 11);
    const std::string down = pattern_bytes(3 << 20, 13);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<std::string> received_up;
        std::promise<std::string> late;
        LoopbackServer server([&](UniqueFd conn) {
            received_up.set_value(read_exact(conn.get(), up.size()));
            send_all(conn.get(), down);
            ::shutdown(conn.get(), SHUT_WR);
            late.set_value(read_to_end(conn.get()));
        });
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizers' runtime probes memory through a pipe of its own: a
        // proxy without free descriptors fails inside it.
        if (c.free_descriptors > 0) continue;
#endif
        // A separate metrics endpoint lets the byte counters be read while the proxy runs.
        uint16_t metrics_port = free_port();
        ProxyProcess proxy(EnvOverrides{{"TOVARIN_QUIB_METRICS_PORT", std::to_string(metrics_port)}});
        if (c.free_descriptors > 0) {
            ASSERT_NO_FATAL_FAILURE(leave_free_descriptors(proxy.child().pid(), c.free_descriptors));
        }
        // Taken after the limit is lowered and before the tunnel opens. It is the baseline for the
        // two-socket check below.
        size_t idle_descriptors = open_descriptor_numbers(proxy.child().pid()).size();
        UniqueFd fd = open_tunnel(proxy.port(), "127.0.0.1:" + std::to_string(server.port()));
        // 3 MiB each way. The server reads the full upload before it replies.
        send_all(fd.get(), up);
        // The server's half-close reaches the client after every byte.
        EXPECT_EQ(sha256_hex(read_to_end(fd.get())), sha256_hex(down));
        EXPECT_EQ(sha256_hex(received_up.get_future().get()), sha256_hex(up));
        // With both bursts over, the open tunnel holds its two sockets and no pipe.
        EXPECT_TRUE(wait_until(
            [&] { return open_descriptor_numbers(proxy.child().pid()).size() == idle_descriptors + 2; }))
            << open_descriptor_numbers(proxy.child().pid()).size() << " descriptors, " << idle_descriptors
            << " before the tunnel";
        // The client's side still carries bytes, and its half-close ends the server's read.
        send_all(fd.get(), "after the server finished");
        ::shutdown(fd.get(), SHUT_WR);
        // The server's final read sees only the text sent after its half-close, which shows the
        // upward direction survived it.
        EXPECT_EQ(late.get_future().get(), "after the server finished");
        EXPECT_EQ(read_to_end(fd.get()), "");
        // Both directions are counted once the tunnel is over, every byte once.
        const std::string to_upstream = "quib_relayed_bytes_total{direction=\"to_upstream\"} " +
                                        std::to_string(up.size() + std::string("after the server finished").size());
        const std::string to_client =
            "quib_relayed_bytes_total{direction=\"to_client\"} " + std::to_string(down.size());
        std::string scraped;
        // Polls the endpoint with curl, because the counters are only expected to show up once the
        // tunnel is over.
        EXPECT_TRUE(wait_until([&] {
            scraped = run_command({"curl", "-sS", "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics"}).out;
            return scraped.find(to_upstream) != std::string::npos && scraped.find(to_client) != std::string::npos;
        })) << scraped;
        // Neither case may log any connection error. Without a pipe, the relay must still succeed.
        EXPECT_EQ(count_of(proxy.stderr_text(), "conn error"), 0u) << proxy.stderr_text();
    }
}

// The client half-closes without sending anything. The upstream must see an empty stream, and the
// client's own read must then end with no bytes.
TEST(BlindTunnel, ClientClosingAtOnceEndsUpstreamStream) {
    std::promise<std::string> seen;
    auto seen_future = seen.get_future();
    LoopbackServer server([&](UniqueFd conn) { seen.set_value(read_to_end(conn.get())); });
    ProxyProcess proxy;
    UniqueFd fd = open_tunnel(proxy.port(), "127.0.0.1:" + std::to_string(server.port()));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(seen_future.get(), "");
    EXPECT_EQ(read_to_end(fd.get()), "");
}

}  // namespace
}  // namespace quib::test
