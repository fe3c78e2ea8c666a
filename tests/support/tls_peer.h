#pragma once
// TLS endpoints for tests: a scriptable loopback TLS server (one handler
// call per connection, on its own thread) and a TLS client over a tunnel
// opened through the proxy, both speaking through a buffered `TlsPeer`.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_ca.h"
#include "tls/tls_conn.h"

namespace quib::test {

// A blocking TLS stream with a read buffer.
class TlsPeer {
public:
    explicit TlsPeer(TlsConn conn) : conn_(std::move(conn)) {}
    TlsPeer(TlsPeer&&) = default;

    // Bytes up to and including `delimiter`, or all that came when the stream ended first.
    std::string read_until(std::string_view delimiter);
    // Exactly n bytes unless the stream ends first.
    std::string read_exact(size_t n);
    std::string read_to_end();
    // Buffered bytes, or one read; "" at end of stream.
    std::string read_some();
    bool write(std::string_view bytes);
    // close_notify, then a TCP half-close.
    void close_write();
    // close_notify alone (no TCP close), then reads to the peer's end: true
    // when the peer answered with its own close_notify.
    bool close_politely();
    // Closes with a TCP reset (no close_notify).
    void reset();
    int fd() const { return conn_.fd.get(); }
    SSL* ssl() const { return conn_.ssl.get(); }
    // Whether the peer's end came without close_notify (meaningful after end of stream).
    bool ended_unclean() const { return conn_.unclean_end; }

private:
    bool fill();
    TlsConn conn_;
    std::string buf_;
    bool ended_ = false;
};

struct HttpMessage {
    std::string head;
    // The body as decoded from its framing (chunks joined).
    std::string body;
    // Every byte the message took on the wire.
    size_t wire_size = 0;
};

// One request: head, then a body by Content-Length or chunked framing (read
// independently of the proxy's own framing code). Nothing at end of stream.
std::optional<HttpMessage> read_request(TlsPeer& peer);
// One response to a request with `method`: body by Content-Length, chunks,
// or to the end of the stream; no body for HEAD, 1xx, 204 and 304.
std::optional<HttpMessage> read_response(TlsPeer& peer, std::string_view method = "GET");

// Header value (case-insensitive name) in a head, "" when absent.
std::string header_value(std::string_view head, std::string_view name);

// A TLS server on 127.0.0.1 (or another loopback `address`) presenting `leaf`. Each accepted connection is
// handshaken and passed to `handler` on its own thread. Destruction stops
// accepting, cuts open connections and joins every thread.
class TlsServer {
public:
    using Handler = std::function<void(TlsPeer&)>;
    TlsServer(const TestLeaf& leaf, Handler handler, const char* address = "127.0.0.1");
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    uint16_t port() const { return port_; }
    // Connections whose handshake completed.
    int connections() const { return connections_.load(); }
    // Of those, the ones that resumed an earlier session (tickets are on).
    int resumed() const { return resumed_.load(); }

private:
    void serve(UniqueFd fd);
    SslCtxPtr ctx_;
    Handler handler_;
    UniqueFd listener_;
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<int> resumed_{0};
    std::mutex mutex_;
    std::set<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// TLS client on `fd` (a tunnel through the proxy) that trusts only the CA
// file at `ca_path` and verifies `host`; throws when the handshake fails.
TlsPeer tls_connect(UniqueFd fd, const std::string& ca_path, const std::string& host);

// Opens a CONNECT tunnel to host:port through the proxy and completes TLS on it.
TlsPeer tls_through_proxy(uint16_t proxy_port, const std::string& host, uint16_t port, const std::string& ca_path);

}  // namespace quib::test
