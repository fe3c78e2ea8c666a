#include "app/intercept.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/err.h>

#include "http1/relay.h"
#include "http2/relay.h"
#include "quib/log.h"
#include "app/upstream_dial.h"
#include "tls/upstream_tls.h"

namespace quib {
namespace {

constexpr size_t kMaxDnsName = 253;
constexpr size_t kMaxDnsLabel = 63;

const std::string& client_alpn_wire() {
    static const std::string wire = alpn_wire(kClientAlpn);
    return wire;
}

// Picks the first of our protocols that the client offers, and tells the
// upstream dial (the connection's app data, while it handshakes) which
// protocols to offer in turn.
extern "C" int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                           unsigned int in_len, void*) noexcept {
    const std::string& ours = client_alpn_wire();
    unsigned char* chosen = nullptr;
    int rc = SSL_select_next_proto(&chosen, out_len, reinterpret_cast<const unsigned char*>(ours.data()),
                                   static_cast<unsigned>(ours.size()), in, in_len);
    if (rc != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    if (auto* dial = static_cast<UpstreamDial*>(SSL_get_app_data(ssl))) {
        // Telling the dial locks a mutex; a failure there ends the handshake.
        try {
            choose_upstream_protocol(*dial, std::string_view(reinterpret_cast<const char*>(chosen), *out_len) == "h2");
        } catch (...) {
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        }
    }
    return SSL_TLSEXT_ERR_OK;
}

// HTTP/2 connection-level error code asking the client to use HTTP/1.1.
constexpr uint8_t kHttp11Required = 0xd;
// After refusing an h2 client, its unread bytes are drained (so that closing
// does not reset the connection under our GOAWAY) up to this many bytes or
// for this long, whichever comes first.
constexpr size_t kRefusalDrainLimit = 64 * 1024;
constexpr timeval kRefusalDrainTime = {1, 0};

// Ends an h2 client connection that cannot be relayed: the server preface
// (empty SETTINGS), then GOAWAY with HTTP_1_1_REQUIRED and last stream 0 (no
// stream was processed), close_notify and a write shutdown; then waits for
// the client to close its side. Errors are ignored.
void refuse_h2_client(TlsConn& client) {
    const std::string frames = {
        0, 0, 0, 0x4, 0, 0, 0, 0, 0,  // SETTINGS, empty
        0, 0, 8, 0x7, 0, 0, 0, 0, 0,  // GOAWAY on stream 0
        0, 0, 0, 0,                   // last stream id
        0, 0, 0, static_cast<char>(kHttp11Required),
    };
    (void)tls_write_all(client, frames);
    (void)SSL_shutdown(client.ssl.get());
    ERR_clear_error();
    int fd = client.fd.get();
    ::shutdown(fd, SHUT_WR);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kRefusalDrainTime, sizeof kRefusalDrainTime);
    // On the heap: this function is inlined into the frame that lives as
    // long as the connection.
    std::string sink(4096, '\0');
    for (size_t drained = 0; drained < kRefusalDrainLimit;) {
        auto got = read_some(fd, sink.data(), sink.size());
        if (!got || *got == 0) break;
        drained += *got;
    }
    client.fd.reset();
}

// The client-facing configuration for `host`: kept from an earlier
// connection, or built on a freshly minted leaf.
Result<SslCtxPtr> client_facing_ctx(ProxyState& state, const std::string& host) {
    if (state.client_facing) {
        std::lock_guard lock(state.client_facing->mutex);
        if (auto* kept = cache_find(*state.client_facing, host)) {
            SSL_CTX_up_ref(kept->value.get());
            return SslCtxPtr(kept->value.get());
        }
    }
    auto leaf = mint_leaf(*state.ca, host);
    if (!leaf) return std::unexpected(Error(leaf.error()));
    auto ctx = new_client_facing_ctx(*leaf);
    if (!ctx) return std::unexpected(Error("server cfg: " + ctx.error().text));
    if (state.client_facing) {
        std::lock_guard lock(state.client_facing->mutex);
        SSL_CTX_up_ref(ctx->get());
        cache_store(*state.client_facing, host, SslCtxPtr(ctx->get()));
    }
    return std::move(*ctx);
}

// Gives the dial up unless its outcome was taken.
struct DialGuard {
    std::shared_ptr<UpstreamDial> dial;
    ~DialGuard() {
        if (dial) abandon_upstream_dial(*dial);
    }
};

}  // namespace

