# Build-time measures: a precompiled header for the tests, their linker, and
# their flags in the sanitizer build.
#
# Precompiled header: the test executables share the test support's (the
# standard library, OpenSSL and GoogleTest). simdjson, nlohmann/json and
# <regex> stay out: few test files include them, and a header that large
# costs every other file more to load than it saves the few. The libraries
# have none: their files are small, a shared header saved them nothing
# measurable, and GCC 12 reports a bogus -Wstringop-overflow inside
# std::string when the string headers come from a precompiled header.
# A target whose flags differ from the owner's still builds: GCC then warns
# (-Winvalid-pch) and reads the headers as text.
option(QUIB_PCH "Precompile the headers every test includes" ON)

set(QUIB_TEST_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstring>
  <deque> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <span> <sstream> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector>
  <openssl/err.h> <openssl/evp.h> <openssl/pem.h> <openssl/ssl.h> <openssl/x509v3.h>
  <gtest/gtest.h>)

# Test executables link with lld where it is installed (quicker than ld.bfd);
# the shipped binary keeps the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" QUIB_HAVE_LLD)

# The AddressSanitizer build keeps the proxy and the libraries at the build
# type's -O2, as before; only the test code's flags change there.

# Applies the test-side measures to the test support library; everything
# linking it (every test executable, the relay benchmarks) inherits them.
function(quib_test_support_build_speed target)
  if(QUIB_HAVE_LLD)
    target_link_options(${target} INTERFACE -fuse-ld=lld)
  endif()
  if(QUIB_ASAN)
    # The test code itself unoptimised and with line tables only: all a
    # sanitizer report in a test needs, and a quarter of the compile time of
    # -O2 -g. The code under test keeps its flags above.
    target_compile_options(${target} PUBLIC $<$<CONFIG:RelWithDebInfo,Release>:-O0> -g1)
  endif()
  if(QUIB_PCH)
    target_precompile_headers(${target} PRIVATE ${QUIB_TEST_PCH_HEADERS})
  endif()
  # GCC 12 reports std::string concatenations and copies inlined into test
  # code as out-of-bounds writes (a known false positive of its array-bounds
  # analysis); the proxy's own code keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PUBLIC -Wno-array-bounds)
  endif()
endfunction()

# Every executable defined in the calling directory that links `support`
# compiles with its precompiled header. Runs when the directory is done, so
# executables added anywhere in the directory's CMakeLists.txt are covered.
function(quib_reuse_test_pch support)
  if(NOT QUIB_PCH)
    return()
  endif()
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND support IN_LIST libs)
      target_precompile_headers(${t} REUSE_FROM ${support})
    endif()
  endforeach()
endfunction()
