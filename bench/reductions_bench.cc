// Reductions and statistics through the module's table, so each timing
// includes the call, the argument checks and the result's allocation.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "object/native_table.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/ndarray.h"
#include "bench/bench_util.h"

namespace veduveze {
namespace {

// Fills every element with (i % 1000) * 0.001 - 0.25, a repeating ramp from -0.25 to 0.749;
// element 1234, for one, gets 234 * 0.001 - 0.25 = -0.016.
ObjectPtr filledArray(const Shape& shape) {
  ArrayOrError r = newArray(shape, Init::kUninit);
  double* d = r.arr->ptr();
  for (int64_t i = 0; i < r.arr->size(); i++) d[i] = static_cast<double>(i % 1000) * 0.001 - 0.25;
  return wrap(std::move(r.arr));
}

// Bytes processed count only the input read: iterations times elements times 8, so 10 iterations
// over kBig report 800,000,000 bytes.
void run(benchmark::State& state, const std::string& name, std::vector<ObjectPtr> args, int64_t elements) {
  bench::TimeCall(state, name, args);
  state.SetBytesProcessed(state.iterations() * elements * static_cast<int64_t>(sizeof(double)));
}

const int64_t kBig = 10'000'000;

ObjectPtr big() {
  // Built once on first use and kept for the process, so every benchmark that calls big() shares
  // one 80 MB input and later ones skip the fill.
  static ObjectPtr a = filledArray(Shape(kBig));
  return a;
}
ObjectPtr square() {
  static ObjectPtr a = filledArray(Shape(1000, 1000));
  return a;
}

void BM_Sum1e7(benchmark::State& s) { run(s, "sum", {big()}, kBig); }
void BM_Var1e7(benchmark::State& s) { run(s, "var", {big()}, kBig); }
void BM_Norm1e7(benchmark::State& s) { run(s, "norm", {big()}, kBig); }
void BM_Max1e7(benchmark::State& s) { run(s, "max", {big()}, kBig); }
// The trailing integer names the axis; both axes report the same 1,000,000 elements read.
void BM_SumAxis0_1000x1000(benchmark::State& s) { run(s, "sum", {square(), object::NewInt(0)}, 1'000'000); }
void BM_SumAxis1_1000x1000(benchmark::State& s) { run(s, "sum", {square(), object::NewInt(1)}, 1'000'000); }

BENCHMARK(BM_Sum1e7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Var1e7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Norm1e7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Max1e7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SumAxis0_1000x1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SumAxis1_1000x1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// "sum" from the smallest split fold to a million elements, after a pause
// of range(1) microseconds, split (range 2 = 1) and on one processor.
void BM_SumAfterPause(benchmark::State& s) {
  static ObjectPtr a = filledArray(Shape(1'000'000));
  static ObjectPtr mid = filledArray(Shape(131072));
  static ObjectPtr small = filledArray(Shape(16384));
  int64_t n = s.range(0);
  // Any size other than 16384 or 131072 falls through to the million-element array.
  ObjectPtr in = n == 16384 ? small : (n == 131072 ? mid : a);
  bench::TimeAfterPause(s, "sum", {in}, s.range(1), s.range(2) == 0);
}
const bool pausedSums = [] {
  for (int64_t pause : bench::kPausesUs) {
    // Each pause gets its own registration of three sizes times two modes; the iteration count is
    // 500000 / pause, so a 1000 us pause runs 500 iterations, while 200 us is held at 1000 instead
    // of 2500.
    benchmark::RegisterBenchmark("BM_SumAfterPause", BM_SumAfterPause)
        ->ArgsProduct({{16384, 131072, 1'000'000}, {pause}, {0, 1}})
        ->Iterations(pause == 200 ? 1000 : 500000 / pause)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace veduveze
