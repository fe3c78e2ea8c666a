/*
 * Parses the built-in PEM roots one certificate at a time into a fresh store and counts the
 * certificates it accepted.
 */
#include "quib/trust_roots.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

namespace quib {

X509_STORE* new_builtin_root_store(size_t* added) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    const std::string pem = builtin_root_pem();
    // The memory BIO reads pem in place, so pem must outlive bio; both end with this function.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    size_t count = 0;
    while (bio) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        // Reading past the last certificate fails and leaves an error on the OpenSSL error queue,
        // which is cleared below.
        if (cert == nullptr) break;
        // The store keeps its own reference, so the parsed copy is freed either way; a rejected
        // add is simply not counted.
        if (X509_STORE_add_cert(store, cert) == 1) ++count;
        X509_free(cert);
    }
    ERR_clear_error();
    if (added) *added = count;
    return store;
}

}  // namespace quib
