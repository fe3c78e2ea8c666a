// The usage page over a ledger of 100,000 lines (a year of some 270
// completions a day, five models, priced with the shipped price file): the
// first answer, which sums the whole file, and a later one, which finds no
// new line and only renders. The page's size is reported as a counter.
// Also the same file summed the way `quib-proxy usage` does.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "app/ledger_files.h"
#include "app/usage_service.h"
#include "base/price_file.h"
#include "quib/clock.h"

namespace quib {
namespace {

constexpr size_t kLines = 100000;
constexpr uint64_t kStart = 1764547200000;  // 2025-12-01 00:00 UTC
// kModels and kProviders are parallel arrays: one index m picks a model and its provider together.
constexpr const char* kModels[] = {"claude-sonnet-4-5", "claude-haiku-4-5-20251001", "claude-opus-4-1", "gpt-4o",
                                   "gemini-2.5-pro"};
constexpr const char* kProviders[] = {"anthropic", "anthropic", "anthropic", "openai", "google"};

const std::string& ledger_path() {
    // The ledger is written once, on first use. Its name holds the process id, so concurrent runs
    // do not share a file.
    static const std::string path = [] {
        std::string p = "/tmp/quib_usage_page_bench_" + std::to_string(::getpid()) + ".jsonl";
        std::ofstream out(p, std::ios::trunc);
        for (size_t i = 0; i < kLines; ++i) {
            size_t m = i % 5;
            // Timestamps step by 315,360 ms, so 100,000 lines span 31,536,000,000 ms, which is 365
            // days. conn_id = i / 7 puts seven lines on each connection id. measured is false when
            // i % 13 == 0, so 7,693 of the lines are unmeasured.
            out << "{\"ts\":" << kStart + i * 315360 << ",\"conn_id\":" << i / 7 << ",\"host\":\"api.example.com\","
                << "\"provider\":\"" << kProviders[m] << "\",\"model\":\"" << kModels[m]
                << "\",\"method\":\"POST\",\"path\":\"/v1/messages\",\"status\":200,\"latency_ms\":812,"
                << "\"tokens_in\":" << 20000 + i % 977 << ",\"fresh_in\":" << 1000 + i % 977
                << ",\"cache_read_tokens\":18000,\"cache_write_tokens\":1000,\"tokens_out\":" << 300 + i % 401
                << ",\"measured\":" << (i % 13 ? "true" : "false")
                << ",\"whitelisted\":true,\"tool_calls\":1,\"tool_call_errors\":0,\"tool_call_names\":[\"read_file\"]}\n";
        }
        // Removes the file at exit. By then the static path is already set, so calling
        // ledger_path() again only returns it and does not rewrite the file.
        std::atexit([] { std::remove(ledger_path().c_str()); });
        return p;
    }();
    return path;
}

std::shared_ptr<const PriceTable> prices() {
    // The table is found and read once. It is nullptr when no price file is found or reading it
    // fails.
    static std::shared_ptr<const PriceTable> table = [] {
        auto choice = find_price_file(std::nullopt);
        auto read = choice ? read_price_file(choice->path) : Result<std::shared_ptr<const PriceTable>>(nullptr);
        return read ? *read : nullptr;
    }();
    return table;
}

UsageRequest page_request() {
    UsageRequest request;
    request.target = UsageTarget::Page;
    request.read_until_ms = UINT64_MAX;  // read the whole file
    return request;
}

void BM_UsagePageFirstAnswer(benchmark::State& state) {
    const std::string& path = ledger_path();
    size_t bytes = 0;
    for (auto _ : state) {
        // A new service each iteration, so every timed answer is a first answer that sums the
        // whole file. bytes keeps the size of the last page produced.
        auto service = UsageService::start(UsageSource{path, prices(), "shipped"}, process_metrics());
        std::string answer = (*service)->answer(page_request());
        bytes = answer.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
    state.counters["lines"] = kLines;
}
BENCHMARK(BM_UsagePageFirstAnswer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UsagePageLaterAnswer(benchmark::State& state) {
    // The service is started and asked once before timing, so each timed answer finds no new line
    // and only renders.
    auto service = UsageService::start(UsageSource{ledger_path(), prices(), "shipped"}, process_metrics());
    (*service)->answer(page_request());
    size_t bytes = 0;
    for (auto _ : state) {
        std::string answer = (*service)->answer(page_request());
        bytes = answer.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_UsagePageLaterAnswer)->Unit(benchmark::kMicrosecond);

void BM_UsageReportOverTheSameLedger(benchmark::State& state) {
    for (auto _ : state) {
        // A fresh report each iteration, grouped by model from time 0, so each run sums every line
        // again.
        UsageReport report;
        report.query = UsageQuery{.by = UsageGroupBy::Model, .since_ms = 0, .prices = prices().get()};
        auto read = sum_ledgers({ledger_path()}, report);
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_UsageReportOverTheSameLedger)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quib
