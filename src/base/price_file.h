#pragma once
// Finding and reading the price file: TOVARIN_QUIB_PRICES (or the usage
// report's --prices) when given, else the data set installed beside the
// binary (../share/quib-proxy/prices/), else the copy in the source tree the
// binary was built from.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quib/prices.h"

namespace quib {

struct PriceFileChoice {
    std::string path;
    // Named by the user: a missing file is an error, not a quiet "no prices".
    bool named = false;
};

// `named` first (empty counts as unset), else TOVARIN_QUIB_PRICES, else the
// first shipped copy that exists; nothing when there is none.
std::optional<PriceFileChoice> find_price_file(std::optional<std::string> named);

// The file read and parsed; the error says what failed, without the path.
Result<std::shared_ptr<const PriceTable>> read_price_file(const std::string& path);

}  // namespace quib
