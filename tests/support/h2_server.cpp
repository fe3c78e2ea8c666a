/*
 * Runs an HTTP/2-over-TLS test server. The constructor loads the leaf certificate and key into an
 * SSL context, binds a listener and starts an acceptor thread, which starts one worker thread per
 * accepted socket. Each worker completes the TLS handshake and drives an nghttp2 server session in
 * a blocking flush-then-read loop, so queued frames are written before the next read blocks. The
 * session callbacks gather each stream's headers and body into the Connection's stream map, call
 * the handler once the request ends, and feed the scripted reply body back through read_body. The
 * destructor wakes held workers, stops the acceptor, shuts down the open sockets and joins every
 * thread, in that order.
 */
#include "support/h2_server.h"
#include "support/net.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace quib::test {
namespace {

constexpr size_t kReadSize = 64 * 1024;
// Advertised in the server's first SETTINGS frame, so a client may keep up to this many streams
// open at once on one connection.
constexpr uint32_t kMaxConcurrentStreams = 1000;
// Tests cancel thousands of streams in a burst; nghttp2's rapid-reset guard
// would refuse new streams after its default burst of 1000.
constexpr uint64_t kResetBurst = 1u << 30;
constexpr uint64_t kResetRate = 1u << 30;

// ALPN selection callback. The server's list holds only "h2", written as a length byte followed by
// the name. A client that does not offer it gets a fatal handshake alert instead of a fallback to
// another protocol.
extern "C" int select_h2(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                         unsigned int in_len, void*) {
    static const unsigned char kH2[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_len, kH2, sizeof kH2, in, in_len) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

struct SessionFree {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

// Wraps two strings as an nghttp2 name/value pair without copying them: the pair points into the
// strings, so both must outlive its use. The const_cast is there only because nghttp2_nv holds
// non-const pointers.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

// One stream's request as it arrives, and its reply once submitted.
struct Stream {
    H2Request request;
    H2Reply reply;
    // The text form of reply.status is kept with the stream, so the :status pair points at storage
    // that lives as long as the stream does.
    std::string status_text;
    size_t sent = 0;
};

// One connection: the nghttp2 session and its streams.
struct Connection {
    // The server's single handler, called from every connection's thread, so calls for different
    // connections can run at the same time.
    const H2Server::Handler& handler;
    // Keyed by stream id. std::map keeps each Stream at a fixed address while other streams are
    // added or erased, which respond and read_body rely on when they hold a Stream reference.
    std::map<int32_t, Stream> streams;
    std::unique_ptr<nghttp2_session, SessionFree> session;
};

// nghttp2 data source callback. It copies at most `length` bytes of the reply body, starting at
// s.sent, and applies the reply's ending once the whole body has gone out. Example: a 10-byte body
// with length 16384 leaves in one call (n = 10, sent becomes 10), and the ending is applied in
// that same call.
ssize_t read_body(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                  nghttp2_data_source*, void* user) {
    auto& conn = *static_cast<Connection*>(user);
    auto it = conn.streams.find(stream_id);
    if (it == conn.streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& s = it->second;
    size_t n = std::min(length, s.reply.body.size() - s.sent);
    std::copy_n(s.reply.body.data() + s.sent, n, buf);
    s.sent += n;
    if (s.sent < s.reply.body.size()) return static_cast<ssize_t>(n);
    switch (s.reply.end) {
        case ReplyEnd::EndStream:
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            // Trailers are submitted from inside the callback. NO_END_STREAM moves END_STREAM off
            // the last DATA frame and onto the trailing HEADERS frame.
            if (!s.reply.trailers.empty()) {
                std::vector<nghttp2_nv> nva;
                for (const auto& [name, value] : s.reply.trailers) nva.push_back(make_nv(name, value));
                nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
                *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            }
            return static_cast<ssize_t>(n);
        case ReplyEnd::Reset:
            // The final body piece goes out first. The next call, with n == 0, returns the failure
            // that makes nghttp2 reset the stream. With an empty body, the reset follows the
            // response headers at once.
            if (n > 0) return static_cast<ssize_t>(n);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        // NGHTTP2_ERR_DEFERRED pauses the stream's data. Nothing in this file resumes it, so the
        // stream stays open and never gets END_STREAM.
        case ReplyEnd::Hold:
            if (n > 0) return static_cast<ssize_t>(n);
            return NGHTTP2_ERR_DEFERRED;
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// Runs once per stream, when the request's END_STREAM arrives. It asks the handler for the reply,
// then submits :status, the reply headers and a data provider. This only queues the frames; the
// serve loop's next flush writes them.
void respond(Connection& conn, int32_t stream_id) {
    Stream& s = conn.streams[stream_id];
    s.reply = conn.handler(s.request);
    s.status_text = std::to_string(s.reply.status);
    static const std::string kStatus = ":status";
    std::vector<nghttp2_nv> nva{make_nv(kStatus, s.status_text)};
    for (const auto& [name, value] : s.reply.headers) nva.push_back(make_nv(name, value));
    // The data source is left empty: read_body finds the body through the stream id and the
    // Connection passed as session user data.
    nghttp2_data_provider body{};
    body.read_callback = read_body;
    nghttp2_submit_response(conn.session.get(), stream_id, nva.data(), nva.size(), &body);
}

// Takes header fields from HEADERS frames only. Every field, pseudo headers included, is appended
// in arrival order, so a client's trailing HEADERS block lands in the same list.
int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void* user) {
    auto& conn = *static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Request& r = conn.streams[frame->hd.stream_id].request;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") r.method = v;
    if (n == ":path") r.path = v;
    r.headers.emplace_back(std::move(n), std::move(v));
    return 0;
}

int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    auto& conn = *static_cast<Connection*>(user);
    conn.streams[stream_id].request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

// A request is complete when its HEADERS frame (no body) or its last DATA frame carries
// END_STREAM; only then is the handler run.
int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& conn = *static_cast<Connection*>(user);
    bool request_done = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (request_done) respond(conn, frame->hd.stream_id);
    return 0;
}

int on_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    static_cast<Connection*>(user)->streams.erase(stream_id);
    return 0;
}

// Sends everything the session has queued; false when the socket fails.
bool flush(SSL* ssl, nghttp2_session* session) {
    // Drains nghttp2's output. Each mem_send returns the next serialized chunk, 0 once nothing is
    // queued (deferred streams add nothing), or a negative code on a session error.
    for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) return false;
        if (n == 0) return true;
        size_t written = 0;
        if (SSL_write_ex(ssl, data, static_cast<size_t>(n), &written) != 1) return false;
    }
}

}  // namespace

