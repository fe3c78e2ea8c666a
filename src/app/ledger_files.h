#pragma once
// Reading usage ledgers: the one line reader behind `quib-proxy usage` and
// the usage page. A ledger is a file of JSON lines, possibly rotated
// (usage.jsonl.1) and gzip-compressed (usage.jsonl.2.gz), or standard input.
// Lines are handed out one at a time from a fixed-size read buffer, so memory
// stays at one read step plus one line whatever the file's size.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/usage_report.h"
#include "quib/result.h"

namespace quib {

// Longest ledger line read (real lines are well under 2 KiB); a longer one is
// skipped whole and handed out as an overlong line (counted malformed).
inline constexpr size_t kMaxLedgerLine = 1024 * 1024;
// Bytes read (or inflated) per step.
inline constexpr size_t kLedgerReadStep = 64 * 1024;
// Bytes one gzip-compressed ledger may inflate to; past it the rest of that
// file is not read and reading it fails with an error that says so.
inline constexpr uint64_t kMaxInflatedLedger = uint64_t{16} * 1024 * 1024 * 1024;

// What `--file` stands for: "-" standard input.
inline constexpr std::string_view kStdinLedger = "-";

// Splits bytes into lines without their line feeds. Pure: bytes in, lines
// out. A line (or an unterminated rest) longer than kMaxLedgerLine is handed
// out as std::nullopt once its line feed comes, its bytes dropped.
class LedgerLineSplitter {
public:
    using OnLine = std::function<void(std::optional<std::string_view> line)>;

    // Hands out every line `bytes` completes; views last until the call returns.
    void feed(std::string_view bytes, const OnLine& on_line);
    // The end of input: an unterminated rest is one more line.
    void finish(const OnLine& on_line);
    // Bytes held of the line not yet ended.
    size_t pending() const { return overlong_ ? 0 : held_.size(); }

private:
    std::string held_;
    bool overlong_ = false;
};

// The ledgers `named` stands for, in order: "-" as itself, a directory as
// every regular file in it whose name ends ".jsonl" or has ".jsonl." in it
// (rotated and compressed ones), sorted by name; anything else as given.
// Fails on a directory that cannot be listed or holds no ledger.
Result<std::vector<std::string>> expand_ledger_paths(const std::vector<std::string>& named);

// Reads one ledger (gzip-compressed ones are known by their first bytes;
// "-" reads `stdin_fd`) and hands out its lines. The error text names the
// path: "cannot read PATH: reason".
Status read_ledger(const std::string& path, const LedgerLineSplitter::OnLine& on_line, int stdin_fd = 0);

// The same from an open descriptor, from where it stands to its end.
// `name` is only for the error text.
Status read_ledger_fd(int fd, const std::string& name, const LedgerLineSplitter::OnLine& on_line);

// Malformed lines of one ledger, for the line `usage` prints about them.
struct SkippedLines {
    std::string ledger;  // its path, or "standard input"
    uint64_t lines = 0;
};

// Sums every ledger `named` stands for (expand_ledger_paths) into `report`,
// as one ledger, in order; lines longer than kMaxLedgerLine count as
// malformed. Every file is checked for reading before the first is read, and
// the first that cannot be read fails the whole sum.
Result<std::vector<SkippedLines>> sum_ledgers(const std::vector<std::string>& named, UsageReport& report,
                                              int stdin_fd = 0);

}  // namespace quib
