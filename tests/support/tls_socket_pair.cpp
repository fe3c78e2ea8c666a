#include "support/tls_socket_pair.h"

#include <thread>

#include <openssl/ec.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quib::test {

namespace {

constexpr long kCertificateValiditySeconds = 24 * 60 * 60;

Status write_all_ssl(SSL* ssl, const std::string& bytes) {
    if (bytes.empty()) return {};
    size_t written = 0;
    if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) != 1 || written != bytes.size()) {
        return fail("greeting: " + openssl_error_text());
    }
    return {};
}

}  // namespace

TlsSocketPair::~TlsSocketPair() {
    if (server_fd >= 0) ::close(server_fd);
    if (client_fd >= 0) ::close(client_fd);
}

Result<SslCtxPtr> make_self_signed_server_ctx() {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail("key: " + openssl_error_text());
    X509Ptr cert(X509_new());
    if (!cert) return fail("cert: " + openssl_error_text());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kCertificateValiditySeconds);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("sign: " + openssl_error_text());

    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) return fail("server ctx: " + openssl_error_text());
    if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
        return fail("server ctx: " + openssl_error_text());
    }
    return ctx;
}

Result<std::unique_ptr<TlsSocketPair>> make_tls_socket_pair(const TlsPairOptions& options) {
    auto pair = std::make_unique<TlsSocketPair>();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return fail("socketpair failed");
    pair->server_fd = fds[0];
    pair->client_fd = fds[1];

    auto server_ctx = make_self_signed_server_ctx();
    if (!server_ctx) return fail(server_ctx.error());
    pair->server_ctx = std::move(*server_ctx);
    pair->client_ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!pair->client_ctx) return fail("client ctx: " + openssl_error_text());
    for (SSL_CTX* ctx : {pair->server_ctx.get(), pair->client_ctx.get()}) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, options.max_version);
    }
    SSL_CTX_set_verify(pair->client_ctx.get(), SSL_VERIFY_NONE, nullptr);

    pair->server.reset(SSL_new(pair->server_ctx.get()));
    pair->client.reset(SSL_new(pair->client_ctx.get()));
    if (!pair->server || !pair->client) return fail("SSL_new: " + openssl_error_text());
    SSL_set_fd(pair->server.get(), pair->server_fd);
    SSL_set_fd(pair->client.get(), pair->client_fd);
    SSL_set_read_ahead(pair->server.get(), options.server_read_ahead ? 1 : 0);
    SSL_set_read_ahead(pair->client.get(), options.client_read_ahead ? 1 : 0);

    Status client_result;
    std::thread client_side([&] {
        if (SSL_connect(pair->client.get()) != 1) {
            client_result = fail("SSL_connect: " + openssl_error_text());
            return;
        }
        client_result = write_all_ssl(pair->client.get(), options.client_greeting);
    });
    Status server_result;
    if (SSL_accept(pair->server.get()) != 1) {
        server_result = fail("SSL_accept: " + openssl_error_text());
        ::shutdown(pair->server_fd, SHUT_RDWR);  // lets the client side fail instead of waiting
    } else {
        server_result = write_all_ssl(pair->server.get(), options.server_greeting);
    }
    client_side.join();
    if (!server_result) return fail(server_result.error());
    if (!client_result) return fail(client_result.error());
    return pair;
}

}  // namespace quib::test
