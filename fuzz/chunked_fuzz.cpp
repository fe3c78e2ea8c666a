// libFuzzer target: the chunk tracker. Built with -DQUIB_FUZZ=ON
// under clang (fuzz/CMakeLists.txt). Input: byte 1 seeds the
// feed splits; the rest is the bytes fed. Invariants: check_chunked in
// tests/support/parser_properties.h.
#include <cstddef>
#include <cstdint>

#include "support/parser_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return quib::test::run_fuzz_check(quib::test::check_chunked, data, size);
}
