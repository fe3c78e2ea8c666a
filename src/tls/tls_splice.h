#pragma once
// A blind tunnel over two decrypted streams: plaintext copied both ways,
// byte for byte, until both directions have ended. Used once a connection
// stops carrying HTTP/1.1 exchanges (protocol upgrades, heads beyond the
// search limit).
#include <cstdint>
#include <string>

#include "tls/tls_conn.h"

namespace quib {

// Per-direction copy buffer.
inline constexpr size_t kSpliceBufferSize = 64 * 1024;

struct SpliceTotals {
    uint64_t a_to_b = 0;
    uint64_t b_to_a = 0;
};

// Writes `a_to_b` to b and `b_to_a` to a first, then copies both ways. When
// one side ends its stream, the other side's sending direction is closed
// (close_notify and a TCP half-close; only the half-close when the end was
// unclean) while the opposite direction goes on. Runs on the calling thread
// with both sockets switched to non-blocking mode, so that neither direction
// can stall the other. Returns the bytes written each way.
SpliceTotals splice_tls_both_ways(TlsConn& a, TlsConn& b, std::string a_to_b, std::string b_to_a);

}  // namespace quib
