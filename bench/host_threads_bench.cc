// Several host threads calling the module at once, as a multi-threaded host
// does: each case runs on 1 and on 8 threads, and items_per_second is the
// calls per second of all of them together. Only one call at a time splits
// over the workers; the others run on their own threads, so together they
// should still keep every core busy.
#include <benchmark/benchmark.h>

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

// The inputs are made once, before any thread of a case starts, and only
// read by the calls.
const std::vector<ObjectPtr>& Inputs(const std::string& key) {
  static const auto* inputs = new std::vector<std::pair<std::string, std::vector<ObjectPtr>>>{
      {"add", {Uniform(Shape(1000000), 1), Uniform(Shape(1000000), 2)}},
      {"exp", {Uniform(Shape(1000000), 1)}},
      {"sum", {Uniform(Shape(1000000), 1)}},
      {"matmul", {Uniform(Shape(512, 512), 3), Uniform(Shape(512, 512), 4)}},
      {"inv", {Dominant(300)}},
      {"solve", {Dominant(300), Uniform(Shape(300), 5)}},
  };
  for (const auto& [k, v] : *inputs) {
    if (k == key) return v;
  }
  static const std::vector<ObjectPtr> none;
  return none;
}

void HostThreads(benchmark::State& state, const std::string& fn) {
  const std::vector<ObjectPtr>& args = Inputs(fn);
  bench::TimeCall(state, fn, args);
  state.SetItemsProcessed(state.iterations());
}

const bool registered = [] {
  for (const char* fn : {"add", "exp", "sum", "matmul", "inv", "solve"}) {
    benchmark::RegisterBenchmark((std::string("host_threads/") + fn).c_str(),
                                 [fn](benchmark::State& s) { HostThreads(s, fn); })
        ->Threads(1)
        ->Threads(8)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
}  // namespace veduveze
