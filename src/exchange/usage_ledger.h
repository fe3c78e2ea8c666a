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

struct UsageLedger {
    std::mutex mutex;
    int fd = -1;
    std::string path;
    // A warning was logged for the current run of failed writes.
    bool warned = false;
    ~UsageLedger();
};

// Opens (creating with mode 0600) the ledger for appending; a failure is one
// warning line and no ledger.
std::unique_ptr<UsageLedger> open_usage_ledger(const std::string& path);

// The ledger line of a metered exchange, "\n" included; `ts_ms` is the
// finalisation time.
std::string usage_ledger_line(const FinishedExchange& exchange, uint64_t ts_ms);

// Appends one line with one write. A failed write logs one warning until a
// later write succeeds again.
void append_usage_ledger(UsageLedger& ledger, std::string_view line);

}  // namespace quib
