// Matrix products and linear algebra timed as the host calls them: through
// the module's table, so each time includes the argument checks, the copies
// into and out of the library and the result's allocation.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/ndarray.h"
#include "bench/bench_util.h"

namespace veduveze {
namespace {

using bench::Dominant;
using bench::Uniform;

// Counts 2n³ floating-point operations per product; for n = 1024 that is about 2.15e9 per call,
// and the rate counter divides the total over all iterations by the elapsed wall-clock time.
void BM_Matmul(benchmark::State& state) {
  int64_t n = state.range(0);
  // Inputs are built afresh each time the benchmark is entered, outside the timed loop; nothing
  // here caches them.
  bench::TimeCall(state, "matmul", {Uniform(Shape(n, n), 1), Uniform(Shape(n, n), 2)});
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * static_cast<double>(n * n * n) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_Matmul)->Arg(256)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// The module's own row loop, split in chunks of 256 rows.
void BM_MatmulColumn(benchmark::State& state) {
  int64_t n = state.range(0);
  bench::TimeCall(state, "matmul", {Uniform(Shape(n, n), 1), Uniform(Shape(n, 1), 2)});
  // Only the n×n matrix is counted (134 MB at 4096); the column's n doubles are left out.
  state.SetBytesProcessed(state.iterations() * n * n * 8);
}
BENCHMARK(BM_MatmulColumn)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Outer(benchmark::State& state) {
  int64_t n = state.range(0);
  bench::TimeCall(state, "outer", {Uniform(Shape(n), 1), Uniform(Shape(n), 2)});
  // Counts the n×n result written per call, 128 MiB at 4096; the two input vectors are left out.
  state.SetBytesProcessed(state.iterations() * n * n * 8);
}
BENCHMARK(BM_Outer)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// The diagonally dominant input keeps the inverse finite, so Ready does not skip the case over an
// error value.
void BM_Inv(benchmark::State& state) { bench::TimeCall(state, "inv", {Dominant(state.range(0))}); }
BENCHMARK(BM_Inv)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Det(benchmark::State& state) { bench::TimeCall(state, "det", {Dominant(state.range(0))}); }
BENCHMARK(BM_Det)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Solve(benchmark::State& state) {
  int64_t n = state.range(0);
  bench::TimeCall(state, "solve", {Dominant(n), Uniform(Shape(n), 3)});
}
BENCHMARK(BM_Solve)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Transpose(benchmark::State& state) {
  int64_t n = state.range(0);
  bench::TimeCall(state, "transpose", {Uniform(Shape(n, n), 1)});
  // One matrix's worth of bytes per call, not its read plus its write.
  state.SetBytesProcessed(state.iterations() * n * n * 8);
}
BENCHMARK(BM_Transpose)->Arg(1000)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// Products and inverses after a pause of range(1) microseconds, split over
// the pool (range 2 = 1) and on one processor.
void BM_MatmulAfterPause(benchmark::State& state) {
  int64_t n = state.range(0);
  // range(2) = 0 selects oneProc, the one-processor run; 1 lets the call split over the workers.
  bench::TimeAfterPause(state, "matmul", {Uniform(Shape(n, n), 1), Uniform(Shape(n, n), 2)}, state.range(1),
                        state.range(2) == 0);
}
void BM_InvAfterPause(benchmark::State& state) {
  bench::TimeAfterPause(state, "inv", {Dominant(state.range(0))}, state.range(1), state.range(2) == 0);
}
const bool pausedDense = [] {
  for (int64_t pause : bench::kPausesUs) {
    // A fixed count bounds the pauses: 25 × 20000 us is half a second, and 100 × 2000 us is 0.2 s.
    int64_t iterations = pause == 20000 ? 25 : 100;
    // Registered once per pause under the same name; each registration adds 2 sizes × 2 modes = 4
    // cases.
    benchmark::RegisterBenchmark("BM_MatmulAfterPause", BM_MatmulAfterPause)
        ->ArgsProduct({{256, 512}, {pause}, {0, 1}})
        ->Iterations(iterations)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_InvAfterPause", BM_InvAfterPause)
        ->ArgsProduct({{300, 500}, {pause}, {0, 1}})
        ->Iterations(iterations)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace veduveze
