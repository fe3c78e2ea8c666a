/*
 * Builds throwaway X.509 certificates with OpenSSL. make_test_ca creates a self-signed P-256 CA,
 * and issue_test_leaf uses it to sign a server certificate whose alternative names come from the
 * host list, returning certificate and key as PEM. Both rely on new_cert for serial, validity,
 * subject and public key, and on add_ext for extensions. Each checked OpenSSL failure goes through
 * check, which throws with the library's error text.
 */
#include "support/test_ca.h"

#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "tls/ca.h"

namespace quib::test {
namespace {

// Validity starts an hour in the past, so a peer whose clock runs slightly behind still accepts
// the certificate.
constexpr long kBackdateSeconds = 3600;
// Counted from now, so a certificate expires 24 hours after it was made.
constexpr long kLifetimeSeconds = 24 * 3600;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what + ": " + openssl_error_text());
}

X509Ptr new_cert(std::string_view cn, EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Shared by every certificate this process makes, so the first gets 1001 and each later one a
    // new number.
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    X509_set_version(cert.get(), X509_VERSION_3);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kLifetimeSeconds);
    X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()), -1, 0);
    check(X509_set_pubkey(cert.get(), key) == 1, "set_pubkey");
    return cert;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer and subject given here supply the keys from which the "hash" and "keyid:always"
    // values are computed.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

std::string key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // Written as unencrypted PKCS#8 because no cipher or password is passed.
    check(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
    char* data = nullptr;
    // The memory belongs to the BIO, so it is copied into the string before bio is freed.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

}  // namespace

std::string x509_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "cert pem");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

X509Ptr x509_from_der(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 returns null for malformed DER, which gives an empty pointer.
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

X509Ptr x509_from_pem(std::string_view pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

TestCa make_test_ca(std::string_view name) {
    TestCa ca;
    ca.key.reset(EVP_EC_gen("P-256"));
    check(ca.key != nullptr, "key");
    ca.cert = new_cert(name, ca.key.get());
    X509* c = ca.cert.get();
    // Setting the issuer to its own subject and signing with its own key makes the certificate
    // self-signed.
    X509_set_issuer_name(c, X509_get_subject_name(c));
    add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c, c, NID_subject_key_identifier, "hash");
    check(X509_sign(c, ca.key.get(), EVP_sha256()) > 0, "sign CA");
    ca.cert_pem = x509_pem(c);
    return ca;
}

TestLeaf issue_test_leaf(const TestCa& ca, const std::vector<std::string>& hosts) {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "leaf key");
    // at(0) throws std::out_of_range when hosts is empty.
    X509Ptr cert = new_cert(hosts.at(0), key.get());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
    std::string names;
    for (const std::string& host : hosts) {
        if (!names.empty()) names += ",";
        names += (is_ip_address(host) ? "IP:" : "DNS:") + host;
    }
    add_ext(cert.get(), ca.cert.get(), NID_subject_alt_name, names);
    add_ext(cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
    // Signed with the CA key, so the leaf verifies against ca.cert.
    check(X509_sign(cert.get(), ca.key.get(), EVP_sha256()) > 0, "sign leaf");
    return TestLeaf{x509_pem(cert.get()), key_pem(key.get())};
}

void use_test_leaf(SSL_CTX* ctx, const TestLeaf& leaf) {
    X509Ptr cert = x509_from_pem(leaf.cert_pem);
    BioPtr key_bio(BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    SSL_CTX_use_certificate(ctx, cert.get());
    SSL_CTX_use_PrivateKey(ctx, key.get());
}

}  // namespace quib::test
