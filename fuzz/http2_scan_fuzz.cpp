// libFuzzer target: the scanner's HTTP/2 adapter, each piece one DATA payload. Built with
// -DQUIB_FUZZ=ON under clang (fuzz/CMakeLists.txt). Input: byte 0 picks the provider (or none)
// and the body capture; byte 1 seeds the feed splits; the rest is the bytes fed. Invariants:
// check_http2_scan in tests/support/parser_properties.h.
#include <cstddef>
#include <cstdint>

#include "support/parser_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return quib::test::run_fuzz_check(quib::test::check_http2_scan, data, size);
}