bool is_valid_dns_name(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > kMaxDnsName) return false;
    size_t label_len = 0;
    bool all_digits = true;
    bool ends_hyphen = false;
    for (char c : host) {
        if (c == '.') {
            if (label_len == 0 || ends_hyphen) return false;
            label_len = 0;
            all_digits = true;
            continue;
        }
        bool digit = c >= '0' && c <= '9';
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (c == '-') {
            if (label_len == 0) return false;
        } else if (!digit && !letter) {
            return false;
        }
        if (!digit) all_digits = false;
        ends_hyphen = c == '-';
        if (++label_len > kMaxDnsLabel) return false;
    }
    return label_len > 0 && !ends_hyphen && !all_digits;
}

Result<SslCtxPtr> new_client_facing_ctx(const LeafCredentials& leaf) {
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return fail(openssl_error_text());
    const auto* cert_p = reinterpret_cast<const unsigned char*>(leaf.chain_der.at(0).data());
    X509Ptr cert(d2i_X509(nullptr, &cert_p, static_cast<long>(leaf.chain_der[0].size())));
    const auto* ca_p = reinterpret_cast<const unsigned char*>(leaf.chain_der.at(1).data());
    X509Ptr ca(d2i_X509(nullptr, &ca_p, static_cast<long>(leaf.chain_der[1].size())));
    const auto* key_p = reinterpret_cast<const unsigned char*>(leaf.key_pkcs8_der.data());
    EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &key_p, static_cast<long>(leaf.key_pkcs8_der.size())));
    if (!cert || !ca || !key) return fail("unusable certificate or key: " + openssl_error_text());
    bool ok = SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_ciphersuites(ctx.get(), kTls13Suites) == 1 &&
              SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1 && SSL_CTX_add1_chain_cert(ctx.get(), ca.get()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
    if (!ok) return fail(openssl_error_text());
    SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
    // Our suite order decides (see kTls13Suites), not the client's.
    SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    // No TLS session state carries over between client connections.
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_clear_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    // An idle connection holds no record buffers.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

Status intercept(UniqueFd client, ProxyState& state, const std::string& host, uint16_t port,
                 std::optional<Provider> provider, std::optional<uint64_t>& label, RelayEnd& on_end) {
    DialGuard dial{start_upstream_dial(state, host, port)};
    auto server_ctx = client_facing_ctx(state, host);
    if (!server_ctx) return std::unexpected(server_ctx.error());
    SslPtr server_ssl(SSL_new(server_ctx->get()));
    if (!server_ssl || SSL_set_fd(server_ssl.get(), client.get()) != 1) {
        return std::unexpected(Error("sconn: " + openssl_error_text()));
    }
    SSL_set_accept_state(server_ssl.get());
    SSL_set_app_data(server_ssl.get(), dial.dial.get());
    TlsConn client_side{std::move(client), std::move(server_ssl)};
    auto client_done = tls_handshake(client_side);
    SSL_set_app_data(client_side.ssl.get(), nullptr);
    if (!client_done) return client_done;

    // A client without ALPN never reached the selection: HTTP/1.1. The
    // selection runs once per handshake, so the dial's choice is this one.
    bool h2 = tls_alpn(client_side) == "h2";
    choose_upstream_protocol(*dial.dial, h2);
    auto upstream = finish_upstream_dial(*std::exchange(dial.dial, nullptr));
    if (!upstream) return std::unexpected(upstream.error());
    TlsConn upstream_side = std::move(*upstream);

    uint64_t conn_id = state.next_conn_id.fetch_add(1);
    label = conn_id;
    debug_log([&] {
        return conn_prefix(conn_id) + "conn " + std::to_string(conn_id) + " TLS up (alpn=" + (h2 ? "h2" : "http/1.1") +
               ") provider=" + provider_debug(provider) + " host=" + host;
    });
    if (h2) {
        // The relay passes HTTP/2 through untranslated: an upstream that did
        // not agree to it would receive bytes it cannot read.
        std::string_view chosen = tls_alpn(upstream_side);
        if (chosen != "h2") {
            std::string text = "upstream selected " + (chosen.empty() ? std::string("no protocol") : std::string(chosen)) +
                               " instead of h2";
            refuse_h2_client(client_side);
            tls_close(upstream_side, true);
            return std::unexpected(Error(std::move(text)));
        }
        return relay_http2(conn_id, provider, host, std::move(client_side), std::move(upstream_side), state, on_end);
    }
    return relay_http1(conn_id, provider, host, std::move(client_side), std::move(upstream_side), state, on_end);
}

}  // namespace quib
