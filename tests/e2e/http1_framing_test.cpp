// HTTP/1.1 requests whose framing a proxy could read differently from the
// upstream, through the built proxy on a metered and on an unmetered host:
// every byte goes on at once and unchanged (bar the accept-encoding rewrite
// of request heads on the metered host), and a connection whose client has
// gone gives its thread and descriptors back once the upstream stays silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "quib/base64.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_process.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace quib::test {
namespace {

// Marks where the metered proxy adds its "accept-encoding: identity" line.
constexpr char kIdentityMark = '@';
constexpr std::string_view kIdentityLine = "accept-encoding: identity\r\n";

// An answer whose framing is unusual too: bare LF line ends, chunked.
const std::string kAnswer = "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\nhello\n0\n\n";

std::string expected_upstream(std::string_view shape, bool metered) {
    std::string out;
    for (char c : shape) {
        if (c != kIdentityMark) {
            out += c;
        } else if (metered) {
            out += kIdentityLine;
        }
    }
    return out;
}

// The upstream: takes the number of bytes the test expects, then answers,
// then holds the connection until the client leaves (or, for a stall, says
// nothing at all until the test ends).
struct Upstream {
    std::mutex mutex;
    std::condition_variable changed;
    std::string answer = kAnswer;
    size_t expect = 0;
    bool stall = false;
    bool release = false;
    std::string received;
    // If set, serves the connection instead.
    std::function<void(TlsPeer&)> script;

    void serve(TlsPeer& peer) {
        std::function<void(TlsPeer&)> scripted;
        {
            std::lock_guard lock(mutex);
            scripted = script;
        }
        if (scripted) return scripted(peer);
        size_t want;
        bool stalled;
        std::string reply;
        {
            std::lock_guard lock(mutex);
            want = expect;
            stalled = stall;
            reply = answer;
        }
        std::string got;
        while (got.size() < want) {
            std::string more = peer.read_some();
            if (more.empty()) break;
            got += more;
        }
        {
            std::lock_guard lock(mutex);
            received = got;
        }
        changed.notify_all();
        if (stalled) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return release; });
            return;
        }
        peer.write(reply);
        peer.read_to_end();
    }
};

size_t entries(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// Threads of process `pid` whose name is `name`.
size_t threads_named(pid_t pid, std::string_view name) {
    size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        if (read_file(task.path().string() + "/comm") == std::string(name) + "\n") ++n;
    }
    return n;
}

// Polls `done` for up to a minute, room for a busy machine or a sanitizer build.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class Http1Framing : public testing::Test {
protected:
    Http1Framing()
        : upstream_ca_(make_test_ca("Upstream Test CA")),
          server_(issue_test_leaf(upstream_ca_, {"localhost"}), [this](TlsPeer& p) { upstream_.serve(p); }) {
        write_file(files_.file("upstream-ca.pem"), upstream_ca_.cert_pem);
    }
    ~Http1Framing() override {
        {
            std::lock_guard lock(upstream_.mutex);
            upstream_.release = true;
        }
        upstream_.changed.notify_all();
    }

    std::unique_ptr<ProxyProcess> start_proxy(bool metered) {
        EnvOverrides env = {{"TOVARIN_QUIB_PROXY_UPSTREAM_CA", files_.file("upstream-ca.pem")},
                            {"TOVARIN_QUIB_TRAFFIC_LOG", files_.file("traffic.log")}};
        if (metered) {
            env["TOVARIN_QUIB_WHITELIST"] =
                base64_encode(R"({"version":1,"rules":[{"host":"localhost","provider":"anthropic"}]})");
        } else {
            env["TOVARIN_QUIB_PROXY_DECRYPT_ALL"] = "1";
        }
        return std::make_unique<ProxyProcess>(env);
    }

    TempDir files_;
    Upstream upstream_;
    TestCa upstream_ca_;
    TlsServer server_;
};

