#pragma once
// A loopback HTTP/2 server for tests: TLS with ALPN "h2" only, one thread per
// connection running nghttp2's server session over blocking reads. A test
// handler answers each complete request with a scripted reply: a status,
// headers, a body, optional trailers, and a way to end (END_STREAM, a reset
// after part of the body, or holding the stream open).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/net.h"
#include "support/test_ca.h"
#include "tls/openssl.h"

namespace quib::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct H2Request {
    std::string method;
    std::string path;
    HeaderList headers;
    std::string body;
};

enum class ReplyEnd {
    EndStream,  // body (and trailers), then END_STREAM
    Reset,      // `body` bytes sent, then RST_STREAM(INTERNAL_ERROR)
    Hold,       // `body` bytes sent, then the stream stays open
};

struct H2Reply {
    int status = 200;
    HeaderList headers;
    std::string body;
    HeaderList trailers;  // sent after the body when not empty
    ReplyEnd end = ReplyEnd::EndStream;
};

class H2Server {
public:
    using Handler = std::function<H2Reply(const H2Request&)>;
    struct Options {
        // Keep a connection's socket open after the peer's end of stream,
        // until the server is destroyed.
        bool hold_after_eof = false;
        // The loopback address to listen on.
        const char* address = "127.0.0.1";
    };
    H2Server(const TestLeaf& leaf, Handler handler, Options options);
    H2Server(const TestLeaf& leaf, Handler handler) : H2Server(leaf, std::move(handler), Options{}) {}
    ~H2Server();
    H2Server(const H2Server&) = delete;
    H2Server& operator=(const H2Server&) = delete;

    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    // Connections whose peer ended the stream (the serving loop left).
    int connections_ended() const { return ended_.load(); }

private:
    void serve(UniqueFd fd);

    SslCtxPtr ctx_;
    Handler handler_;
    Options options_;
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<int> ended_{0};
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;  // stop_mutex_
    std::mutex mutex_;
    std::set<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace quib::test
