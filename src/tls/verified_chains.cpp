#include "tls/verified_chains.h"

#include <openssl/evp.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

namespace quib {
namespace {

extern "C" void free_verified_chain_cache(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) noexcept {
    delete static_cast<VerifiedChainCache*>(ptr);
}

int cache_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verified_chain_cache);
    return index;
}

bool append_digest(std::string& key, X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &size) != 1) return false;
    key.append(reinterpret_cast<const char*>(digest), size);
    return true;
}

// The peer's name as the verification checks it, then the SHA-256 of each
// certificate it sent, in order; nothing when the name is not a single host
// or address, or a certificate cannot be hashed.
std::optional<std::string> chain_key(X509_STORE_CTX* store_ctx) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx);
    std::string key;
    const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    if (host != nullptr && ip == nullptr && X509_VERIFY_PARAM_get0_host(param, 1) == nullptr) {
        key.append("host ").append(host);
    } else if (host == nullptr && ip != nullptr) {
        key.append("ip ").append(ip);
    }
    OPENSSL_free(ip);
    if (key.empty()) return std::nullopt;
    key.push_back('\n');
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
    if (leaf == nullptr || !append_digest(key, leaf)) return std::nullopt;
    for (int i = 0; i < sk_X509_num(sent); ++i) {
        X509* cert = sk_X509_value(sent, i);
        // The leaf heads the list as the server sent it.
        if (i == 0 && X509_cmp(cert, leaf) == 0) continue;
        if (!append_digest(key, cert)) return std::nullopt;
    }
    return key;
}

// Stands in for X509_verify_cert in the handshakes of a configuration with a
// cache: a verdict found for the same chain and name is reused, any other
// chain is verified as usual and its success remembered.
extern "C" int verify_with_cache(X509_STORE_CTX* store_ctx, void* arg) noexcept {
    auto* cache = static_cast<VerifiedChainCache*>(arg);
    std::optional<std::string> key;
    try {
        key = chain_key(store_ctx);
    } catch (...) {
        key.reset();
    }
    time_t now = std::time(nullptr);
    if (key) {
        std::lock_guard lock(cache->mutex);
        if (auto* entry = cache_find(*cache, *key)) {
            if (now < entry->value) {
                ++cache->hits;
                X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
                return 1;
            }
            cache_erase(*cache, entry);
        }
    }
    int verdict = X509_verify_cert(store_ctx);
    if (verdict == 1 && X509_STORE_CTX_get_error(store_ctx) == X509_V_OK && key) {
        time_t until = verified_chain_expiry(X509_STORE_CTX_get0_chain(store_ctx), now);
        try {
            std::lock_guard lock(cache->mutex);
            cache_store(*cache, std::move(*key), until);
        } catch (...) {
        }
    }
    return verdict;
}

}  // namespace

time_t verified_chain_expiry(STACK_OF(X509) * chain, time_t now) {
    time_t until = now + static_cast<time_t>(kVerifiedChainLifetime.count());
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        std::tm expiry{};
        if (ASN1_TIME_to_tm(X509_get0_notAfter(sk_X509_value(chain, i)), &expiry) != 1) return now;
        until = std::min(until, timegm(&expiry));
    }
    return until;
}

void enable_verified_chain_cache(SSL_CTX* ctx) {
    auto* cache = new VerifiedChainCache;
    if (cache_index() < 0 || SSL_CTX_set_ex_data(ctx, cache_index(), cache) != 1) {
        delete cache;
        return;
    }
    SSL_CTX_set_cert_verify_callback(ctx, verify_with_cache, cache);
}

VerifiedChainCache* verified_chain_cache(SSL_CTX* ctx) {
    if (cache_index() < 0) return nullptr;
    return static_cast<VerifiedChainCache*>(SSL_CTX_get_ex_data(ctx, cache_index()));
}

}  // namespace quib
