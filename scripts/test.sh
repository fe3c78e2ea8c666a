#!/bin/sh
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan and runs the whole suite there;
# builds the shipped binary without sanitizers in build and runs the tests
# that need it so (resident memory, descriptor exhaustion, the package).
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
    # Depend mode hashes the compiler's own dependency list: a miss (every
    # file of a first build) costs no extra preprocessor run.
    CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
    export CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_SLOPPINESS CCACHE_DEPEND
fi
jobs="$(nproc)"

# The plain tree builds the shipped binary; line tables (-g1) are all its
# tests need and generate the same code as -g.
plain_config() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
        -DQUIB_BENCH=OFF -DQUIB_TEST_SET="$1" $launcher
}

if [ "${QUIB_SKIP_ASAN:-0}" = "1" ]; then
    plain_config all
    cmake --build build -j"$jobs"
    exec ctest --test-dir build --output-on-failure -j"$jobs"
fi

# Benchmarks measure nothing under the sanitizers; they are left out there,
# and the bench scripts build their own.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIB_ASAN=ON -DQUIB_BENCH=OFF $launcher
cmake --build build-asan -j"$jobs"
# The sanitizer suite mostly waits on sockets and processes: the plain tree
# compiles meanwhile, and its own tests run after, on a quiet machine.
plain_config unsanitized
plain_log="build/plain-build.log"
cmake --build build -j"$jobs" >"$plain_log" 2>&1 &
plain_build=$!
status=0
ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=$?
if ! wait "$plain_build"; then
    cat "$plain_log"
    exit 1
fi
[ "$status" -eq 0 ] || exit "$status"
ctest --test-dir build --output-on-failure -j"$jobs"
