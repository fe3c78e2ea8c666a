#!/usr/bin/env bash
# The proxy's own CPU time (user + system, from /proc) per unit of work of
# chosen steps of the shared harness, without its repeats and load guard:
# for comparing two builds quickly (run each a few times, interleaved, and
# compare medians). Uses the harness's upstream and client; start the
# upstream once with ../shared/bench/setup.sh.
#
#   bench/unit_cost.sh BUILD_DIR [STEP...]
#
# Steps (default: all but idle): cold (N_COLD cold intercepted tunnels, each
# CONNECT + both handshakes + GET /small), warm_h1, warm_h2, warm_blind
# (N_WARM GETs of /small on one keep-alive connection; warm_blind through a
# blind tunnel), sse_h1, sse_h2 (N_SSE event streams of ~200 KiB), bulk_h1,
# bulk_h2, blind (256 MiB, per MB), idle (200 idle intercepted connections:
# the harness client's RSS report).
# Settings: PORT (default 18890), N_COLD (300), N_WARM (10000), N_SSE (500),
# HARNESS (default ../shared/bench), PERF=STEP records a perf profile of that
# step into PERF_DIR (default /tmp), with PERFOPT passed to perf record.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
HARNESS="${HARNESS:-$ROOT/../shared/bench}"
BUILD="$1"; shift
STEPS=("$@")
[[ ${#STEPS[@]} -eq 0 ]] && STEPS=(cold warm_h1 warm_h2 sse_h1 sse_h2 bulk_h1 bulk_h2 blind)
PTR="${TMPDIR:-/tmp}/https-proxy-bench.dir"
[[ -s "$PTR" ]] || { echo "run $HARNESS/setup.sh first" >&2; exit 1; }
BENCH_DIR="$(cat "$PTR")"
PORT="${PORT:-18890}"
N_WARM="${N_WARM:-10000}"; N_SSE="${N_SSE:-500}"; N_COLD="${N_COLD:-300}"
OUT="$(mktemp -d)"
PY=/usr/bin/python3
CLIENT="$HARNESS/lib/client.py"
UP=bench.test:18443

WL=$(printf '%s' '{"version":1,"rules":[{"host":"bench.test","provider":"anthropic"}]}' | base64 -w0)
TOVARIN_QUIB_PROXY_PORT="$PORT" TOVARIN_QUIB_PROXY_CA="$OUT/ca.pem" TOVARIN_QUIB_PROXY_CA_KEY="$OUT/ca.key" \
TOVARIN_QUIB_PROXY_CA_SPKI_FILE="$OUT/ca.spki" TOVARIN_QUIB_PROXY_UPSTREAM_CA="$BENCH_DIR/upstream-ca.pem" \
TOVARIN_QUIB_WHITELIST="$WL" "$BUILD/src/quib-proxy" >"$OUT/proxy.out" 2>"$OUT/proxy.err" &
PID=$!
trap 'kill -TERM $PID 2>/dev/null; wait $PID 2>/dev/null; rm -rf "$OUT"' EXIT
for _ in $(seq 100); do grep -q "listening on" "$OUT/proxy.err" 2>/dev/null && break; sleep 0.1; done
grep -q "listening on" "$OUT/proxy.err" || { cat "$OUT/proxy.err" >&2; exit 1; }
cat "$BENCH_DIR/upstream-ca.pem" "$OUT/ca.pem" > "$OUT/bundle.pem"
CURL=(curl -sS --proxy "http://127.0.0.1:$PORT" --cacert "$OUT/bundle.pem")
URL="https://$UP"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }

"$PY" "$CLIENT" cold --target "$UP" --proxy "127.0.0.1:$PORT" --ca "$OUT/bundle.pem" -n 20 --deadline 60 >/dev/null

run_step() {  # sets UNITS
  case $1 in
    cold) "$PY" "$CLIENT" cold --target "$UP" --proxy "127.0.0.1:$PORT" --ca "$OUT/bundle.pem" -n "$N_COLD" --deadline 120 >/dev/null; UNITS=$N_COLD ;;
    idle) "$PY" "$CLIENT" idle --target "$UP" --proxy "127.0.0.1:$PORT" --ca "$OUT/bundle.pem" --pid "$PID" -n 200 --hold 3 --deadline 150; echo; UNITS=1 ;;
    warm_h1) "${CURL[@]}" --http1.1 -o /dev/null "$URL/small?i=[1-$N_WARM]"; UNITS=$N_WARM ;;
    warm_h2) "${CURL[@]}" --http2 -o /dev/null "$URL/small?i=[1-$N_WARM]"; UNITS=$N_WARM ;;
    warm_blind) "${CURL[@]}" --http1.1 -o /dev/null "https://blind.test:18443/small?i=[1-$N_WARM]"; UNITS=$N_WARM ;;
    sse_h1) "${CURL[@]}" --http1.1 -o /dev/null "$URL/sse?i=[1-$N_SSE]"; UNITS=$N_SSE ;;
    sse_h2) "${CURL[@]}" --http2 -o /dev/null "$URL/sse?i=[1-$N_SSE]"; UNITS=$N_SSE ;;
    bulk_h1) "${CURL[@]}" --http1.1 -o /dev/null "$URL/big"; UNITS=268.435456 ;;
    bulk_h2) "${CURL[@]}" --http2 -o /dev/null "$URL/big"; UNITS=268.435456 ;;
    blind) "${CURL[@]}" --http1.1 -o /dev/null "https://blind.test:18443/big"; UNITS=268.435456 ;;
    *) echo "unknown step $1" >&2; exit 2 ;;
  esac
}

tick_us=$((1000000 / $(getconf CLK_TCK)))
for step in "${STEPS[@]}"; do
  c0=$(cpu_ticks)
  if [[ "${PERF:-}" == "$step" ]]; then
    # shellcheck disable=SC2086
    perf record ${PERFOPT:-} -o "${PERF_DIR:-/tmp}/perf-$step.data" -p "$PID" >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.3
    run_step "$step"
    kill -INT "$perf_pid"; wait "$perf_pid"
  else
    run_step "$step"
  fi
  c1=$(cpu_ticks)
  awk -v s="$step" -v c=$((c1 - c0)) -v u="$UNITS" -v t="$tick_us" \
    'BEGIN { printf "%-10s %7.0f us/unit  (%d ticks)\n", s, c * t / u, c }'
done
