/*
 * Answers the usage page and /usage.json on a background thread. Each LedgerSums keeps one
 * UsageReport per grouping for a given since time and reads the ledger by offset. It resumes where
 * it stopped, starts afresh when the file is replaced or shrinks, and reads only the tail of a
 * file larger than kMaxPageLedgerBytes. UsageService keeps a bounded, most-recently-used list of
 * these sums and a bounded request queue filled by submit. It also keeps an answer list that the
 * thread fills and signals through an eventfd, which take_answers drains. Between requests the
 * thread keeps reading sums that are behind, in time slices, so later requests find more of the
 * ledger already read.
 */
#include "app/usage_service.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/metrics_server.h"
#include "quib/clock.h"

namespace quib {
namespace {

// The page is never cached, never MIME-sniffed and sends no referrer.
constexpr std::string_view kPageFields =
    "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";

// Any extra header lines must end in CRLF, like "Retry-After: 1\r\n", because nosniff is appended
// right after them.
std::string text_answer(std::string_view status, std::string_view text, std::string_view extra = "") {
    return http_answer(status, std::string(extra) + "X-Content-Type-Options: nosniff\r\n",
                       "text/plain; charset=utf-8", std::string(text) + "\n");
}

std::string page_answer(const std::string& html) {
    return http_answer("200 OK", "Content-Security-Policy: " + usage_page_csp() + "\r\n" + std::string(kPageFields),
                       "text/html; charset=utf-8", html);
}

// Wall-clock time for the page's now_ms. Deadlines elsewhere use monotonic_ms instead.
uint64_t wall_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Whole MiB rounded down, so 3.5 MiB shows as "3 MiB".
std::string mib_text(uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

}  // namespace

LedgerSums::LedgerSums(uint64_t since_ms, const PriceTable* prices, std::string prices_file)
    : since_ms_(since_ms), prices_(prices), prices_file_(std::move(prices_file)) {
    restart();
}

// One report per grouping, in kUsageGroupings order. Closing the descriptor and zeroing the
// offsets makes the next catch_up reopen the file and sum it from the start.
void LedgerSums::restart() {
    reports_.clear();
    for (UsageGroupBy by : kUsageGroupings) {
        UsageReport report;
        report.query = UsageQuery{.by = by, .since_ms = since_ms_, .prices = prices_};
        report.prices_file = prices_file_;
        reports_.push_back(std::move(report));
    }
    fd_.reset();
    file_bytes_ = offset_ = read_from_ = 0;
    skip_first_line_ = false;
    lines_ = LedgerLineSplitter();
}

void LedgerSums::add_line(std::optional<std::string_view> line) {
    // After a tail cut, the first piece handed over is a partial line and is dropped whatever it
    // holds.
    if (skip_first_line_) {
        skip_first_line_ = false;
        return;
    }
    if (!line) {
        // Every report counts the line, so the malformed figure is the same in each grouping.
        for (UsageReport& report : reports_) ++report.malformed;
        return;
    }
    ParsedLedgerLine parsed = parse_ledger_line(*line, prices_);
    switch (parsed.kind) {
        case ParsedLedgerLine::Kind::Blank: return;
        case ParsedLedgerLine::Kind::Malformed:
            for (UsageReport& report : reports_) ++report.malformed;
            return;
        case ParsedLedgerLine::Kind::Entry:
            // One parsed and priced entry feeds all five reports, so each line is read once per
            // LedgerSums.
            for (UsageReport& report : reports_) add_ledger_entry(report, parsed.entry);
            return;
    }
}

Status LedgerSums::catch_up(const std::string& path, uint64_t until_ms) {
    struct stat at_path {};
    if (::stat(path.c_str(), &at_path) != 0) {
        int err = errno;
        // When the path cannot be stat'ed, all sums are dropped, so nothing stale is shown as
        // current.
        restart();
        return fail(Error("cannot read " + path + ": " + std::strerror(err)));
    }
    // Another file at the path (rotated) or a shorter one: sum it afresh.
    if (!fd_.valid() || at_path.st_dev != dev_ || at_path.st_ino != ino_ ||
        static_cast<uint64_t>(at_path.st_size) < offset_) {
        restart();
        // The proxy's ledger is a regular file; anything else is not waited on.
        fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        // O_NOFOLLOW refuses a symlink as the last component. O_NONBLOCK keeps the open from
        // hanging on a FIFO, which the S_ISREG check then rejects.
        if (!fd_.valid()) return fail(Error("cannot read " + path + ": " + std::strerror(errno)));
        struct stat opened {};
        if (::fstat(fd_.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            fd_.reset();
            return fail(Error("cannot read " + path + ": not a regular file"));
        }
        dev_ = opened.st_dev;
        ino_ = opened.st_ino;
        uint64_t size = static_cast<uint64_t>(opened.st_size);
        // Only the last kMaxPageLedgerBytes are read: a file of that size plus 100 bytes starts at
        // byte 100, and read_from records that cut.
        if (size > kMaxPageLedgerBytes) {
            offset_ = read_from_ = size - kMaxPageLedgerBytes;
            // Summing starts after the first line feed at or past the cut.
            char before = '\n';
            // If the byte just before the cut is a line feed, the first line is whole and is kept.
            // If that byte is anything else, or cannot be read, the first line is skipped.
            skip_first_line_ = ::pread(fd_.get(), &before, 1, static_cast<off_t>(offset_ - 1)) != 1 || before != '\n';
        }
    }
    struct stat now {};
    // Taken on every call, since the ledger grows between calls. Bytes appended after this point
    // wait for the next call.
    if (::fstat(fd_.get(), &now) != 0) return fail(Error("cannot read " + path + ": " + std::strerror(errno)));
    file_bytes_ = static_cast<uint64_t>(now.st_size);
    buffer_.resize(kLedgerReadStep);
    auto on_line = [this](std::optional<std::string_view> line) { add_line(line); };
    // Reads in kLedgerReadStep chunks. At least one chunk is read whenever bytes remain, even if
    // the deadline has already passed.
    while (offset_ < file_bytes_) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), file_bytes_ - offset_));
        ssize_t n = ::pread(fd_.get(), buffer_.data(), want, static_cast<off_t>(offset_));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error("cannot read " + path + ": " + std::strerror(errno)));
        if (n == 0) {
            file_bytes_ = offset_;  // cut short under us; the next call finds out how
            break;
        }
        // The splitter carries a partial line across chunks, so a line split by a read boundary is
        // still parsed whole.
        lines_.feed(std::string_view(buffer_.data(), static_cast<size_t>(n)), on_line);
        offset_ += static_cast<uint64_t>(n);
        // Stopping at the deadline keeps all state, so the next call resumes at offset_.
        if (monotonic_ms() >= until_ms) break;
    }
    // Success does not mean the whole file was read; callers check caught_up.
    return {};
}

