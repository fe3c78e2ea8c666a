#pragma once
// A scriptable HTTP/2 client for tests: a CONNECT tunnel through the proxy,
// TLS with ALPN "h2" verified against the proxy's CA, and nghttp2's client
// session driven from the test's thread. Unlike curl it can reset chosen
// streams, open thousands of them, and vanish mid-response.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nghttp2/nghttp2.h>

#include "base/net.h"
#include "support/h2_server.h"
#include "tls/openssl.h"

namespace quib::test {

struct H2Response {
    int status = 0;  // of the final head; 0 until it arrives
    HeaderList trailers;
    std::string body;
    size_t body_bytes = 0;
    bool closed = false;
    uint32_t close_error = 0;
};

class H2Client {
public:
    // Throws when the tunnel or the handshake fails, or ALPN is not "h2".
    H2Client(uint16_t proxy_port, const std::string& host, uint16_t port, const std::string& ca_path);
    // The same over `socket`, already connected (to a server directly).
    H2Client(UniqueFd socket, const std::string& host, const std::string& ca_path);
    ~H2Client();
    H2Client(const H2Client&) = delete;
    H2Client& operator=(const H2Client&) = delete;

    // Queues a request; its stream id. A body is sent as DATA.
    int32_t submit(const std::string& method, const std::string& path, const std::string& body = "");
    void reset(int32_t stream_id);
    // Sends what is queued and reads until `done` holds; false when the
    // connection ended (or stayed silent for the safety limit) first.
    bool run_until(const std::function<bool()>& done);
    H2Response& response(int32_t stream_id) { return streams_.responses[stream_id]; }
    // Whether response bodies are kept, or only counted (bulk runs).
    void keep_bodies(bool keep) { streams_.keep_bodies = keep; }
    // Drops a response's record (long runs).
    void forget(int32_t stream_id) { streams_.responses.erase(stream_id); }
    // Closes the socket at once with a TCP reset.
    void vanish();
    // Sends close_notify, with no TCP close, and reads until the peer ends
    // (or the safety limit passes): true when the peer answered with its own
    // close_notify.
    bool close_politely();

    // What the session callbacks fill in.
    struct Streams {
        std::map<int32_t, H2Response> responses;
        std::map<int32_t, std::string> bodies;  // request bodies being sent
        std::map<int32_t, size_t> body_sent;
        bool keep_bodies = true;
    };
private:
    bool flush();

    struct SessionFree {
        void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
    };
    SslCtxPtr ctx_;
    SslPtr ssl_;
    int fd_ = -1;
    std::unique_ptr<nghttp2_session, SessionFree> session_;
    Streams streams_;
};

}  // namespace quib::test
