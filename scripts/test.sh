#!/bin/sh
# Installs what is missing, builds everything and runs every test, then
# builds again with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan and runs the whole suite there too.
# QUIB_SOAK=1 also runs the long fuzz and soak cases.
# QUIB_SKIP_ASAN=1 skips the sanitizer pass (a quicker local run).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --tests
launcher=""
if command -v ccache >/dev/null 2>&1; then
    launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
    # Paths are hashed relative to the checkout, so a clone in another
    # folder reuses the same cache; the sloppiness lets the precompiled
    # headers be cached and used.
    CCACHE_BASEDIR="$(pwd -P)"
    CCACHE_NOHASHDIR=1
    CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
    export CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_SLOPPINESS
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $launcher
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"

[ "${QUIB_SKIP_ASAN:-0}" = "1" ] && exit 0
# Benchmarks measure nothing under the sanitizers; they are left out there.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIB_ASAN=ON -DQUIB_BENCH=OFF $launcher
cmake --build build-asan -j"$(nproc)"
ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
