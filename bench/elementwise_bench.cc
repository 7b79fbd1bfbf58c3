// The element-wise entries timed as the host calls them: through the
// module's table, so each time includes the argument checks, the result's
// allocation and the parallel split.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/ndarray.h"
#include "plugins/veduveze/parallel.h"
#include "bench/bench_util.h"

namespace veduveze {
namespace {

ObjectPtr Filled(Shape shape, double v) {
  ArrayOrError r = newArray(shape, Init::kUninit);
  std::fill(r.arr->ptr(), r.arr->ptr() + r.arr->size(), v);
  return wrap(r.arr);
}

ObjectPtr Ramp(Shape shape, double scale) {
  ArrayOrError r = newArray(shape, Init::kUninit);
  double* d = r.arr->ptr();
  for (int64_t i = 0; i < r.arr->size(); i++) d[i] = std::sin(static_cast<double>(i)) * scale;
  return wrap(r.arr);
}

void BM_Add(benchmark::State& state) {
  Shape s(state.range(0));
  bench::TimeCall(state, "add", {Ramp(s, 1), Ramp(s, 2)});
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Add)->Arg(3)->Arg(16384)->Arg(10000000)->UseRealTime();

// The same 16384-element add on one processor: what the split at the grain
// costs or gains.
void BM_AddSerial(benchmark::State& state) {
  int64_t saved = maxProcs;
  maxProcs = 1;
  Shape s(state.range(0));
  bench::TimeCall(state, "add", {Ramp(s, 1), Ramp(s, 2)});
  maxProcs = saved;
}
BENCHMARK(BM_AddSerial)->Arg(16384)->UseRealTime();

void BM_Exp(benchmark::State& state) {
  bench::TimeCall(state, "exp", {Ramp(Shape(state.range(0)), 5)});
}
BENCHMARK(BM_Exp)->Arg(10000000)->UseRealTime();

// exp, pow and hypot of 1e7 elements in the bands where SLEEF's value is
// mended or checked, beside the same calls on ordinary inputs: exp just
// below SLEEF's early overflow and past the true one, a genuine pow
// overflow, hypot of operands below 2^-1020.
void BM_Band(benchmark::State& state, const char* fn, double x, double y) {
  const Shape s(10000000);
  std::vector<ObjectPtr> args = {Filled(s, x)};
  if (std::string(fn) != "exp") args.push_back(Filled(s, y));
  bench::TimeCall(state, fn, args);
}
BENCHMARK_CAPTURE(BM_Band, exp_ordinary, "exp", 1.5, 0)->UseRealTime();
BENCHMARK_CAPTURE(BM_Band, exp_709_781, "exp", 709.781, 0)->UseRealTime();
BENCHMARK_CAPTURE(BM_Band, exp_709_785, "exp", 709.785, 0)->UseRealTime();
BENCHMARK_CAPTURE(BM_Band, pow_ordinary, "pow", 10, 2.5)->UseRealTime();
BENCHMARK_CAPTURE(BM_Band, pow_overflow, "pow", 10, 308.2548)->UseRealTime();
BENCHMARK_CAPTURE(BM_Band, hypot_ordinary, "hypot", 1.5, 2.5)->UseRealTime();
BENCHMARK_CAPTURE(BM_Band, hypot_small, "hypot", 1e-308, 2e-308)->UseRealTime();

void BM_BroadcastRow(benchmark::State& state) {
  int64_t n = state.range(0);
  bench::TimeCall(state, "add", {Ramp(Shape(n, n), 1), Ramp(Shape(n), 1)});
}
BENCHMARK(BM_BroadcastRow)->Arg(1000)->UseRealTime();

void BM_AddInto(benchmark::State& state) {
  Shape s(state.range(0));
  bench::TimeCall(state, "add_into", {Ramp(s, 0), Ramp(s, 1), Ramp(s, 2)});
}
BENCHMARK(BM_AddInto)->Arg(10000000)->UseRealTime();

// Calls that find the workers asleep, as a script's calls do after host
// work of their own: add, exp and sqrt from the smallest split to a million
// elements, after a pause of range(1) microseconds, split over every
// processor (range 2 = 1) and on the caller alone (range 2 = 0).
void BM_AfterPause(benchmark::State& state, const char* fn) {
  Shape s(state.range(0));
  std::vector<ObjectPtr> args = {Ramp(s, 5)};
  if (std::string(fn) == "add") args.push_back(Ramp(s, 2));
  bench::TimeAfterPause(state, fn, args, state.range(1), state.range(2) == 0);
}
const bool pausedMaps = [] {
  for (const char* fn : {"exp", "add", "sqrt"}) {
    for (int64_t pause : bench::kPausesUs) {
      // Half a second or so of pauses a case.
      int64_t iterations = pause == 200 ? 1000 : 500000 / pause;
      benchmark::RegisterBenchmark((std::string("BM_AfterPause/") + fn).c_str(), BM_AfterPause, fn)
          ->ArgsProduct({{16384, 131072, 1000000}, {pause}, {0, 1}})
          ->Iterations(iterations)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
}  // namespace veduveze
