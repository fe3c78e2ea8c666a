#pragma once
// Reading a text as a sequence of PEM blocks. Pure: text in, blocks out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quib {

struct PemBlock {
    std::string label;  // the word after "BEGIN", e.g. "CERTIFICATE"
    std::string der;    // the decoded body
};

struct PemBlocks {
    // Every well-formed block, in file order, up to the first malformed one.
    std::vector<PemBlock> blocks;
    // Set when reading stopped at a malformed block: the reason as text.
    std::optional<std::string> error;
};

// Text outside blocks is skipped. A block whose lines or base64 body do not
// parse ends the reading; the blocks before it are still returned.
PemBlocks read_pem_blocks(std::string_view text);

inline constexpr std::string_view kPemCertificateLabel = "CERTIFICATE";

}  // namespace quib
