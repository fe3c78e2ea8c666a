#pragma once
// The usage ledger: one compact JSON line per metered completion, appended
// to a file of the operator's choosing (TOVARIN_QUIB_USAGE_LOG) whatever the
// reporter mode. Its keys only ever grow: others read this file.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quib {

struct FinishedExchange;

class AppendFile;

// Opens (creating with mode 0600) the ledger for appending; a failure (also:
// a link, a FIFO or anything else that is not a regular file) is one warning
// line and no ledger.
std::unique_ptr<AppendFile> open_usage_ledger(const std::string& path);

// The ledger line of a metered exchange, "\n" included; its "ts" is the
// exchange's finish time.
std::string usage_ledger_line(const FinishedExchange& exchange);

}  // namespace quib
