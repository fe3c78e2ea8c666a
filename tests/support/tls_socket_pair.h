#pragma once
// Two ends of a real TLS connection over a local socket pair, handshaken with
// blocking socket BIOs the way the interception does it. The server uses a
// throwaway self-signed P-256 certificate; the client does not verify it.
#include <memory>
#include <string>

#include "quib/result.h"
#include "tls/openssl.h"

namespace quib::test {

struct TlsPairOptions {
    int max_version = TLS1_3_VERSION;
    bool server_read_ahead = false;
    bool client_read_ahead = false;
    // Written by each side right after its handshake returns, before the
    // pair is handed out, so that it may arrive together with handshake bytes.
    std::string server_greeting;
    std::string client_greeting;
};

struct TlsSocketPair {
    SslCtxPtr server_ctx;
    SslCtxPtr client_ctx;
    SslPtr server;
    SslPtr client;
    int server_fd = -1;  // owned
    int client_fd = -1;  // owned
    ~TlsSocketPair();
};

// Both handshakes complete (and greetings written), or the error text.
Result<std::unique_ptr<TlsSocketPair>> make_tls_socket_pair(const TlsPairOptions& options = {});

// A new throwaway server context with a self-signed certificate for "localhost".
Result<SslCtxPtr> make_self_signed_server_ctx();

}  // namespace quib::test
