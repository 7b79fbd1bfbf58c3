// The fixed cost of one split: a parallelFor over 8 chunks whose body does
// nothing, and the same loop under the grain (the inline path).
#include <benchmark/benchmark.h>

#include <atomic>

#include "plugins/veduveze/parallel.h"

namespace veduveze {
namespace {

void BM_ForkJoin8(benchmark::State& state) {
  int64_t saved = maxProcs;
  maxProcs = 8;
  std::atomic<int64_t> sink{0};
  for (auto _ : state) {
    parallelFor(8, 1, [&](int64_t lo, int64_t hi) { sink.fetch_add(hi - lo, std::memory_order_relaxed); });
  }
  benchmark::DoNotOptimize(sink.load());
  maxProcs = saved;
}
BENCHMARK(BM_ForkJoin8)->UseRealTime();

void BM_InlineBelowGrain(benchmark::State& state) {
  int64_t sink = 0;
  for (auto _ : state) {
    parallelFor(8, parThreshold, [&](int64_t lo, int64_t hi) { sink += hi - lo; });
    benchmark::DoNotOptimize(sink);
  }
}
BENCHMARK(BM_InlineBelowGrain);

}  // namespace
}  // namespace veduveze
