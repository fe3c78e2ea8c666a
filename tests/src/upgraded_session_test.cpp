// The upgrade seam through the HTTP/1.1 relay, in process over real TLS
// socket pairs: after a 101 every later byte of each direction reaches the
// registered session once forwarded, and the session's end comes last.
#include "exchange/upgraded_session.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "exchange/proxy_state.h"
#include "http1/relay.h"
#include "support/tls_socket_pair.h"

namespace quib {
namespace {

// What the registered session saw, for the test to read.
struct Recorded {
    // Guards every field below: the session callbacks run inside the relay's thread while the test
    // reads the fields after the join.
    std::mutex mutex;
    std::string target, request_head, response_head;
    std::string client, server;
    std::vector<std::string> calls;  // "client", "server", "end" in order (runs of one kind merged)
    // Merges repeats, so client, client, server, end becomes ["client", "server", "end"] however
    // the relay split its reads, and the test can count "end" exactly.
    void call(const char* kind) {
        if (calls.empty() || calls.back() != kind) calls.emplace_back(kind);
    }
};
// One shared instance, because open_recording is a plain function handed to the registry and has
// no other place to put what it saw.
Recorded recorded;

// Each callback appends under the lock; the uint64_t argument is ignored.
struct RecordingSession : UpgradedSession {
    void client_bytes(std::span<const uint8_t> bytes, uint64_t) override {
        std::lock_guard lock(recorded.mutex);
        recorded.client.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        recorded.call("client");
    }
    void server_bytes(std::span<const uint8_t> bytes, uint64_t) override {
        std::lock_guard lock(recorded.mutex);
        recorded.server.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        recorded.call("server");
    }
    void end(uint64_t) override {
        std::lock_guard lock(recorded.mutex);
        recorded.call("end");
    }
};

// Chooses only host "ws.test" with a target that starts with "/socket": "/socket?room=1" matches,
// and an absent target never does.
bool matches(std::string_view host, std::optional<std::string_view> target) {
    return host == "ws.test" && target && target->starts_with("/socket");
}

// Copies the start's target and both heads into owned strings, so the test can still compare them
// after the relay has ended.
std::unique_ptr<UpgradedSession> open_recording(const UpgradeStart& start) {
    std::lock_guard lock(recorded.mutex);
    recorded.target = std::string(start.target.value_or(""));
    recorded.request_head = std::string(start.request_head);
    recorded.response_head = std::string(start.response_head);
    return std::make_unique<RecordingSession>();
}

// Reads one byte at a time so that no byte after the delimiter is taken off the connection; it
// stops early if a read fails.
std::string read_until(SSL* ssl, std::string_view delimiter) {
    std::string out;
    char byte;
    while (!out.ends_with(delimiter) && SSL_read(ssl, &byte, 1) == 1) out += byte;
    return out;
}

// Loops because one SSL_read may return fewer than n bytes; on failure it returns the shorter
// string gathered so far.
std::string read_exact(SSL* ssl, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        int r = SSL_read(ssl, out.data() + got, static_cast<int>(n - got));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

void write_all(SSL* ssl, std::string_view bytes) {
    ASSERT_EQ(SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
}

// Leaves -1 in the pair, so only the returned UniqueFd holds the descriptor.
TlsConn take(test::TlsSocketPair& pair, bool server_end) {
    int& fd = server_end ? pair.server_fd : pair.client_fd;
    return TlsConn{UniqueFd(std::exchange(fd, -1)), std::move(server_end ? pair.server : pair.client), false};
}

TEST(UpgradedSession, RelayHandsEveryLaterByteToTheChosenSession) {
    // The reader must be registered before the relay sees the 101, or no session would be opened.
    ASSERT_TRUE(register_upgraded_session_reader({matches, open_recording}));
    auto client_side = test::make_tls_socket_pair();
    auto upstream_side = test::make_tls_socket_pair();
    ASSERT_TRUE(client_side && upstream_side);
    SSL* client = (*client_side)->client.get();
    SSL* upstream = (*upstream_side)->server.get();

    ProxyState state;
    std::string host = "ws.test";
    // The relay reports its end once both pumps have ended.
    std::promise<void> ended;
    RelayEnd on_end = [&](const Status&) { ended.set_value(); };
    std::thread relay([&] {
        (void)relay_http1(9, std::nullopt, host, take(**client_side, true), take(**upstream_side, false), state, on_end);
    });

    const std::string request =
        "GET /socket?room=1 HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    write_all(client, request);
    EXPECT_EQ(read_until(upstream, "\r\n\r\n"), request);
    // The first upstream bytes come in the same write as the 101 head.
    write_all(upstream, switched + "srv1");
    EXPECT_EQ(read_exact(client, switched.size() + 4), switched + "srv1");
    write_all(client, "cli1");
    EXPECT_EQ(read_exact(upstream, 4), "cli1");
    write_all(upstream, "srv2");
    EXPECT_EQ(read_exact(client, 4), "srv2");
    // The upstream ends: the relay ends the client and the session.
    SSL_shutdown(upstream);
    char byte;
    EXPECT_LE(SSL_read(client, &byte, 1), 0);
    ::shutdown((*upstream_side)->server_fd, SHUT_RDWR);
    ::shutdown((*client_side)->client_fd, SHUT_RDWR);
    relay.join();
    ended.get_future().wait();

    // Read under the lock, although the relay and its pumps have already finished.
    std::lock_guard lock(recorded.mutex);
    EXPECT_EQ(recorded.target, "/socket?room=1");
    EXPECT_EQ(recorded.request_head, request);
    EXPECT_EQ(recorded.response_head, switched);
    EXPECT_EQ(recorded.server, "srv1srv2");
    EXPECT_EQ(recorded.client, "cli1");
    ASSERT_FALSE(recorded.calls.empty());
    EXPECT_EQ(recorded.calls.back(), "end");
    // The session's end came exactly once and after every byte call.
    EXPECT_EQ(std::count(recorded.calls.begin(), recorded.calls.end(), "end"), 1);
}

}  // namespace
}  // namespace quib
