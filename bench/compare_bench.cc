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
#include <cstring>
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
#include "plugins/veduveze/parallel.h"
#include "bench/bench_util.h"

namespace veduveze {
namespace {

using bench::ErrorOf;
using bench::Table;
using bench::TimeCall;

ObjectPtr I(int64_t v) { return object::NewInt(v); }
ObjectPtr F(double v) { return std::make_shared<object::Float>(v); }
ObjectPtr L(std::vector<ObjectPtr> elems) { return std::make_shared<object::List>(std::move(elems)); }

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

// A host list of rows x cols Floats in rows lists, as "array" takes a matrix.
ObjectPtr NestedList(int64_t rows, int64_t cols) {
  return Cached("nestedlist/" + std::to_string(rows) + "x" + std::to_string(cols), [=] {
    std::vector<double> v = Uniform(rows * cols, 98);
    std::vector<ObjectPtr> out;
    for (int64_t r = 0; r < rows; r++) {
      std::vector<ObjectPtr> row;
      for (int64_t c = 0; c < cols; c++) row.push_back(std::make_shared<object::Float>(v[static_cast<size_t>(r * cols + c)]));
      out.push_back(std::make_shared<object::List>(std::move(row)));
    }
    return std::make_shared<object::List>(std::move(out));
  });
}

// Per-repetition minimum times: short calls get enough iterations for a
// stable median, the long ones (matmul 2048, inv 1000) run once or twice
// per repetition, and the whole binary stays near a minute.
constexpr double kMinTime = 0.1;

// The bytes a memory-bound case must read and write, whether it runs on the
// calling thread alone, and whether it only reads. compare.py divides them
// by the rate that the copy and read cases below measure in the same run
// (one core's for serial cases, the split one's for the rest; the read rate
// for cases that only read) for the table's "limit" column. Cases whose
// cost is arithmetic, allocation or the call itself declare none.
struct Traffic {
  double bytes = 0;
  bool serial = false;
  bool readOnly = false;
};
const Traffic kNoLimit{};
Traffic Split(double doubles) { return {8 * doubles, false}; }
Traffic Serial(double doubles) { return {8 * doubles, true}; }
Traffic SplitRead(double doubles) { return {8 * doubles, false, true}; }

// With oneProc the call runs as with one processor (every map inline on the
// calling thread), for the split calls to be set against.
void Register(const std::string& op, const std::string& size, const std::string& fn,
              std::function<std::vector<ObjectPtr>()> args, Traffic traffic = kNoLimit, bool oneProc = false) {
  benchmark::RegisterBenchmark((op + "/" + size).c_str(),
                               [fn, args = std::move(args), traffic, oneProc](benchmark::State& state) {
                                 int64_t procs = maxProcs;
                                 if (oneProc) maxProcs = 1;
                                 TimeCall(state, fn, args());
                                 maxProcs = procs;
                                 if (traffic.bytes > 0) {
                                   state.counters["bytes"] = traffic.bytes;
                                   state.counters["serial"] = traffic.serial ? 1 : 0;
                                   if (traffic.readOnly) state.counters["read"] = 1;
                                 }
                               })
      ->UseRealTime()
      ->MinTime(kMinTime)
      ->Unit(benchmark::kMicrosecond);
}

// The machine's copy rate at the sizes of the cases: memcpy on one thread
// ("copy"), and the same copy split over the workers in one chunk a
// processor ("copy_split"; at 16384 elements it shows what a split costs,
// which the maps no longer pay there). Both buffers are written once
// before timing, as a result buffer from the allocator's cache is.
void RegisterCopy(const std::string& size, int64_t n) {
  for (bool split : {false, true}) {
    std::string name = std::string(split ? "copy_split/" : "copy/") + size;
    benchmark::RegisterBenchmark(name.c_str(), [n, split](benchmark::State& state) {
      std::vector<double> src(static_cast<size_t>(n), 1.0), dst(static_cast<size_t>(n), 0.0);
      const double* s = src.data();
      double* d = dst.data();
      auto chunk = [=](int64_t lo, int64_t hi) {
        std::memcpy(d + lo, s + lo, static_cast<size_t>(hi - lo) * sizeof(double));
      };
      for (auto _ : state) {
        if (split) {
          parallelFor(n, parThreshold, chunk);
        } else {
          chunk(0, n);
        }
        benchmark::DoNotOptimize(d);
        benchmark::ClobberMemory();
      }
      state.counters["bytes"] = 16.0 * static_cast<double>(n);
      state.counters["serial"] = split ? 0 : 1;
    })
        ->UseRealTime()
        ->MinTime(kMinTime)
        ->Unit(benchmark::kMicrosecond);
  }
}

// The machine's read rate, for the cases that only read (the matrix of a
// matrix-times-column product): n doubles folded into a few words, on one
// thread ("read") and split over the workers in several chunks a processor
// ("read_split"). The buffer is written once before timing, by one thread,
// as a script's input array is.
void RegisterRead(const std::string& size, int64_t n) {
  for (bool split : {false, true}) {
    std::string name = std::string(split ? "read_split/" : "read/") + size;
    benchmark::RegisterBenchmark(name.c_str(), [n, split](benchmark::State& state) {
      std::vector<uint64_t> src(static_cast<size_t>(n), 1);
      const uint64_t* s = src.data();
      // Four independent registers, a cache line a step, so that the loop
      // is bound by the loads.
      auto chunk = [=](int64_t lo, int64_t hi) {
        typedef uint64_t Words __attribute__((vector_size(16)));
        Words acc[4] = {};
        int64_t i = lo;
        for (; i + 8 <= hi; i += 8) {
#pragma GCC unroll 4
          for (int j = 0; j < 4; j++) {
            Words w;
            std::memcpy(&w, s + i + 2 * j, sizeof(w));
            acc[j] ^= w;
          }
        }
        uint64_t x = 0;
        for (; i < hi; i++) x ^= s[i];
        for (const Words& a : acc) x ^= a[0] ^ a[1];
        benchmark::DoNotOptimize(x);
      };
      int64_t chunks = maxProcs * 8;
      int64_t rows = (n + chunks - 1) / chunks;
      auto body = [&](int64_t lo, int64_t hi) { chunk(lo, hi); };
      for (auto _ : state) {
        if (split && maxProcs > 1) {
          detail::runChunks(n, rows, detail::ChunkFn(body));
        } else {
          chunk(0, n);
        }
      }
      state.counters["bytes"] = 8.0 * static_cast<double>(n);
      state.counters["serial"] = split ? 0 : 1;
      state.counters["read"] = 1;
    })
        ->UseRealTime()
        ->MinTime(kMinTime)
        ->Unit(benchmark::kMicrosecond);
  }
}

struct Size {
  std::string label;
  int64_t n;
};

const bool registered = [] {
  using Args = std::vector<ObjectPtr>;
  const std::vector<Size> large = {{"1e6", 1000000}, {"1e7", 10000000}};
  for (const Size& s : {Size{"16384", 16384}, large[0], large[1]}) RegisterCopy(s.label, s.n);
  // At the matrices of the matrix-times-column cases below.
  for (const Size& s : std::vector<Size>{{"1e6", 1000000}, {"6.4e6", 6400000}, {"1.6e7", 4096 * 4096},
                                         {"6.7e7", 8192 * 8192}}) {
    RegisterRead(s.label, s.n);
  }

  // The maps from where they may start to split up to well past a core's
  // cache, each also as "<op>_inline" on the calling thread alone: the split
  // must never cost more than that.
  const std::vector<Size> mid = {{"16384", 16384}, {"32768", 32768}, {"65536", 65536}, {"131072", 131072}};
  std::vector<Size> elementwise = {{"3", 3}};
  elementwise.insert(elementwise.end(), mid.begin(), mid.end());
  elementwise.insert(elementwise.end(), large.begin(), large.end());
  for (const Size& s : elementwise) {
    int64_t n = s.n;
    double d = static_cast<double>(n);
    Traffic three = n >= 16384 ? Split(3 * d) : kNoLimit, two = n >= 16384 ? Split(2 * d) : kNoLimit;
    Register("add", s.label, "add", [n] { return Args{Vec(n, 0), Vec(n, 1)}; }, three);
    Register("mul", s.label, "mul", [n] { return Args{Vec(n, 0), Vec(n, 1)}; }, three);
    Register("exp", s.label, "exp", [n] { return Args{Vec(n, 0)}; });
    Register("sqrt", s.label, "sqrt", [n] { return Args{Vec(n, 0)}; }, two);
  }
  for (const Size& s : mid) {
    int64_t n = s.n;
    double d = static_cast<double>(n);
    Register("add_inline", s.label, "add", [n] { return Args{Vec(n, 0), Vec(n, 1)}; }, Serial(3 * d), true);
    Register("mul_inline", s.label, "mul", [n] { return Args{Vec(n, 0), Vec(n, 1)}; }, Serial(3 * d), true);
    Register("exp_inline", s.label, "exp", [n] { return Args{Vec(n, 0)}; }, kNoLimit, true);
    Register("sqrt_inline", s.label, "sqrt", [n] { return Args{Vec(n, 0)}; }, Serial(2 * d), true);
  }
  Register("add_row_broadcast", "1000x1000", "add", [] { return Args{Mat(1000, 1000, 0), Vec(1000, 2)}; },
           Split(2e6));
  Register("fma", "1e7", "fma", [] { return Args{Vec(10000000, 0), Vec(10000000, 1), Vec(10000000, 2)}; },
           Split(4e7));
  for (const Size& s : large) {
    int64_t n = s.n;
    double d = static_cast<double>(n);
    Register("clip", s.label, "clip", [n] { return Args{Vec(n, 0), F(0.25), F(0.75)}; }, Split(2 * d));
    Register("cumsum", s.label, "cumsum", [n] { return Args{Vec(n, 0)}; }, Serial(2 * d));
    // The "_into" family writes into an existing array: no allocation.
    Register("add_into", s.label, "add_into", [n] { return Args{Vec(n, 9), Vec(n, 0), Vec(n, 1)}; }, Split(3 * d));
    Register("sub_into", s.label, "sub_into", [n] { return Args{Vec(n, 9), Vec(n, 0), Vec(n, 1)}; }, Split(3 * d));
    Register("mul_into", s.label, "mul_into", [n] { return Args{Vec(n, 9), Vec(n, 0), Vec(n, 1)}; }, Split(3 * d));
    Register("div_into", s.label, "div_into", [n] { return Args{Vec(n, 9), Vec(n, 0), Vec(n, 1)}; }, Split(3 * d));
    Register("sqrt_into", s.label, "sqrt_into", [n] { return Args{Vec(n, 9), Vec(n, 0)}; }, Split(2 * d));
    Register("abs_into", s.label, "abs_into", [n] { return Args{Vec(n, 9), Vec(n, 0)}; }, Split(2 * d));
    Register("neg_into", s.label, "neg_into", [n] { return Args{Vec(n, 9), Vec(n, 0)}; }, Split(2 * d));
    // Two halves of n elements joined.
    Register("concat", s.label, "concat", [n] { return Args{Vec(n / 2, 0), Vec(n / 2, 1)}; }, Serial(2 * d));
    Register("reshape", s.label, "reshape", [n] { return Args{Vec(n, 0), L({I(n / 1000), I(1000)})}; },
             Serial(2 * d));
  }

  const std::vector<Size> folds = large;
  for (const char* op : {"sum", "prod", "mean", "min", "max", "var", "std", "norm"}) {
    bool twoPasses = std::string(op) == "var" || std::string(op) == "std";
    for (const Size& s : folds) {
      int64_t n = s.n;
      double d = static_cast<double>(n);
      Register(op, s.label, op, [n] { return Args{Vec(n, 0)}; }, Split(twoPasses ? 2 * d : d));
    }
  }
  for (const char* op : {"argmin", "argmax"}) {
    for (const Size& s : folds) {
      int64_t n = s.n;
      Register(op, s.label, op, [n] { return Args{Vec(n, 0)}; }, Serial(static_cast<double>(n)));
    }
  }
  // The smallest whole-array fold that splits.
  Register("sum", "16384", "sum", [] { return Args{Vec(16384, 0)}; }, Split(16384));
  Register("sum_axis0", "1000x1000", "sum", [] { return Args{Mat(1000, 1000, 0), I(0)}; }, Serial(1e6));
  Register("sum_axis1", "1000x1000", "sum", [] { return Args{Mat(1000, 1000, 0), I(1)}; }, Serial(1e6));

  for (int64_t n : {256, 1024, 2048}) {
    Register("matmul", std::to_string(n), "matmul", [n] { return Args{Mat(n, n, 0), Mat(n, n, 1)}; });
  }
  // Matrix times column only reads the matrix: its limit is the read rate.
  for (auto [rows, cols] : std::vector<std::pair<int64_t, int64_t>>{{1000, 1000}, {4096, 4096}, {8192, 8192},
                                                                     {100000, 64}}) {
    Register("matmul_column", std::to_string(rows) + "x" + std::to_string(cols), "matmul",
             [rows, cols] { return Args{Mat(rows, cols, 0), Mat(cols, 1, 1)}; },
             SplitRead(static_cast<double>(rows) * static_cast<double>(cols)));
  }
  Register("outer", "2000x2000", "outer", [] { return Args{Vec(2000, 0), Vec(2000, 1)}; }, Split(4e6));
  Register("transpose", "2000x2000", "transpose", [] { return Args{Mat(2000, 2000, 0)}; }, Serial(8e6));
  Register("trace", "1000x1000", "trace", [] { return Args{Mat(1000, 1000, 0)}; });
  Register("diag", "1000x1000", "diag", [] { return Args{Mat(1000, 1000, 0)}; });
  // One element of a matrix: the cost of a call itself.
  Register("get", "1000x1000", "get", [] { return Args{Mat(1000, 1000, 0), I(500), I(-3)}; });
  Register("set", "1000x1000", "set", [] { return Args{Mat(1000, 1000, 7), I(500), I(-3), F(0.5)}; });

  for (int64_t n : {500, 1000}) {
    std::string label = std::to_string(n);
    Register("inv", label, "inv", [n] { return Args{Dominant(n)}; });
    Register("det", label, "det", [n] { return Args{Dominant(n)}; });
    Register("solve", label, "solve", [n] { return Args{Dominant(n), Vec(n, 3)}; });
  }

  // The elementary functions beside exp (which the element-wise block above
  // times): log, sin and cos by size, pow and hypot at 1e7.
  for (const Size& s : std::vector<Size>{{"16384", 16384}, {"1e6", 1000000}, {"1e7", 10000000}}) {
    int64_t n = s.n;
    for (const char* op : {"log", "sin", "cos"}) {
      Register(op, s.label, op, [n] { return Args{Vec(n, 0)}; });
    }
  }
  for (const char* op : {"pow", "hypot"}) {
    Register(op, "1e7", op, [] { return Args{Vec(10000000, 0), Vec(10000000, 1)}; });
  }

  // Constructors. "zeros" gets its pages zeroed lazily, as NumPy's calloc
  // does: no limit.
  for (const Size& s : large) {
    int64_t n = s.n;
    double d = static_cast<double>(n);
    Register("zeros", s.label, "zeros", [n] { return Args{I(n)}; });
    Register("ones", s.label, "ones", [n] { return Args{I(n)}; }, Serial(d));
    Register("full", s.label, "full", [n] { return Args{I(n), F(2.5)}; }, Serial(d));
    Register("arange", s.label, "arange", [n] { return Args{I(n)}; }, Serial(d));
    Register("linspace", s.label, "linspace", [n] { return Args{F(0), F(1), I(n)}; }, Serial(d));
  }
  Register("eye", "1000", "eye", [] { return Args{I(1000)}; });
  Register("array_from_list", "1e6", "array", [] { return Args{FloatList(1000000)}; });
  Register("array_from_nested", "1000x1000", "array", [] { return Args{NestedList(1000, 1000)}; });
  Register("to_list", "1e6", "to_list", [] { return Args{Vec(1000000, 0)}; });
  Register("str", "1e5", "str", [] { return Args{Vec(100000, 0)}; });
  return true;
}();

}  // namespace
}  // namespace veduveze