// SIGPIPE is ignored for the whole process, so a write to a socket whose peer has closed fails
// with an error instead of ending the test process.
H2Server::H2Server(const TestLeaf& leaf, Handler handler, Options options)
    : handler_(std::move(handler)), options_(options) {
    ::signal(SIGPIPE, SIG_IGN);
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    BioPtr cert_bio(BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size())));
    X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    BioPtr key_bio(BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!ctx_ || !cert || !key || SSL_CTX_use_certificate(ctx_.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) != 1) {
        throw std::runtime_error("test h2 server: " + openssl_error_text());
    }
    SSL_CTX_set_alpn_select_cb(ctx_.get(), select_h2, nullptr);
    listener_ = listen_loopback(port_, options_.address);
    acceptor_ = std::thread([this] {
        for (;;) {
            int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // A signal, or a connection aborted before accept, is retried. Any other error,
                // such as the listener being shut down by the destructor, ends the acceptor
                // thread.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard lock(mutex_);
            // The fd is registered before its worker starts, so the destructor can shut the socket
            // down even if the worker is still blocked on it.
            open_fds_.insert(fd);
            workers_.emplace_back([this, fd] { serve(UniqueFd(fd)); });
        }
    });
}

void H2Server::serve(UniqueFd fd) {
    int raw = fd.get();
    set_nodelay(raw);
    SslPtr ssl(SSL_new(ctx_.get()));
    SSL_set_fd(ssl.get(), raw);
    if (SSL_accept(ssl.get()) == 1) {
        ++connections_;
        // The Connection lives on this worker's stack and is the session's user data. All the
        // callbacks run on this thread, so they reach the stream map without a lock.
        Connection conn{handler_, {}, nullptr};
        nghttp2_session_callbacks* raw_callbacks = nullptr;
        nghttp2_session_callbacks_new(&raw_callbacks);
        nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, on_header);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, on_data);
        nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, on_frame);
        nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, on_close);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetRate);
        nghttp2_session* session = nullptr;
        nghttp2_session_server_new2(&session, raw_callbacks, &conn, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(raw_callbacks);
        conn.session.reset(session);
        // Queued first, so the first flush sends the server's SETTINGS frame before anything is
        // read.
        nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);

        std::string buf(kReadSize, '\0');
        // Each turn writes whatever the last received frames produced before blocking for more
        // input. The loop ends on a write error, a failed or closed read, or bytes that nghttp2
        // rejects.
        while (flush(ssl.get(), session)) {
            size_t got = 0;
            if (SSL_read_ex(ssl.get(), buf.data(), buf.size(), &got) != 1) break;
            if (nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(buf.data()), got) < 0) break;
        }
        ++ended_;
        if (options_.hold_after_eof) {
            // Stays silent with the socket open until the destructor.
            std::unique_lock lock(stop_mutex_);
            // stopping_ is set under stop_mutex_ before notify_all, so a worker that reaches this
            // wait after the notify sees it set and does not block.
            stop_cv_.wait(lock, [this] { return stopping_; });
        }
    }
    std::lock_guard lock(mutex_);
    open_fds_.erase(raw);
}

// The order matters. Held workers are woken first. Then the listener shutdown makes accept fail,
// so the acceptor exits, and after the join no new worker can be added. Shutting down every
// still-open socket wakes workers blocked in SSL_read before they are joined.
H2Server::~H2Server() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
}

}  // namespace quib::test
