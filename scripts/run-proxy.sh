#!/bin/sh
# Installs what is missing, builds the proxy and runs it with its defaults
# (127.0.0.1:8888, CA in /tmp/quib_proxy_ca.pem).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target quib-proxy
exec ./build/src/quib-proxy
