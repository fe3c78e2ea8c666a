#!/bin/sh
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan and runs the whole suite there,
# then builds the shipped binary without sanitizers in build and runs the
# tests that need it so (resident memory, descriptor exhaustion, the
# package).
# QUIB_SOAK=1 also runs the long fuzz and soak cases.
# QUIB_SKIP_ASAN=1 skips the sanitizer pass and runs the whole suite in the
# plain build instead (a quicker local run).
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
jobs="$(nproc)"

plain_tests=unsanitized
if [ "${QUIB_SKIP_ASAN:-0}" = "1" ]; then
    plain_tests=all
else
    # Benchmarks measure nothing under the sanitizers; they are left out there.
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIB_ASAN=ON -DQUIB_BENCH=OFF $launcher
    cmake --build build-asan -j"$jobs"
    ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
        ctest --test-dir build-asan --output-on-failure -j"$jobs"
fi

# The benchmarks are built by the bench scripts that run them.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIB_BENCH=OFF -DQUIB_TEST_SET="$plain_tests" $launcher
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
