// The module's side of the comparison with NumPy (bench/numpy_bench.py, put
// side by side by bench/compare.py). Every benchmark is named "<op>/<size>",
// the same key the NumPy script prints for the same expression, and times
// what a script pays for one call: the lookup in the table, the argument
// checks, the work and the allocation (and release) of the result. Inputs
// are made once, outside the timed loop.
//
// Wall-clock time throughout: many of these calls split over the workers,
// and NumPy's side is timed by the clock too. Run with
// --benchmark_repetitions=N --benchmark_report_aggregates_only=true for
// medians; compare.py does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "object/native_table.h"
#include "object/object.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/ndarray.h"
#include "bench/bench_util.h"

namespace veduveze {
namespace {

using bench::ErrorOf;
using bench::Table;
using bench::TimeCall;

// Inputs live for the whole run: Google Benchmark enters a benchmark several
// times (sizing the iteration count, then each repetition), and a random
// 1e7-element array or a million-element host list costs more to make than
// the call under test.
const ObjectPtr& Cached(const std::string& key, const std::function<ObjectPtr()>& make) {
  static std::map<std::string, ObjectPtr> cache;
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, make()).first;
  return it->second;
}

// Uniform [lo, hi) values from a fixed seed per input, so reruns time the
// same data.
std::vector<double> Uniform(int64_t n, uint64_t seed, double lo = 0.0, double hi = 1.0) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(static_cast<size_t>(n));
  for (double& x : v) x = dist(gen);
  return v;
}

ObjectPtr MakeArray(const Shape& shape, const std::vector<double>& v) {
  ArrayOrError r = newArray(shape, Init::kUninit);
  if (r.err) return r.err;
  std::copy(v.begin(), v.end(), r.arr->ptr());
  return wrap(std::move(r.arr));
}

// The k-th uniform [0, 1) vector of length n.
ObjectPtr Vec(int64_t n, int k) {
  return Cached("vec/" + std::to_string(n) + "/" + std::to_string(k),
                [=] { return MakeArray(Shape(n), Uniform(n, 1000 * static_cast<uint64_t>(k) + 7)); });
}

ObjectPtr Mat(int64_t rows, int64_t cols, int k) {
  return Cached("mat/" + std::to_string(rows) + "x" + std::to_string(cols) + "/" + std::to_string(k),
                [=] { return MakeArray(Shape(rows, cols), Uniform(rows * cols, 5000 + static_cast<uint64_t>(k))); });
}

// Strictly diagonally dominant, so LU needs no row exchanges and is well
// conditioned: off-diagonal entries in [-1/n, 1/n), diagonal in [1, 1.5).
// The determinant stays below 1.5^n, finite for n up to 1000.
ObjectPtr Dominant(int64_t n) {
  return Cached("dominant/" + std::to_string(n), [=] {
    std::vector<double> v = Uniform(n * n, 77, -1.0 / static_cast<double>(n), 1.0 / static_cast<double>(n));
    std::vector<double> d = Uniform(n, 78, 1.0, 1.5);
    for (int64_t i = 0; i < n; i++) v[static_cast<size_t>(i * n + i)] = d[static_cast<size_t>(i)];
    return MakeArray(Shape(n, n), v);
  });
}

// A host list of n Floats, as a script literal or a computed list gives it.
ObjectPtr FloatList(int64_t n) {
  return Cached("floatlist/" + std::to_string(n), [=] {
    std::vector<ObjectPtr> elems;
    elems.reserve(static_cast<size_t>(n));
    for (double x : Uniform(n, 99)) elems.push_back(std::make_shared<object::Float>(x));
    return std::make_shared<object::List>(std::move(elems));
  });
}

// Per-repetition minimum times: short calls get enough iterations for a
// stable median, the long ones (matmul 2048, inv 1000) run once or twice
// per repetition, and the whole binary stays near a minute.
constexpr double kMinTime = 0.1;

