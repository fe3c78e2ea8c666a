#pragma once
// One TLS connection over a socket it owns: the descriptor and the OpenSSL
// connection state side by side, so that a relay (or the HTTP/2 relay's
// duplex) can take both over once the handshake is done.
//
// The socket is blocking. The SSL objects run with auto-retry off (a read that
// processes only a non-application record returns to the caller, and
// `tls_read` reads again) and read-ahead on: bytes beyond the current record
// may wait inside the SSL object, where a TlsDuplex taking the connection
// over finds them.
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/net.h"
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
Status tls_handshake(TlsConn& conn);

// Reads up to `size` plaintext bytes, blocking until some arrive.
// 0 = the peer ended its stream (see `unclean_end`).
Result<size_t> tls_read(TlsConn& conn, char* data, size_t size);

// Writes every byte.
Status tls_write_all(TlsConn& conn, std::string_view bytes);

// Sends close_notify when `notify` (errors ignored) and closes the socket.
void tls_close(TlsConn& conn, bool notify);

// The negotiated ALPN protocol ("" when none).
std::string_view tls_alpn(const TlsConn& conn);

}  // namespace quib
