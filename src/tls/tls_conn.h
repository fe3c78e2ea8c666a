#pragma once
// One TLS connection over a socket it owns: the descriptor and the OpenSSL
// connection state side by side, so that a relay (or the HTTP/2 relay's
// duplex) can take both over once the handshake is done.
//
// The socket is blocking. The SSL objects run with auto-retry off, so a read
// that processes only a non-application record (a session ticket, a key
// update) returns to the caller instead of blocking for more: that lets the
// HTTP/1.1 relay wait on two connections at once with poll(). Read-ahead is
// on: bytes beyond the current record may wait inside the SSL object, which
// `tls_has_buffered` reports.
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/net.h"
#include "tls/openssl.h"

namespace quib {

struct TlsConn {
    UniqueFd fd;
    SslPtr ssl;
    // Set when the peer ended its stream without close_notify, or the
    // connection failed: the end is then not passed on as a clean one.
    bool unclean_end = false;
};

// Completes the handshake in the role the SSL object was set up for.
// Errors carry the TLS library's text (and the certificate verdict).
ConnStatus tls_handshake(TlsConn& conn);

// Reads up to `size` plaintext bytes, blocking until some arrive.
// 0 = the peer ended its stream (see `unclean_end`).
ConnResult<size_t> tls_read(TlsConn& conn, char* data, size_t size);

// One read attempt that does not wait when the socket was readable but held
// only non-application records: nothing = no plaintext yet.
ConnResult<std::optional<size_t>> tls_read_once(TlsConn& conn, char* data, size_t size);

// Writes every byte.
ConnStatus tls_write_all(TlsConn& conn, std::string_view bytes);

// Whether plaintext or unprocessed record bytes wait inside the SSL object,
// so that a read returns without the socket becoming readable.
bool tls_has_buffered(const TlsConn& conn);

// Sends close_notify when `notify` (errors ignored) and closes the socket.
void tls_close(TlsConn& conn, bool notify);

// The negotiated ALPN protocol ("" when none).
std::string_view tls_alpn(const TlsConn& conn);

}  // namespace quib
