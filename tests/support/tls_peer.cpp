/*
 * Gives tests both ends of a TLS connection. TlsPeer wraps a handshaken TlsConn with a read buffer
 * that fill tops up 64 KiB at a time, and its readers take bytes from the buffer's front. Heads,
 * bodies and chunks can therefore be read one after another on the same stream. read_request and
 * read_response parse HTTP/1.1 messages on top of TlsPeer and count the bytes they consume.
 * TlsServer accepts on a loopback port, handshakes each connection on its own thread and tracks
 * open sockets, so its destructor can unblock and join every thread. tls_connect and
 * tls_through_proxy build the client side.
 */
#include "support/tls_peer.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "support/net.h"
#include "tls/ca.h"

namespace quib::test {
namespace {

// 64 KiB per fill; the buffer lives on fill's stack.
constexpr size_t kReadSize = 64 * 1024;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Reads a chunked body and returns the joined data; `wire` counts framing too.
std::string read_chunked(TlsPeer& peer, size_t& wire) {
    std::string body;
    for (;;) {
        std::string line = peer.read_until("\r\n");
        wire += line.size();
        // An empty line means the stream ended mid-body, so what arrived so far is returned.
        if (line.empty()) return body;
        // A size line such as "1a\r\n" parses as 26, because stoul stops at the first non-hex
        // byte; chunk extensions after ';' are skipped the same way. The read below then takes 28
        // bytes and keeps 26, dropping the chunk's CRLF.
        size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) break;
        std::string data = peer.read_exact(size + 2);
        wire += data.size();
        body += data.substr(0, size);
    }
    for (;;) {
        std::string trailer = peer.read_until("\r\n");
        wire += trailer.size();
        // After the zero chunk, trailer lines are consumed up to the blank line that ends the
        // message.
        if (trailer == "\r\n" || trailer.empty()) return body;
    }
}

}  // namespace

bool TlsPeer::fill() {
    // Once ended_ is set, no further read is tried.
    if (ended_) return false;
    char buf[kReadSize];
    auto got = tls_read(conn_, buf, sizeof buf);
    // A failed read and a zero-byte read both end the stream.
    if (!got || *got == 0) {
        ended_ = true;
        return false;
    }
    buf_.append(buf, *got);
    return true;
}

std::string TlsPeer::read_until(std::string_view delimiter) {
    size_t searched = 0;
    for (;;) {
        size_t at = buf_.find(delimiter, searched);
        if (at != std::string::npos) {
            std::string out = buf_.substr(0, at + delimiter.size());
            buf_.erase(0, at + delimiter.size());
            return out;
        }
        // Resumes delimiter.size()-1 bytes before the end, so a delimiter split across reads is
        // still found. With 10 bytes buffered and "\r\n\r\n", the next search starts at 7.
        searched = buf_.size() >= delimiter.size() ? buf_.size() - delimiter.size() + 1 : 0;
        // At end of stream the whole remainder comes back without the delimiter; callers detect
        // that with ends_with.
        if (!fill()) return std::exchange(buf_, {});
    }
}

std::string TlsPeer::read_exact(size_t n) {
    while (buf_.size() < n && fill()) {
    }
    // Returns fewer than n bytes when the stream ended first.
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
}

std::string TlsPeer::read_to_end() {
    while (fill()) {
    }
    return std::exchange(buf_, {});
}

std::string TlsPeer::read_some() {
    if (buf_.empty()) fill();
    return std::exchange(buf_, {});
}

bool TlsPeer::write(std::string_view bytes) { return tls_write_all(conn_, bytes).has_value(); }

void TlsPeer::close_write() {
    (void)SSL_shutdown(conn_.ssl.get());
    // Clears the OpenSSL error queue, so a failed shutdown leaves nothing behind for the next
    // error text read on this thread.
    ERR_clear_error();
    (void)::shutdown(conn_.fd.get(), SHUT_WR);
}

bool TlsPeer::close_politely() {
    (void)SSL_shutdown(conn_.ssl.get());
    ERR_clear_error();
    (void)read_to_end();
    // True unless ended_unclean reports that the peer's end came without close_notify.
    return !ended_unclean();
}

