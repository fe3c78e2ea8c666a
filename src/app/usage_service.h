#pragma once
// The usage page's reading of the ledger, on a thread of its own
// ("quib-usage") so the metrics poll loop never waits for it: the loop hands
// over a request for "/" or "/usage.json" with the time its answer is due,
// goes on serving scrapes, and picks the answer up when the thread signals
// an eventfd.
//
// The ledger is summed incrementally: each summing (one per "since" date
// asked for, the page's own among them) keeps its offset in the file and
// reads only the lines added since the last answer, restarting when the file
// is replaced (logrotate) or shrinks. Reading stops when the answer is due;
// the page then shows what is summed so far and says so (a JSON answer is a
// 503 asking to try again), and the thread reads on in the background until
// it has caught up.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/ledger_files.h"
#include "app/usage_page.h"
#include "app/usage_report.h"
#include "base/net.h"
#include "quib/metrics.h"
#include "quib/prices.h"

namespace quib {

// Ledger bytes the page and /usage.json sum: of a larger file only the last
// this many bytes (from the first whole line in them) are read; the page says
// so and /usage.json answers 503 pointing at `quib-proxy usage`. A year of
// heavy use (some 1000 completions a day) is about half of it.
inline constexpr uint64_t kMaxPageLedgerBytes = uint64_t{256} * 1024 * 1024;
// Summings kept at once, each for one "since" date; a new date past this
// drops the least recently asked one.
inline constexpr size_t kMaxLedgerSummings = 4;
// Requests waiting for the thread; past this a request is answered 503 at once.
inline constexpr size_t kMaxQueuedUsageRequests = 64;
// Time kept, of a connection's deadline, to render and write its answer
// after reading stops.
inline constexpr uint64_t kUsageAnswerReserve = 250;  // ms
// Background reading goes in slices of this length, looking for requests
// between them.
inline constexpr uint64_t kUsageBackgroundSlice = 100;  // ms

// The five groupings of one ledger, summed from one reading of each line.
class LedgerSums {
public:
    LedgerSums(uint64_t since_ms, const PriceTable* prices, std::string prices_file);

    // Sums what the file at `path` gained since the last call, until the
    // monotonic time `until_ms` or its end. The error says why the file
    // cannot be read.
    Status catch_up(const std::string& path, uint64_t until_ms);
    bool caught_up() const { return file_bytes_ == offset_; }
    uint64_t since_ms() const { return since_ms_; }
    const UsageReport& report(UsageGroupBy by) const { return reports_[static_cast<size_t>(by)]; }
    LedgerCoverage coverage(const std::string& path) const;

private:
    void restart();
    void add_line(std::optional<std::string_view> line);

    uint64_t since_ms_;
    const PriceTable* prices_;
    std::string prices_file_;
    std::vector<UsageReport> reports_;
    UniqueFd fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    uint64_t file_bytes_ = 0;
    uint64_t offset_ = 0;      // bytes handed to the splitter
    uint64_t read_from_ = 0;   // where summing began
    bool skip_first_line_ = false;
    LedgerLineSplitter lines_;
    std::string buffer_;
};

enum class UsageTarget { Page, Json };

struct UsageRequest {
    uint64_t connection = 0;
    UsageTarget target = UsageTarget::Page;
    UsageJsonQuery query;
    // Monotonic ms by which reading stops; the answer is then made and written.
    uint64_t read_until_ms = 0;
};

struct UsageSource {
    std::string ledger_path;
    std::shared_ptr<const PriceTable> prices;
    std::string prices_file;
};

class UsageService {
public:
    // Starts the thread; an error when it or its eventfd cannot be had.
    static Result<std::unique_ptr<UsageService>> start(UsageSource source, const Metrics& metrics);
    ~UsageService();
    UsageService(const UsageService&) = delete;
    UsageService& operator=(const UsageService&) = delete;

    // Queues a request; false when kMaxQueuedUsageRequests are waiting.
    bool submit(UsageRequest request);
    // Readable when answers are ready; take_answers() clears it.
    int wake_fd() const { return wake_.get(); }
    // The answers made since the last call: (connection, whole HTTP answer).
    std::vector<std::pair<uint64_t, std::string>> take_answers();

    // One answer, on the calling thread (the service's own, or a benchmark's).
    std::string answer(const UsageRequest& request);

private:
    UsageService(UsageSource source, const Metrics& metrics, UniqueFd wake);
    void run();
    LedgerSums& sums_since(uint64_t since_ms);
    // Reads one slice for every summing that is behind; false when none is.
    bool read_behind();

    UsageSource source_;
    const Metrics& metrics_;
    UniqueFd wake_;
    std::list<LedgerSums> sums_;  // most recently asked first; the thread's own

    std::mutex mutex_;
    std::condition_variable wanted_;
    std::deque<UsageRequest> queue_;                          // guarded by mutex_
    std::vector<std::pair<uint64_t, std::string>> answers_;   // guarded by mutex_
    bool stopping_ = false;                                   // guarded by mutex_
    std::thread thread_;
};

}  // namespace quib