LedgerCoverage LedgerSums::coverage(const std::string& path) const {
    LedgerCoverage coverage;
    coverage.path = path;
    coverage.file_bytes = file_bytes_;
    coverage.read_to = offset_;
    coverage.read_from = read_from_;
    return coverage;
}

// The eventfd is non-blocking so take_answers' read returns at once when nothing is pending. If
// the thread cannot start, the service is destroyed with no joinable thread.
Result<std::unique_ptr<UsageService>> UsageService::start(UsageSource source, const Metrics& metrics) {
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake.valid()) return fail(os_error(errno));
    std::unique_ptr<UsageService> service(new UsageService(std::move(source), metrics, std::move(wake)));
    try {
        service->thread_ = std::thread([raw = service.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return fail(Error(e.what()));
    }
    return service;
}

UsageService::UsageService(UsageSource source, const Metrics& metrics, UniqueFd wake)
    : source_(std::move(source)), metrics_(metrics), wake_(std::move(wake)) {}

UsageService::~UsageService() {
    {
        // Setting stopping_ under the mutex means the thread cannot miss it between its check and
        // its wait. Requests still queued are never answered.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wanted_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool UsageService::submit(UsageRequest request) {
    {
        std::lock_guard lock(mutex_);
        // False means the request was not queued.
        if (queue_.size() >= kMaxQueuedUsageRequests) return false;
        queue_.push_back(request);
    }
    wanted_.notify_one();
    return true;
}

std::vector<std::pair<uint64_t, std::string>> UsageService::take_answers() {
    uint64_t count = 0;
    (void)::read(wake_.get(), &count, sizeof count);
    std::lock_guard lock(mutex_);
    return std::exchange(answers_, {});
}

// A match moves to the front. A new since time evicts the least recently used sums when the list
// is full, and their progress is lost.
LedgerSums& UsageService::sums_since(uint64_t since_ms) {
    for (auto it = sums_.begin(); it != sums_.end(); ++it) {
        if (it->since_ms() == since_ms) {
            sums_.splice(sums_.begin(), sums_, it);
            return sums_.front();
        }
    }
    if (sums_.size() >= kMaxLedgerSummings) sums_.pop_back();
    sums_.emplace_front(since_ms, source_.prices.get(), source_.prices_file);
    return sums_.front();
}

bool UsageService::read_behind() {
    bool behind = false;
    for (LedgerSums& sums : sums_) {
        if (sums.caught_up()) continue;
        (void)sums.catch_up(source_.ledger_path, monotonic_ms() + kUsageBackgroundSlice);
        behind = behind || !sums.caught_up();
    }
    return behind;
}

std::string UsageService::answer(const UsageRequest& request) {
    const std::string& path = source_.ledger_path;
    if (request.target == UsageTarget::Page) {
        // The page always uses the sums from time 0.
        LedgerSums& sums = sums_since(0);
        Status read = sums.catch_up(path, request.read_until_ms);
        UsagePageData data{.ledger = sums.coverage(path),
                           .by_day = &sums.report(UsageGroupBy::Day),
                           .by_model = &sums.report(UsageGroupBy::Model),
                           .live = read_live_counters(metrics_),
                           .now_ms = wall_ms()};
        // The page is still served on a read error, showing the error beside whatever was summed,
        // which is nothing if the sums were just restarted.
        if (!read) data.ledger->error = read.error().text;
        return page_answer(usage_page_html(data));
    }
    LedgerSums& sums = sums_since(request.query.since_ms);
    Status read = sums.catch_up(path, request.read_until_ms);
    if (!read) return text_answer("503 Service Unavailable", read.error().text);
    LedgerCoverage coverage = sums.coverage(path);
    // JSON from a partial tail would understate totals, so it is refused outright.
    if (coverage.read_from > 0) {
        return text_answer("503 Service Unavailable",
                           "the ledger is larger than /usage.json reads (" + mib_text(kMaxPageLedgerBytes) +
                               "); run quib-proxy usage --json --file " + path);
    }
    if (!sums.caught_up()) {
        return text_answer("503 Service Unavailable",
                           "still reading the ledger (" + mib_text(coverage.read_to) + " of " +
                               mib_text(coverage.file_bytes) + " summed); ask again in a moment",
                           "Retry-After: 1\r\n");
    }
    return http_answer("200 OK", "Cache-Control: no-store\r\n", "application/json",
                       usage_json(sums.report(request.query.by)));
}

// The thread holds the lock except while reading or answering, so submit and take_answers are
// blocked only for queue and list updates.
void UsageService::run() {
    pthread_setname_np(pthread_self(), "quib-usage");
    bool behind = false;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (queue_.empty()) {
            if (behind) {
                lock.unlock();
                // Reading happens without the lock, one slice per behind sums, and the queue is
                // checked again before the next slice.
                behind = read_behind();
                lock.lock();
            } else {
                // A spurious wakeup just loops back to the checks.
                wanted_.wait(lock);
            }
            continue;
        }
        UsageRequest request = queue_.front();
        queue_.pop_front();
        lock.unlock();
        // A request whose connection has passed its deadline is not answered.
        std::string made;
        // If the deadline plus reserve has passed, nothing is made and nothing is sent for this
        // request.
        if (monotonic_ms() < request.read_until_ms + kUsageAnswerReserve) made = answer(request);
        // Set after every request so background reading resumes. read_behind returns false at once
        // when all sums are caught up.
        behind = true;  // read_behind() finds out
        lock.lock();
        if (!made.empty()) {
            answers_.emplace_back(request.connection, std::move(made));
            // Adds one to the eventfd counter, which wakes whoever waits on it to call
            // take_answers.
            uint64_t one = 1;
            (void)::write(wake_.get(), &one, sizeof one);
        }
    }
}

}  // namespace quib
