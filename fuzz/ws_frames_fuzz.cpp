// libFuzzer target: the WebSocket frame reader (with per-message deflate) and the
// connection meter over the same bytes. Built with -DQUIB_FUZZ=ON under clang
// (fuzz/CMakeLists.txt). Input: byte 0 gives the direction, the extensions and the
// API; byte 1 seeds the feed splits; the rest is the bytes of one direction.
// Invariants: check_ws_frames in tests/support/parser_properties.h.
#include <cstddef>
#include <cstdint>

#include "support/parser_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return quib::test::run_fuzz_check(quib::test::check_ws_frames, data, size);
}
