// Per-exchange cost of the finaliser's metrics output (the counters every
// relay thread bumps once per exchange), alone and from two threads, and the
// cost of one scrape's exposition text.
#include <benchmark/benchmark.h>

#include <memory>

#include "quib/metrics.h"

namespace quib {
namespace {

void BM_CountOneMeteredExchange(benchmark::State& state) {
    static Metrics* metrics = new Metrics();
    for (auto _ : state) {
        count_exchange(*metrics, Provider::Anthropic, 200, 812, 4096, 65536);
        count_tokens(*metrics, Provider::Anthropic, "claude-sonnet-4-5",
                     TokenFigures{.fresh = 12, .cache_read = 100, .output = 40, .measured = true});
    }
}
BENCHMARK(BM_CountOneMeteredExchange)->Threads(1)->Threads(2);

void BM_RenderMetrics(benchmark::State& state) {
    auto metrics = std::make_unique<Metrics>();
    for (size_t i = 0; i < kMaxModelLabels; ++i) {
        count_tokens(*metrics, Provider::OpenAi, "model-" + std::to_string(i), TokenFigures{.output = 1});
    }
    for (auto _ : state) benchmark::DoNotOptimize(render_metrics(*metrics));
}
BENCHMARK(BM_RenderMetrics);

}  // namespace
}  // namespace quib
