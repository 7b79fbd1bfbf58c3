// What every benchmark shares: the module's table, and a call timed the way
// the host makes it (lookup, argument checks, work, result allocation).
#ifndef VEDUVEZE_BENCH_BENCH_UTIL_H_
#define VEDUVEZE_BENCH_BENCH_UTIL_H_

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "object/native_table.h"
#include "object/object.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/ndarray.h"

namespace veduveze::bench {

inline object::NativeTable& Table() {
  static std::shared_ptr<object::NativeTable> t = OrvekModule();
  return *t;
}

// An array of the shape with uniform [0, 1) values from the seed.
inline ObjectPtr Uniform(Shape shape, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  ArrayOrError r = newArray(shape, Init::kUninit);
  if (r.err) return r.err;
  for (int64_t i = 0; i < r.arr->size(); i++) r.arr->ptr()[i] = u(g);
  return wrap(r.arr);
}

// Diagonally dominant, so well conditioned, with a finite determinant:
// off-diagonal entries in [-1/n, 1/n), the diagonal in [1, 1.5).
inline ObjectPtr Dominant(int64_t n) {
  std::mt19937_64 g(77);
  std::uniform_real_distribution<double> off(-1.0 / static_cast<double>(n), 1.0 / static_cast<double>(n));
  std::uniform_real_distribution<double> diag(1, 1.5);
  ArrayOrError r = newArray(Shape(n, n), Init::kUninit);
  if (r.err) return r.err;
  double* d = r.arr->ptr();
  for (int64_t i = 0; i < n; i++) {
    for (int64_t j = 0; j < n; j++) d[i * n + j] = i == j ? diag(g) : off(g);
  }
  return wrap(r.arr);
}

// The message of an error value ("no value" for none), else "".
inline std::string ErrorOf(const ObjectPtr& o) {
  if (o == nullptr) return "no value";
  auto* e = dynamic_cast<const object::Error*>(o.get());
  return e ? e->Message : std::string();
}

// Times fn(args) through the table. One untimed call first: an entry that
// answers with an error value (refused arguments, an input that failed to
// build) fails the benchmark rather than timing its error path.
inline void TimeCall(benchmark::State& state, const std::string& fn, const std::vector<ObjectPtr>& args) {
  for (const ObjectPtr& a : args) {
    std::string err = ErrorOf(a);
    if (!err.empty()) {
      state.SkipWithError(("making the input failed: " + err).c_str());
      return;
    }
  }
  auto& entries = Table().entries;
  if (entries.find(fn) == entries.end()) {
    state.SkipWithError(("no entry \"" + fn + "\"").c_str());
    return;
  }
  std::string err = ErrorOf(entries.find(fn)->second(object::Args(args)));
  if (!err.empty()) {
    state.SkipWithError((fn + " returned an error: " + err).c_str());
    return;
  }
  for (auto _ : state) {
    auto it = entries.find(fn);
    ObjectPtr r = it->second(object::Args(args));
    benchmark::DoNotOptimize(r.get());
  }
}

}  // namespace veduveze::bench

#endif  // VEDUVEZE_BENCH_BENCH_UTIL_H_
