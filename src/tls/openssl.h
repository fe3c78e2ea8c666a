#pragma once
// Owners for every OpenSSL handle, so that each is freed on the line that
// acquired it, and the text of OpenSSL's error queue.
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quib {

template <auto Free>
struct OpenSslDeleter {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};

using SslPtr = std::unique_ptr<SSL, OpenSslDeleter<SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free_all>>;

// Drains OpenSSL's thread-local error queue into one text ("" when empty).
std::string openssl_error_text();

}  // namespace quib
