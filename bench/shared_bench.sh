#!/usr/bin/env bash
# Runs the shared HTTPS-proxy harness against a fresh Release build of
# quib-proxy: builds, starts the upstream fixture, measures `direct`, then the
# proxy (bench.test intercepted and metered through a whitelist rule,
# blind.test tunnelled blind), and prints both tables and the ratios.
#
#   bench/shared_bench.sh [PASSES]        (default 1 pass of BENCH_REPEAT repeats)
#
# Settings: HARNESS (default ../shared/bench), BUILD_DIR (default build-rel),
# PROXY_PORT (default 18888), and the harness's own BENCH_* variables.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
HARNESS="${HARNESS:-$ROOT/../shared/bench}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-rel}"
PROXY_PORT="${PROXY_PORT:-18888}"
PASSES="${1:-1}"

cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" -j2 --target quib-proxy >/dev/null

eval "$("$HARNESS/setup.sh" | grep '^export BENCH_DIR=')"
export BENCH_DIR

OUT="$BENCH_DIR/quib-passes"
rm -rf "$OUT"
mkdir -p "$OUT"
PROXY_PID=""
stop_proxy() {
  if [[ -n "$PROXY_PID" ]] && kill -0 "$PROXY_PID" 2>/dev/null; then
    kill -TERM "$PROXY_PID"
    wait "$PROXY_PID" 2>/dev/null || true
  fi
  PROXY_PID=""
}
trap stop_proxy EXIT

WL=$(printf '%s' '{"version":1,"rules":[{"host":"bench.test","provider":"anthropic"}]}' | base64 -w0)
start_proxy() {
  TOVARIN_QUIB_PROXY_PORT="$PROXY_PORT" \
  TOVARIN_QUIB_PROXY_CA="$BENCH_DIR/quib-ca.pem" TOVARIN_QUIB_PROXY_CA_KEY="$BENCH_DIR/quib-ca.key" \
  TOVARIN_QUIB_PROXY_CA_SPKI_FILE="$BENCH_DIR/quib-ca.spki" \
  TOVARIN_QUIB_PROXY_UPSTREAM_CA="$BENCH_DIR/upstream-ca.pem" TOVARIN_QUIB_WHITELIST="$WL" \
    "$BUILD_DIR/src/quib-proxy" >"$OUT/proxy.out" 2>"$OUT/proxy.err" &
  PROXY_PID=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$OUT/proxy.err" 2>/dev/null && return 0
    kill -0 "$PROXY_PID" 2>/dev/null || { cat "$OUT/proxy.err" >&2; exit 1; }
    sleep 0.1
  done
  echo "quib-proxy did not start listening" >&2
  exit 1
}

for pass in $(seq "$PASSES"); do
  "$HARNESS/run.sh" direct >/dev/null
  cp "$BENCH_DIR/run-direct/metrics.tsv" "$OUT/direct-$pass.tsv"
  # A fresh proxy per pass, so that its start-up and idle figures are those of a new process.
  start_proxy
  "$HARNESS/run.sh" external --port "$PROXY_PORT" --ca "$BENCH_DIR/quib-ca.pem" --pid "$PROXY_PID" >/dev/null
  cp "$BENCH_DIR/run-external/metrics.tsv" "$OUT/quib-$pass.tsv"
  stop_proxy
done

python3 "$HARNESS/lib/report.py" --header direct "$OUT"/direct-*.tsv
python3 "$HARNESS/lib/report.py" quib-proxy "$OUT"/quib-*.tsv
echo
python3 "$ROOT/bench/shared_bench_ratios.py" "$OUT"
