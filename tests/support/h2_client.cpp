/*
 * Drives an nghttp2 client session over OpenSSL on a blocking socket, all on the calling thread. A
 * constructor either opens a CONNECT tunnel through the proxy or takes a connected socket,
 * finishes a verified TLS handshake that must pick "h2", and queues the client SETTINGS. submit
 * and reset only queue frames: flush copies nghttp2's output into SSL_write, and run_until
 * alternates flushing and reading until its predicate holds. The free callbacks get the Streams
 * object as user data. They record response status, trailers and body bytes, and feed request
 * bodies out of it.
 */
#include "support/h2_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/net.h"

namespace quib::test {
namespace {

constexpr size_t kReadSize = 64 * 1024;
// A read that waits this long means the test has failed; it ends the run.
constexpr int kSafetyLimitSeconds = 30;
// 16 MiB, used both as each stream's initial window and as the connection window, so bulk
// responses are seldom held back by flow control.
constexpr int32_t kWindow = 16 * 1024 * 1024;

// Makes no copy: the pair points into both strings, which must stay alive while nghttp2 reads it.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

using Callbacks = H2Client::Streams;

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void* user) {
    auto& cb = *static_cast<Callbacks*>(user);
    // Only HEADERS frames are looked at; push promises are ignored.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Response& r = cb.responses[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
        // 1xx heads are skipped, so 100 followed by 200 leaves status at 200.
        int status = std::stoi(v);
        if (status >= 200) r.status = status;
    } else if (frame->headers.cat == NGHTTP2_HCAT_HEADERS && r.status != 0) {
        r.trailers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
}

int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    auto& cb = *static_cast<Callbacks*>(user);
    auto it = cb.responses.find(stream_id);
    // DATA for a forgotten stream is dropped.
    if (it == cb.responses.end()) return 0;
    if (cb.keep_bodies) it->second.body.append(reinterpret_cast<const char*>(data), len);
    // Counted even when bodies are not kept.
    it->second.body_bytes += len;
    return 0;
}

int on_close(nghttp2_session*, int32_t stream_id, uint32_t error, void* user) {
    auto& cb = *static_cast<Callbacks*>(user);
    if (auto it = cb.responses.find(stream_id); it != cb.responses.end()) {
        it->second.closed = true;
        it->second.close_error = error;
    }
    // Request-body bookkeeping ends with the stream; the response record stays until forget.
    cb.bodies.erase(stream_id);
    cb.body_sent.erase(stream_id);
    return 0;
}

ssize_t read_request_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto& cb = *static_cast<Callbacks*>(user);
    const std::string& body = cb.bodies[stream_id];
    size_t& sent = cb.body_sent[stream_id];
    // Sends what remains, up to `length`: a 10-byte body with length 16384 yields 10 bytes and the
    // EOF flag. An empty body never gets here, since submit passes no provider then.
    size_t n = std::min(length, body.size() - sent);
    std::copy_n(body.data() + sent, n, buf);
    sent += n;
    if (sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

}  // namespace

namespace {

UniqueFd tunnel_to(uint16_t proxy_port, const std::string& host, uint16_t port) {
    std::string answer;
    UniqueFd tunnel = open_tunnel(proxy_port, host + ":" + std::to_string(port), &answer);
    // Any answer other than a 200 status line throws, carrying the proxy's reply text.
    if (!answer.starts_with("HTTP/1.1 200")) throw std::runtime_error("CONNECT refused: " + answer);
    return tunnel;
}

}  // namespace

H2Client::H2Client(uint16_t proxy_port, const std::string& host, uint16_t port, const std::string& ca_path)
    : H2Client(tunnel_to(proxy_port, host, port), host, ca_path) {}