void Register(const std::string& op, const std::string& size, const std::string& fn,
              std::function<std::vector<ObjectPtr>()> args) {
  benchmark::RegisterBenchmark((op + "/" + size).c_str(),
                               [fn, args = std::move(args)](benchmark::State& state) { TimeCall(state, fn, args()); })
      ->UseRealTime()
      ->MinTime(kMinTime)
      ->Unit(benchmark::kMicrosecond);
}

struct Size {
  std::string label;
  int64_t n;
};

const bool registered = [] {
  const std::vector<Size> elementwise = {{"3", 3}, {"16384", 16384}, {"1e6", 1000000}, {"1e7", 10000000}};
  for (const Size& s : elementwise) {
    int64_t n = s.n;
    Register("add", s.label, "add", [n] { return std::vector<ObjectPtr>{Vec(n, 0), Vec(n, 1)}; });
    Register("mul", s.label, "mul", [n] { return std::vector<ObjectPtr>{Vec(n, 0), Vec(n, 1)}; });
    Register("exp", s.label, "exp", [n] { return std::vector<ObjectPtr>{Vec(n, 0)}; });
    Register("sqrt", s.label, "sqrt", [n] { return std::vector<ObjectPtr>{Vec(n, 0)}; });
  }
  Register("add_row_broadcast", "1000x1000", "add", [] { return std::vector<ObjectPtr>{Mat(1000, 1000, 0), Vec(1000, 2)}; });
  Register("fma", "1e7", "fma", [] { return std::vector<ObjectPtr>{Vec(10000000, 0), Vec(10000000, 1), Vec(10000000, 2)}; });

  const std::vector<Size> folds = {{"1e6", 1000000}, {"1e7", 10000000}};
  for (const char* op : {"sum", "mean", "max", "var", "norm", "argmax"}) {
    for (const Size& s : folds) {
      int64_t n = s.n;
      Register(op, s.label, op, [n] { return std::vector<ObjectPtr>{Vec(n, 0)}; });
    }
  }
  Register("sum_axis0", "1000x1000", "sum", [] { return std::vector<ObjectPtr>{Mat(1000, 1000, 0), object::NewInt(0)}; });
  Register("sum_axis1", "1000x1000", "sum", [] { return std::vector<ObjectPtr>{Mat(1000, 1000, 0), object::NewInt(1)}; });

  for (int64_t n : {256, 1024, 2048}) {
    Register("matmul", std::to_string(n), "matmul", [n] { return std::vector<ObjectPtr>{Mat(n, n, 0), Mat(n, n, 1)}; });
  }
  Register("matmul_column", "1000x1000", "matmul", [] { return std::vector<ObjectPtr>{Mat(1000, 1000, 0), Mat(1000, 1, 1)}; });
  Register("matmul_column", "4096x4096", "matmul", [] { return std::vector<ObjectPtr>{Mat(4096, 4096, 0), Mat(4096, 1, 1)}; });
  Register("transpose", "2000x2000", "transpose", [] { return std::vector<ObjectPtr>{Mat(2000, 2000, 0)}; });
  Register("outer", "2000x2000", "outer", [] { return std::vector<ObjectPtr>{Vec(2000, 0), Vec(2000, 1)}; });

  for (int64_t n : {500, 1000}) {
    std::string label = std::to_string(n);
    Register("inv", label, "inv", [n] { return std::vector<ObjectPtr>{Dominant(n)}; });
    Register("det", label, "det", [n] { return std::vector<ObjectPtr>{Dominant(n)}; });
    Register("solve", label, "solve", [n] { return std::vector<ObjectPtr>{Dominant(n), Vec(n, 3)}; });
  }

  Register("array_from_list", "1e6", "array", [] { return std::vector<ObjectPtr>{FloatList(1000000)}; });
  Register("to_list", "1e6", "to_list", [] { return std::vector<ObjectPtr>{Vec(1000000, 0)}; });
  Register("str", "1e5", "str", [] { return std::vector<ObjectPtr>{Vec(100000, 0)}; });
  return true;
}();

}  // namespace
}  // namespace veduveze
