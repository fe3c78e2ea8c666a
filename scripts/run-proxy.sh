#!/bin/sh
# Installs what is missing, builds the proxy and runs it with its defaults
# (127.0.0.1:8888, CA in /tmp/quib_proxy_ca.pem), with a usage ledger beside
# the CA unless TOVARIN_QUIB_USAGE_LOG names another file.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target quib-proxy
: "${TOVARIN_QUIB_USAGE_LOG:=$(dirname "${TOVARIN_QUIB_PROXY_CA:-/tmp/quib_proxy_ca.pem}")/quib_usage.jsonl}"
export TOVARIN_QUIB_USAGE_LOG
exec ./build/src/quib-proxy