TEST_F(Http1Framing, EveryRequestShapeReachesTheUpstreamUnchanged) {
    // A second request inside what may or may not be a body; where the proxy
    // reads it as a request (the tab case) its head is rewritten too.
    const std::string smuggled = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string pipelined = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n@\r\n";
    struct Case {
        const char* name;
        std::string shape;  // the client's bytes, with the metered rewrite marked
    };
    const Case cases[] = {
        {"length then chunked", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n@\r\n" + smuggled},
        {"chunked then length", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n@\r\n" + smuggled},
        {"xchunked", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n@\r\n" + smuggled},
        {"space before the colon", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n@\r\n" + smuggled},
        {"tab after the colon", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\tchunked\r\n@\r\n" + pipelined},
        {"two transfer-encoding lines",
         "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n@\r\n" + smuggled},
        {"obs-fold", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity,\r\n chunked\r\n@\r\n" + smuggled},
        {"two different lengths", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 40\r\n@\r\nabc" + smuggled},
        {"negative length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: -3\r\n@\r\nabc" + smuggled},
        {"non-numeric length", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3x\r\n@\r\nabc" + smuggled},
        {"bare LF head", "GET /lf HTTP/1.1\nHost: x\n\n"},
        {"1 MiB chunk extension",
         "POST /ext HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n@\r\n3;" + std::string(1 << 20, 'e') + "\r\nabc\r\n0\r\n\r\n"},
        {"chunk size beyond 64 bits",
         "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n@\r\n10000000000000000\r\nabc\r\n0\r\n\r\n"},
        {"pipelined", "GET /1 HTTP/1.1\r\nHost: x\r\n@\r\nPOST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n@\r\nokGET /3 HTTP/1.1\r\nHost: x\r\n@\r\n"},
        {"100-continue", "POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n@\r\nabc"},
    };
    for (bool metered : {false, true}) {
        std::unique_ptr<ProxyProcess> proxy = start_proxy(metered);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(metered ? "metered: " : "unmetered: ") + c.name);
            std::string client_bytes = expected_upstream(c.shape, false);
            std::string upstream_bytes = expected_upstream(c.shape, metered);
            {
                std::lock_guard lock(upstream_.mutex);
                upstream_.expect = upstream_bytes.size();
                upstream_.received.clear();
            }
            TlsPeer peer = tls_through_proxy(proxy->port(), "localhost", server_.port(), proxy->ca_path());
            ASSERT_TRUE(peer.write(client_bytes));
            // The answer comes only after the upstream has every byte: no
            // byte waits for a message end the proxy might believe in.
            EXPECT_EQ(peer.read_exact(kAnswer.size()), kAnswer);
            std::lock_guard lock(upstream_.mutex);
            EXPECT_TRUE(upstream_.received == upstream_bytes) << upstream_.received.substr(0, 300);
        }
    }
}

// Usage comes from responses: the answer to a request the proxy could not
// see (smuggled inside what it took for a body) is still recorded, with
// what is known of it.
TEST_F(Http1Framing, AResponseToAHiddenRequestIsRecordedWithoutMethodAndPath) {
    std::unique_ptr<ProxyProcess> proxy = start_proxy(false);
    const std::string request = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string answers = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nb";
    {
        std::lock_guard lock(upstream_.mutex);
        upstream_.expect = request.size();
        upstream_.answer = answers;
    }
    TlsPeer peer = tls_through_proxy(proxy->port(), "localhost", server_.port(), proxy->ca_path());
    ASSERT_TRUE(peer.write(request));
    EXPECT_EQ(peer.read_exact(answers.size()), answers);
    std::string log;
    ASSERT_TRUE(eventually([&] {
        log = read_file(files_.file("traffic.log"));
        return std::count(log.begin(), log.end(), '\n') >= 2;
    }));
    std::string first = log.substr(0, log.find('\n'));
    std::string second = log.substr(first.size() + 1);
    EXPECT_NE(first.find("\"method\":\"POST\",\"path\":\"/a\",\"status\":200"), std::string::npos) << first;
    EXPECT_NE(second.find("\"method\":null,\"path\":null,\"status\":404"), std::string::npos) << second;
}

TEST_F(Http1Framing, AStalledUpstreamIsLetGoAfterTheClientLeaves) {
    std::unique_ptr<ProxyProcess> proxy = start_proxy(false);
    pid_t pid = proxy->child().pid();
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    size_t fds_before = entries(fd_dir);
    // A pump's thread carries the pump's name while it runs; idle pool
    // workers are nobody's.
    auto connection_gone = [&] {
        return threads_named(pid, "quib-h1-req") == 0 && threads_named(pid, "quib-h1-resp") == 0 &&
               entries(fd_dir) <= fds_before;
    };

    // One whole exchange first: its pumps' threads and descriptors go when
    // it ends.
    const std::string warm_up = "GET /warm HTTP/1.1\r\nHost: x\r\n\r\n";
    {
        std::lock_guard lock(upstream_.mutex);
        upstream_.expect = warm_up.size();
    }
    {
        TlsPeer peer = tls_through_proxy(proxy->port(), "localhost", server_.port(), proxy->ca_path());
        ASSERT_TRUE(peer.write(warm_up));
        ASSERT_EQ(peer.read_exact(kAnswer.size()), kAnswer);
    }
    ASSERT_TRUE(eventually(connection_gone));

    const std::string request = "POST /stall HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nab";
    {
        std::lock_guard lock(upstream_.mutex);
        upstream_.expect = request.size();
        upstream_.stall = true;
        upstream_.received.clear();
    }
    {
        TlsPeer peer = tls_through_proxy(proxy->port(), "localhost", server_.port(), proxy->ca_path());
        ASSERT_TRUE(peer.write(request));
        std::unique_lock lock(upstream_.mutex);
        upstream_.changed.wait(lock, [&] { return upstream_.received.size() >= request.size(); });
        EXPECT_EQ(upstream_.received, request);
        lock.unlock();
        peer.close_write();
    }
    // The client has gone; the upstream says nothing. The connection's
    // threads and descriptors go within the silence limit.
    EXPECT_TRUE(eventually(connection_gone))
        << "request pumps " << threads_named(pid, "quib-h1-req") << ", response pumps " << threads_named(pid, "quib-h1-resp")
        << ", fds " << entries(fd_dir) << " (before "
        << fds_before << ")";
}

// An idle connection's pumps park: no thread holds the connection, and the
// next bytes from either side wake it up.
TEST_F(Http1Framing, AParkedConnectionCarriesOnWhicheverSideSpeaks) {
    const std::string request = "GET /again HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    enum class Ender { Upstream, Client };
    for (Ender ender : {Ender::Upstream, Ender::Client}) {
        SCOPED_TRACE(ender == Ender::Upstream ? "the upstream ends" : "the client ends");
        // The upstream answers two requests, then closes when told to (or
        // reads until the client's end).
        std::mutex mutex;
        std::condition_variable changed;
        bool close_now = false;
        std::string tail;
        {
            std::lock_guard script_lock(upstream_.mutex);
            upstream_.script = [&](TlsPeer& peer) {
                for (int i = 0; i < 2; ++i) {
                    if (peer.read_exact(request.size() + kIdentityLine.size()).empty()) return;
                    peer.write(answer);
                }
                if (ender == Ender::Client) {
                    std::string rest = peer.read_to_end();
                    std::lock_guard lock(mutex);
                    tail = rest + "<end>";
                    changed.notify_all();
                    return;
                }
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return close_now; });
            };
        }
        std::unique_ptr<ProxyProcess> proxy = start_proxy(true);
        pid_t pid = proxy->child().pid();
        std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        size_t fds_before = entries(fd_dir);
        auto pumps = [&] { return threads_named(pid, "quib-h1-req") + threads_named(pid, "quib-h1-resp"); };
        auto parked = [&] { return pumps() == 0 && entries(fd_dir) > fds_before; };

        TlsPeer peer = tls_through_proxy(proxy->port(), "localhost", server_.port(), proxy->ca_path());
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(peer.write(request));
            ASSERT_EQ(peer.read_exact(answer.size()), answer);
            ASSERT_TRUE(eventually(parked)) << "pump threads " << pumps();
        }
        if (ender == Ender::Upstream) {
            {
                std::lock_guard lock(mutex);
                close_now = true;
            }
            changed.notify_all();
            EXPECT_EQ(peer.read_to_end(), "");
        } else {
            peer.close_write();
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !tail.empty(); });
            EXPECT_EQ(tail, "<end>");
        }
        EXPECT_TRUE(eventually([&] { return pumps() == 0 && entries(fd_dir) <= fds_before; }))
            << "pump threads " << pumps() << ", fds " << entries(fd_dir) << " (before " << fds_before << ")";
        // Both exchanges were recorded, the second after a park.
        std::string log;
        EXPECT_TRUE(eventually([&] {
            log = read_file(files_.file("traffic.log"));
            return std::count(log.begin(), log.end(), '\n') >= 2;
        })) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
        std::filesystem::remove(files_.file("traffic.log"));
        std::lock_guard lock(upstream_.mutex);
        upstream_.script = nullptr;
    }
}

}  // namespace
}  // namespace quib::test
