#pragma once
// Upstream certificate chains already verified for a host name, so that a
// later full handshake with the same server skips building and checking the
// chain again: a server that offers no resumption, or the burst of tunnels
// opened at once before any of them has a session ticket. The server's
// signature over each handshake is still checked every time; only the
// verdict on its certificates is reused.
//
// An entry matches only the exact certificates the server sent, in order,
// for exactly the same host name or IP address, under the trust store of the
// one client configuration that owns the cache. It lasts
// kVerifiedChainLifetime, never past the earliest expiry in the chain, and
// only successful verdicts are kept.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "tls/bounded_cache.h"
#include "tls/openssl.h"

namespace quib {

inline constexpr size_t kMaxVerifiedChains = 128;
inline constexpr std::chrono::seconds kVerifiedChainLifetime{600};

struct VerifiedChainCache : BoundedCache<time_t> {  // value: trusted until
    VerifiedChainCache() : BoundedCache(kMaxVerifiedChains) {}
    uint64_t hits = 0;  // verdicts reused (under the mutex)
};

// Has `ctx` (an upstream client configuration verifying its peers) keep the
// verdicts of its handshakes in a cache of its own, freed with it.
void enable_verified_chain_cache(SSL_CTX* ctx);

// The cache of `ctx`, or null when it has none.
VerifiedChainCache* verified_chain_cache(SSL_CTX* ctx);

// Until when a chain verified at `now` may be trusted again without a new
// verification: now + kVerifiedChainLifetime, or the earliest notAfter in
// `chain` when that comes first.
time_t verified_chain_expiry(STACK_OF(X509) * chain, time_t now);

}  // namespace quib
