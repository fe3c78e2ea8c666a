#pragma once
// TLS sessions of upstream servers kept for resumption, so that a later
// tunnel to the same server skips the full handshake and the chain
// verification. Sessions come only from handshakes that verified the server
// for exactly that host, and are offered only to the same host, port and
// protocol offer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tls/bounded_cache.h"
#include "tls/openssl.h"

namespace quib {

// Servers (host, port, protocol offer) remembered; beyond it the least
// recently used is dropped.
inline constexpr size_t kMaxUpstreamSessions = 128;

using SslSessionPtr = std::unique_ptr<SSL_SESSION, OpenSslDeleter<SSL_SESSION_free>>;

struct UpstreamSessionCache : BoundedCache<SslSessionPtr> {
    UpstreamSessionCache() : BoundedCache(kMaxUpstreamSessions) {}
};

// The key of one server: "host:port" and the protocol offer.
std::string upstream_session_key(const std::string& host, uint16_t port, bool h2);

// A session to offer for `key`, or null. A TLS 1.3 session leaves the cache
// (its ticket is meant to be used once); an older one stays.
SslSessionPtr take_upstream_session(UpstreamSessionCache& cache, const std::string& key);

// Keeps `session` (its reference is taken over) as the one for `key`.
void store_upstream_session(UpstreamSessionCache& cache, const std::string& key, SslSessionPtr session);

// Lets `ctx` (an upstream client configuration) hand the sessions its
// connections receive to the cache named by each connection through
// remember_upstream_sessions.
void enable_upstream_session_capture(SSL_CTX* ctx);

// Offers the cached session for `key` on `ssl` (before its handshake) and
// has new sessions of that connection stored under `key`.
void remember_upstream_sessions(SSL* ssl, std::shared_ptr<UpstreamSessionCache> cache, std::string key);

}  // namespace quib
