/*
 * Builds the trust store used to verify upstream servers and the client TLS configurations that
 * share it. build_upstream_trust starts from the built-in roots, reads the operator's PEM file,
 * parses it with parse_trust_anchors and adds the certificates with add_trust_anchors; any problem
 * with the file becomes a log line rather than a failure. new_upstream_tls_ctx is then given that
 * store, offers its ALPN list through alpn_wire, and attaches the upstream session capture and the
 * verified-chain cache to the configuration it returns.
 */
#include "tls/upstream_tls.h"

#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "base/net.h"
#include "quib/trust_roots.h"
#include "tls/pem.h"
#include "tls/upstream_sessions.h"
#include "tls/verified_chains.h"

namespace quib {

Result<TrustAnchors> parse_trust_anchors(std::string_view pem) {
    PemBlocks read = read_pem_blocks(pem);
    if (read.error) return fail(*read.error);
    TrustAnchors anchors;
    for (const PemBlock& block : read.blocks) {
        if (block.label != kPemCertificateLabel) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
        // d2i_X509 advances p past what it parsed, so a block with bytes left over after its
        // certificate is skipped like one that does not parse.
        bool whole = cert && p == reinterpret_cast<const unsigned char*>(block.der.data()) + block.der.size();
        if (whole) anchors.certs.push_back(std::move(cert));
    }
    // Failed parses leave entries on OpenSSL's per-thread error queue; clearing them keeps them
    // out of a later openssl_error_text.
    ERR_clear_error();
    return anchors;
}

size_t add_trust_anchors(X509_STORE* store, const TrustAnchors& anchors, std::vector<std::string>* accepted_der) {
    size_t added = 0;
    for (const X509Ptr& cert : anchors.certs) {
        // A certificate the store refuses is neither counted nor reported in accepted_der.
        if (X509_STORE_add_cert(store, cert.get()) != 1) continue;
        ++added;
        if (accepted_der == nullptr) continue;
        unsigned char* der = nullptr;
        // With a null output pointer i2d_X509 allocates the buffer itself, which OPENSSL_free then
        // releases, also when encoding failed.
        int len = i2d_X509(cert.get(), &der);
        if (len > 0) accepted_der->emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
    }
    ERR_clear_error();
    return added;
}

Result<UpstreamTrust> build_upstream_trust(const std::optional<std::string>& upstream_ca_path) {
    UpstreamTrust trust;
    trust.store.reset(new_builtin_root_store());
    if (!trust.store) return fail("cannot create the upstream trust store: " + openssl_error_text());
    // Without a file the store holds only the built-in roots and log_lines stays empty.
    if (!upstream_ca_path) return trust;
    const std::string& path = *upstream_ca_path;
    // Every problem with the file is only a warning: the trust built so far is returned without
    // the file's certificates.
    auto not_loaded = [&](const std::string& error) {
        trust.log_lines.push_back("WARN: upstream CA " + path + " not loaded: " + error);
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        not_loaded(os_error_text(errno));
        return trust;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // Only a hard read error counts here; an empty file goes on to parsing.
    if (in.bad()) {
        not_loaded(os_error_text(errno));
        return trust;
    }
    auto anchors = parse_trust_anchors(content.str());
    if (!anchors) {
        not_loaded(anchors.error().text);
        return trust;
    }
    size_t added = add_trust_anchors(trust.store.get(), *anchors, &trust.extra_anchor_der);
    trust.log_lines.push_back("added " + std::to_string(added) + " upstream CA cert(s) from " + path);
    return trust;
}

// For {"h2", "http/1.1"} this yields the byte 2, "h2", the byte 8, "http/1.1": 12 bytes in all.
std::string alpn_wire(std::span<const std::string_view> protocols) {
    std::string wire;
    for (std::string_view p : protocols) {
        wire.push_back(static_cast<char>(p.size()));
        wire.append(p);
    }
    return wire;
}

Result<SslCtxPtr> new_upstream_tls_ctx(X509_STORE* store, std::span<const std::string_view> alpn) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail("cannot create upstream TLS configuration: " + openssl_error_text());
    std::string wire = alpn_wire(alpn);
    // SSL_CTX_set_alpn_protos reports success with 0, unlike the two setters before it, which
    // return 1.
    bool ok = SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_ciphersuites(ctx.get(), kTls13Suites) == 1 &&
              SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                      static_cast<unsigned>(wire.size())) == 0;
    if (!ok) return fail("cannot configure upstream TLS: " + openssl_error_text());
    // set1 takes a reference to the store, so both configurations built on one UpstreamTrust
    // verify against the same store.
    SSL_CTX_set1_cert_store(ctx.get(), store);
    // With SSL_VERIFY_PEER and no callback, a chain that fails verification aborts the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Every certificate in the store is a trust anchor, also one that is not self-signed.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
    // Non-application records (session tickets) return to the caller instead
    // of blocking a read, so relays can wait on two connections at once.
    SSL_CTX_clear_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    // Whole socket reads instead of a header read and a body read per record.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    // An idle connection holds no record buffers.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
    enable_upstream_session_capture(ctx.get());
    enable_verified_chain_cache(ctx.get());
    return ctx;
}

}  // namespace quib