void TlsPeer::reset() {
    // Linger on with a zero timeout makes the close below send a TCP reset instead of a normal
    // FIN.
    linger hard{1, 0};
    (void)::setsockopt(conn_.fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    conn_.fd.reset();
}

std::string header_value(std::string_view head, std::string_view name) {
    std::string lowered = lower(head);
    // The CRLF prefix lets the name match only at the start of a header line, never inside a
    // value. The first line of the head is therefore never taken as a header.
    std::string key = "\r\n" + lower(name) + ":";
    size_t at = lowered.find(key);
    if (at == std::string::npos) return {};
    size_t start = at + key.size();
    // The lowered copy has the same offsets as head, so the value is taken from head in its
    // original case. With no CRLF after it, npos carries the value to the end.
    size_t end = head.find("\r\n", start);
    std::string_view value = head.substr(start, end - start);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return std::string(value);
}

std::optional<HttpMessage> read_request(TlsPeer& peer) {
    HttpMessage msg;
    msg.head = peer.read_until("\r\n\r\n");
    // A head cut short by end of stream, including an empty one, gives nullopt.
    if (!msg.head.ends_with("\r\n\r\n")) return std::nullopt;
    msg.wire_size = msg.head.size();
    std::string length = header_value(msg.head, "content-length");
    // Content-Length wins when both it and chunked transfer encoding are present.
    if (!length.empty()) {
        msg.body = peer.read_exact(std::stoul(length));
        msg.wire_size += msg.body.size();
    } else if (lower(header_value(msg.head, "transfer-encoding")).find("chunked") != std::string::npos) {
        msg.body = read_chunked(peer, msg.wire_size);
    }
    return msg;
}

std::optional<HttpMessage> read_response(TlsPeer& peer, std::string_view method) {
    HttpMessage msg;
    for (;;) {
        msg.head = peer.read_until("\r\n\r\n");
        if (!msg.head.ends_with("\r\n\r\n")) return std::nullopt;
        msg.wire_size += msg.head.size();
        // Bytes 9 to 11 of "HTTP/1.1 200 OK" are the status code, here 200.
        int status = std::stoi(msg.head.substr(9, 3));
        // Interim 1xx responses are skipped and the next head is read, with their bytes still
        // counted in wire_size; 101 is final.
        if (status >= 100 && status < 200 && status != 101) continue;
        if (method == "HEAD" || status == 204 || status == 304 || status == 101) return msg;
        break;
    }
    std::string length = header_value(msg.head, "content-length");
    if (!length.empty()) {
        msg.body = peer.read_exact(std::stoul(length));
    } else if (lower(header_value(msg.head, "transfer-encoding")).find("chunked") != std::string::npos) {
        size_t wire = 0;
        msg.body = read_chunked(peer, wire);
        msg.wire_size += wire;
        // read_chunked already added the framed size, so this path returns before the body size is
        // added below.
        return msg;
    } else {
        // Without a length or chunking, the body runs to the end of the stream.
        msg.body = peer.read_to_end();
    }
    msg.wire_size += msg.body.size();
    return msg;
}

TlsServer::TlsServer(const TestLeaf& leaf, Handler handler, const char* address) : handler_(std::move(handler)) {
    ::signal(SIGPIPE, SIG_IGN);
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    BioPtr cert_bio(BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size())));
    X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    BioPtr key_bio(BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!ctx_ || !cert || !key || SSL_CTX_use_certificate(ctx_.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) != 1) {
        throw std::runtime_error("test TLS server: " + openssl_error_text());
    }
    listener_ = listen_loopback(port_, address);
    acceptor_ = std::thread([this] {
        for (;;) {
            // SOCK_CLOEXEC keeps accepted sockets out of the child processes that tests spawn.
            int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Any other error ends the acceptor thread, which is how it stops once the
                // destructor shuts the listener down.
                return;
            }
            // open_fds_ and workers_ are shared with the destructor, which reads them under the
            // same mutex.
            std::lock_guard lock(mutex_);
            open_fds_.insert(fd);
            workers_.emplace_back([this, fd] { serve(UniqueFd(fd)); });
        }
    });
}

void TlsServer::serve(UniqueFd fd) {
    // The number is kept before fd is moved away, so it can be removed from open_fds_ at the end.
    int raw = fd.get();
    SslPtr ssl(SSL_new(ctx_.get()));
    SSL_set_fd(ssl.get(), raw);
    SSL_set_accept_state(ssl.get());
    TlsConn conn{std::move(fd), std::move(ssl)};
    std::optional<TlsPeer> peer;
    // A failed handshake is not counted, and the handler is not called for it.
    if (tls_handshake(conn)) {
        if (SSL_session_reused(conn.ssl.get()) == 1) ++resumed_;
        ++connections_;
        peer.emplace(std::move(conn));
        handler_(*peer);
    }
    // Leaves the set before the socket closes (the lock is released first),
    // so the destructor never shuts down a descriptor number reused elsewhere.
    std::lock_guard lock(mutex_);
    open_fds_.erase(raw);
}

TlsServer::~TlsServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // Joining the acceptor first means no worker can be added while workers_ is walked below.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // Shutting the sockets down wakes handlers blocked in reads, so their threads can finish.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined outside the lock because each worker takes mutex_ as it finishes; holding the lock
    // here would deadlock.
    for (std::thread& t : workers_) t.join();
}

TlsPeer tls_connect(UniqueFd fd, const std::string& ca_path, const std::string& host) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), ca_path.c_str(), nullptr) != 1) {
        throw std::runtime_error("test TLS client: " + openssl_error_text());
    }
    // With SSL_VERIFY_PEER, a certificate that fails verification aborts the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd.get());
    // An IP host is checked against IP alternative names and sent without SNI, which carries only
    // DNS names. A DNS host is both sent as SNI and checked against the certificate.
    if (is_ip_address(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        SSL_set1_host(ssl.get(), host.c_str());
    }
    SSL_set_connect_state(ssl.get());
    TlsConn conn{std::move(fd), std::move(ssl)};
    if (auto done = tls_handshake(conn); !done) throw std::runtime_error("test TLS client: " + done.error().text);
    return TlsPeer(std::move(conn));
}

TlsPeer tls_through_proxy(uint16_t proxy_port, const std::string& host, uint16_t port, const std::string& ca_path) {
    std::string answer;
    UniqueFd fd = open_tunnel(proxy_port, host + ":" + std::to_string(port), &answer);
    // Any answer to CONNECT other than 200 throws, with the proxy's answer in the message.
    if (!answer.starts_with("HTTP/1.1 200")) throw std::runtime_error("CONNECT refused: " + answer);
    return tls_connect(std::move(fd), ca_path, host);
}

}  // namespace quib::test
