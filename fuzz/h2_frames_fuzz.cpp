// libFuzzer target: the HTTP/2 frame splitter and the header-block assembler. Built with
// -DQUIB_FUZZ=ON under clang (fuzz/CMakeLists.txt). Input: bit 0 of byte 0 says whether the
// stream starts with the client preface; byte 1 seeds the feed splits; the rest is the bytes fed.
// Invariants: check_h2_frames in tests/support/parser_properties.h.
#include <cstddef>
#include <cstdint>

#include "support/parser_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return quib::test::run_fuzz_check(quib::test::check_h2_frames, data, size);
}
