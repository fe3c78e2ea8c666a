#!/usr/bin/env bash
# What this machine's processor and OpenSSL allow at best, to read the
# proxy's CPU per unit against (the same units as the harness's third row):
#   - AES-128-GCM on one core: a relayed MB is decrypted once and encrypted
#     once, and so is each event-stream response;
#   - the user CPU of one new TLS client handshake against the harness's
#     upstream (openssl s_time: no resumption; the proxy does one such
#     handshake and one server handshake per cold tunnel);
#   - the proxy's CPU per warm request through a blind tunnel (two pumps,
#     no TLS, no HTTP): what relaying a request and its response costs
#     before any interception.
# Start the upstream once with ../shared/bench/setup.sh.
#
#   bench/floors.sh [BUILD_DIR]          (default build-rel)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-rel}"
UPSTREAM="${UPSTREAM:-127.0.0.1:18443}"
EVENT_STREAM_BYTES=204800

echo "$(openssl version)"
# speed prints thousands of bytes per second for each block size asked for.
aes_kbs=$(openssl speed -evp aes-128-gcm -bytes 16384 -seconds 3 2>/dev/null | awk '/^AES-128-GCM/ { sub(/k$/, "", $2); print $2 }')
awk -v k="$aes_kbs" -v sse="$EVENT_STREAM_BYTES" 'BEGIN {
  bps = k * 1000
  printf "AES-128-GCM, 16 KiB records, one core: %.2f GB/s\n", bps / 1e9
  printf "  per relayed MB (decrypt + encrypt): %.0f us\n", 2 * 1e6 / bps * 1e6
  printf "  per 200 KiB event stream (decrypt + encrypt): %.0f us\n", 2 * sse / bps * 1e6
}'

per_sec=$(timeout 60 openssl s_time -connect "$UPSTREAM" -new -time 5 2>/dev/null | sed -n 's|.* \([0-9.]*\) connections/user sec.*|\1|p' | head -1)
[[ -n "$per_sec" ]] || { echo "no handshakes with $UPSTREAM: run ../shared/bench/setup.sh first" >&2; exit 1; }
awk -v n="$per_sec" 'BEGIN { printf "TLS client handshake, user CPU: %.0f us each (%s per user second)\n", 1e6 / n, n }'

"$ROOT/bench/unit_cost.sh" "$BUILD" warm_blind | sed 's/^/proxy CPU, /'
