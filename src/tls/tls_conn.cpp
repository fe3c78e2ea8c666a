/*
 * Drives blocking handshakes, reads and writes on a TlsConn. Every SSL_get_error result goes
 * through one classifier, which answers retry, end of stream or failure. The classifier also sets
 * unclean_end, which tls_close checks before sending close_notify. The error queue and errno are
 * cleared before the SSL calls so that the classifier sees only those calls' errors.
 */
#include "tls/tls_conn.h"

#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string>

#include <openssl/err.h>

namespace quib {
namespace {

bool is_unexpected_eof(unsigned long code) {
    return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

enum class Outcome { Retry, End, Failed };

// Classifies the result `ret` of an SSL call; on Failed `error` is set.
Outcome classify(TlsConn& conn, int ret, int saved_errno, Error& error) {
    int code = SSL_get_error(conn.ssl.get(), ret);
    switch (code) {
        // On the blocking socket these mean a non-application record was handled, and the caller's
        // loop repeats the call.
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            ERR_clear_error();
            return Outcome::Retry;
        case SSL_ERROR_ZERO_RETURN:
            ERR_clear_error();
            return Outcome::End;
        case SSL_ERROR_SYSCALL:
            // No queued error and no errno means the peer closed the transport without
            // close_notify. This counts as an end, but an unclean one.
            if (ERR_peek_error() == 0 && saved_errno == 0) {
                conn.unclean_end = true;
                return Outcome::End;
            }
            // The system error is used only when OpenSSL queued nothing of its own.
            if (saved_errno != 0 && ERR_peek_error() == 0) {
                error = os_error(saved_errno);
            } else {
                error = Error(openssl_error_text());
            }
            conn.unclean_end = true;
            return Outcome::Failed;
        case SSL_ERROR_SSL:
            // An unexpected-EOF reason under SSL_ERROR_SSL is the same missing close_notify, so it
            // is treated as an unclean end rather than a failure.
            if (is_unexpected_eof(ERR_peek_error())) {
                ERR_clear_error();
                conn.unclean_end = true;
                return Outcome::End;
            }
            error = Error(openssl_error_text());
            conn.unclean_end = true;
            return Outcome::Failed;
        default:
            error = Error("TLS error " + std::to_string(code) + ": " + openssl_error_text());
            conn.unclean_end = true;
            return Outcome::Failed;
    }
}

}  // namespace

Status tls_handshake(TlsConn& conn) {
    ERR_clear_error();
    for (;;) {
        errno = 0;
        int ret = SSL_do_handshake(conn.ssl.get());
        if (ret == 1) return {};
        int saved = errno;
        Error error;
        switch (classify(conn, ret, saved, error)) {
            case Outcome::Retry:
                continue;
            case Outcome::End:
                // A clean or unclean end during the handshake is still an error, but of kind
                // UnexpectedEof.
                return std::unexpected(Error("tls handshake eof", ErrorKind::UnexpectedEof));
            case Outcome::Failed:
                break;
        }
        // The certificate verdict is appended only to failures, so a peer certificate rejection
        // shows why in the same text.
        long verdict = SSL_get_verify_result(conn.ssl.get());
        if (verdict != X509_V_OK) {
            error.text += " (certificate verify failed: " + std::string(X509_verify_cert_error_string(verdict)) + ")";
        }
        return std::unexpected(error);
    }
}

Result<size_t> tls_read(TlsConn& conn, char* data, size_t size) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int ret = SSL_read(conn.ssl.get(), data, static_cast<int>(size));
        if (ret > 0) return static_cast<size_t>(ret);
        int saved = errno;
        Error error;
        switch (classify(conn, ret, saved, error)) {
            case Outcome::Retry:
                continue;
            case Outcome::End:
                // Both clean and unclean ends return 0, and callers tell them apart by
                // unclean_end.
                return 0;
            case Outcome::Failed:
                break;
        }
        return std::unexpected(error);
    }
}

Status tls_write_all(TlsConn& conn, std::string_view bytes) {
    while (!bytes.empty()) {
        ERR_clear_error();
        errno = 0;
        int ret = SSL_write(conn.ssl.get(), bytes.data(), static_cast<int>(bytes.size()));
        if (ret > 0) {
            // A positive return counts bytes written, and the rest goes out on the next pass.
            bytes.remove_prefix(static_cast<size_t>(ret));
            continue;
        }
        int saved = errno;
        Error error;
        switch (classify(conn, ret, saved, error)) {
            case Outcome::Retry:
                continue;
            case Outcome::End:
                // The peer closing before every byte is written is reported as BrokenPipe.
                return std::unexpected(Error("connection closed by peer", ErrorKind::BrokenPipe));
            case Outcome::Failed:
                break;
        }
        return std::unexpected(error);
    }
    return {};
}

void tls_close(TlsConn& conn, bool notify) {
    // close_notify is sent only while the socket is open and the stream ended cleanly. One
    // SSL_shutdown call sends ours without waiting for the peer's.
    if (conn.ssl && conn.fd.valid() && notify && !conn.unclean_end) {
        (void)SSL_shutdown(conn.ssl.get());
        ERR_clear_error();
    }
    // Only the socket is closed; the SSL object stays owned by conn.
    conn.fd.reset();
}

std::string_view tls_alpn(const TlsConn& conn) {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(conn.ssl.get(), &proto, &len);
    // The view points into the SSL object and is valid only while conn.ssl lives.
    if (proto == nullptr) return {};
    return std::string_view(reinterpret_cast<const char*>(proto), len);
}

}  // namespace quib
