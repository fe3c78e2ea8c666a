#pragma once
// Compressors and fixture access for tests of the inspection side.
#include <string>
#include <string_view>

namespace quib::test {

// One gzip member holding `plain`.
std::string gzip_compress(std::string_view plain);
// One zstd frame holding `plain` (content size recorded in the header).
std::string zstd_compress(std::string_view plain);

// Contents of tests/fixtures/<name>; fails the test when missing.
std::string read_fixture(std::string_view name);

}  // namespace quib::test
