#!/bin/sh
# Installs what is missing, builds everything and runs every test.
# QUIB_SOAK=1 also runs the long fuzz and soak cases.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --tests
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