H2Client::H2Client(UniqueFd tunnel, const std::string& host, const std::string& ca_path) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_.get(), ca_path.c_str(), nullptr) != 1) {
        throw std::runtime_error("test h2 client: " + openssl_error_text());
    }
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // ALPN wire format: a length byte, 2, then "h2".
    static const unsigned char kH2[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_.get(), kH2, sizeof kH2);
    ssl_.reset(SSL_new(ctx_.get()));
    fd_ = tunnel.release();
    set_nodelay(fd_);
    // The receive timeout makes a stalled SSL_read fail after 30 s, so run_until returns false
    // instead of hanging.
    timeval limit{kSafetyLimitSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    // Besides SNI, requires the certificate's name to match `host`.
    SSL_set1_host(ssl_.get(), host.c_str());
    if (SSL_connect(ssl_.get()) != 1) throw std::runtime_error("test h2 client: " + openssl_error_text());
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_.get(), &proto, &len);
    // proto is null when the server picked no protocol; the length is then treated as 0.
    if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) != "h2") {
        throw std::runtime_error("test h2 client: ALPN is not h2");
    }

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session* session = nullptr;
    // &streams_ reaches every callback as user data; the class cannot be copied, so that pointer
    // keeps pointing at this object's map.
    nghttp2_session_client_new(&session, callbacks, &streams_);
    nghttp2_session_callbacks_del(callbacks);
    session_.reset(session);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow},
                                         {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    // Queued only; the first flush sends it.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
    // SETTINGS covers stream windows only; this raises the connection window to kWindow too.
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindow);
}

// Frees the session, then the TLS object, then the socket.
H2Client::~H2Client() {
    session_.reset();
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
}

int32_t H2Client::submit(const std::string& method, const std::string& path, const std::string& body) {
    // Static, so the name pointers in each pair outlive the call.
    static const std::string kMethod = ":method", kPath = ":path", kScheme = ":scheme", kAuthority = ":authority";
    static const std::string kHttps = "https", kHost = "localhost";
    nghttp2_nv nva[] = {make_nv(kMethod, method), make_nv(kScheme, kHttps), make_nv(kAuthority, kHost),
                        make_nv(kPath, path)};
    nghttp2_data_provider provider{};
    provider.read_callback = read_request_body;
    // With no body, no provider is passed and the request ends with its HEADERS. A negative id is
    // nghttp2's error code and gets no record.
    int32_t id = nghttp2_submit_request(session_.get(), nullptr, nva, 4, body.empty() ? nullptr : &provider, nullptr);
    if (id > 0) {
        // Creates an empty record so response() and on_data find the stream.
        streams_.responses[id];
        if (!body.empty()) streams_.bodies[id] = body;
    }
    return id;
}

void H2Client::reset(int32_t stream_id) {
    // Queued; it goes out at the next flush or run_until.
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
}

bool H2Client::flush() {
    for (;;) {
        const uint8_t* data = nullptr;
        // Returns the next chunk of queued frames; 0 means nothing is left.
        ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) return false;
        if (n == 0) return true;
        size_t written = 0;
        if (SSL_write_ex(ssl_.get(), data, static_cast<size_t>(n), &written) != 1) return false;
    }
}

bool H2Client::run_until(const std::function<bool()>& done) {
    std::string buf(kReadSize, '\0');
    for (;;) {
        if (!flush()) return false;
        // Checked after sending and before reading, so a predicate that already holds never waits
        // on the socket.
        if (done()) return true;
        size_t got = 0;
        // Fails when the peer closes, on a TLS error, or after the receive timeout.
        if (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got) != 1) return false;
        if (nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(buf.data()), got) < 0) {
            return false;
        }
    }
}

bool H2Client::close_politely() {
    (void)flush();
    // Clears old errors so they do not affect how SSL_shutdown's result is read.
    ERR_clear_error();
    if (SSL_shutdown(ssl_.get()) < 0) return false;
    char buffer[4096];
    // Reads until SSL_read stops giving data: a close_notify, the end of the socket, or the
    // receive timeout.
    while (SSL_read(ssl_.get(), buffer, sizeof buffer) > 0) {
    }
    ERR_clear_error();
    return (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0;
}

void H2Client::vanish() {
    // Linger on with a zero timeout makes close drop unsent data and send a TCP reset.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    // Marks the socket closed so the destructor does not close it again.
    fd_ = -1;
}

}  // namespace quib::test
