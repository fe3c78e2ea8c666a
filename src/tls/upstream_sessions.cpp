#include "tls/upstream_sessions.h"

#include <ctime>

namespace quib {
namespace {

// What a connection's new sessions are stored under; freed with the connection.
struct SessionTarget {
    std::shared_ptr<UpstreamSessionCache> cache;
    std::string key;
};

extern "C" void free_session_target(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) noexcept {
    delete static_cast<SessionTarget*>(ptr);
}

int session_target_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_session_target);
    return index;
}

// Runs when a handshake completes with a new session, or when a TLS 1.3
// ticket arrives afterwards (on whichever thread reads the connection then).
// Returns 1 when the cache took the session's reference, 0 when OpenSSL keeps
// it (not cached, or storing failed: the connection itself is unaffected).
extern "C" int on_new_session(SSL* ssl, SSL_SESSION* session) noexcept {
    auto* target = static_cast<SessionTarget*>(SSL_get_ex_data(ssl, session_target_index()));
    if (target == nullptr || SSL_get_verify_result(ssl) != X509_V_OK || SSL_SESSION_is_resumable(session) != 1) {
        return 0;
    }
    try {
        SSL_SESSION_up_ref(session);
        store_upstream_session(*target->cache, target->key, SslSessionPtr(session));
    } catch (...) {
        return 0;
    }
    return 0;  // the cache holds a reference of its own
}

bool expired(const SSL_SESSION* session) {
    return static_cast<uint64_t>(SSL_SESSION_get_time(session)) + static_cast<uint64_t>(SSL_SESSION_get_timeout(session)) <=
           static_cast<uint64_t>(std::time(nullptr));
}

}  // namespace

std::string upstream_session_key(const std::string& host, uint16_t port, bool h2) {
    return host + ":" + std::to_string(port) + (h2 ? " h2" : " http/1.1");
}

SslSessionPtr take_upstream_session(UpstreamSessionCache& cache, const std::string& key) {
    std::lock_guard lock(cache.mutex);
    auto* entry = cache_find(cache, key);
    if (entry == nullptr) return nullptr;
    if (expired(entry->value.get())) {
        cache_erase(cache, entry);
        return nullptr;
    }
    if (SSL_SESSION_get_protocol_version(entry->value.get()) >= TLS1_3_VERSION) {
        SslSessionPtr session = std::move(entry->value);
        cache_erase(cache, entry);
        return session;
    }
    SSL_SESSION_up_ref(entry->value.get());
    return SslSessionPtr(entry->value.get());
}

void store_upstream_session(UpstreamSessionCache& cache, const std::string& key, SslSessionPtr session) {
    std::lock_guard lock(cache.mutex);
    cache_store(cache, key, std::move(session));
}

void enable_upstream_session_capture(SSL_CTX* ctx) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, on_new_session);
}

void remember_upstream_sessions(SSL* ssl, std::shared_ptr<UpstreamSessionCache> cache, std::string key) {
    if (SslSessionPtr session = take_upstream_session(*cache, key)) {
        (void)SSL_set_session(ssl, session.get());  // takes its own reference
    }
    auto* target = new SessionTarget{std::move(cache), std::move(key)};
    if (SSL_set_ex_data(ssl, session_target_index(), target) != 1) delete target;
}

}  // namespace quib
