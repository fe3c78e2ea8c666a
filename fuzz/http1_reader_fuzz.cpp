// libFuzzer target: the HTTP/1.1 message reader. Built with -DQUIB_FUZZ=ON under clang
// (fuzz/CMakeLists.txt). Input: byte 0 picks the side and a HEAD request; byte 1 seeds the feed
// splits; the rest is the bytes fed. Invariants: check_http1_reader in
// tests/support/parser_properties.h.
#include <cstddef>
#include <cstdint>

#include "support/parser_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return quib::test::run_fuzz_check(quib::test::check_http1_reader, data, size);
}
