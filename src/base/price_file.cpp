/*
 * Picks the price file by precedence (explicit name, environment, installed copy, build-time
 * source copy) and reads it whole into a shared, immutable price table, refusing files past
 * kMaxPriceFileBytes.
 */
#include "base/price_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "quib/env.h"

#ifndef QUIB_PRICES_SOURCE_FILE
#define QUIB_PRICES_SOURCE_FILE ""
#endif

namespace quib {
namespace {

// Beside the binary's directory: bin/quib-proxy finds share/quib-proxy/prices.
constexpr std::string_view kInstalledPrices = "/share/quib-proxy/prices/data_slim.json";

bool is_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The directory above the binary's own (the install prefix).
std::optional<std::string> install_prefix() {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink does not terminate the text, and a result that fills the buffer may have been cut
    // short, so it counts as no prefix.
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    // Two components come off: "/opt/q/bin/quib-proxy" becomes "/opt/q/bin", then "/opt/q". A
    // binary directly under the root gets no prefix, because a slash at 0 stops the loop.
    for (int i = 0; i < 2; ++i) {
        size_t slash = buffer.rfind('/');
        if (slash == std::string::npos || slash == 0) return std::nullopt;
        buffer.resize(slash);
    }
    return buffer;
}

}  // namespace

std::optional<PriceFileChoice> find_price_file(std::optional<std::string> named) {
    if (!named || named->empty()) named = env_text("TOVARIN_QUIB_PRICES");
    // A named path is returned without checking that it exists, so reading it reports the failure
    // instead of falling through to the shipped copies.
    if (named && !named->empty()) return PriceFileChoice{*named, true};
    if (auto prefix = install_prefix()) {
        std::string installed = *prefix + std::string(kInstalledPrices);
        if (is_file(installed)) return PriceFileChoice{installed, false};
    }
    std::string source = QUIB_PRICES_SOURCE_FILE;
    if (!source.empty() && is_file(source)) return PriceFileChoice{source, false};
    return std::nullopt;
}

Result<std::shared_ptr<const PriceTable>> read_price_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::strerror(errno));
    std::string bytes;
    char chunk[65536];
    // The last, partial chunk fails the read but still has a gcount, so it is appended too. The
    // size check after each chunk means at most one chunk past the limit is read.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.append(chunk, static_cast<size_t>(in.gcount()));
        if (bytes.size() > kMaxPriceFileBytes) {
            return std::unexpected("larger than " + std::to_string(kMaxPriceFileBytes) + " bytes");
        }
    }
    if (in.bad()) return fail("read error");
    auto table = parse_price_table(bytes);
    if (!table) return std::unexpected(table.error());
    return std::make_shared<const PriceTable>(std::move(*table));
}

}  // namespace quib
