// What every benchmark shares: the module's table, and a call timed the way
// the host makes it (lookup, argument checks, work, result allocation).
#ifndef VEDUVEZE_BENCH_BENCH_UTIL_H_
#define VEDUVEZE_BENCH_BENCH_UTIL_H_

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "object/native_table.h"
#include "object/object.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/ndarray.h"
#include "plugins/veduveze/parallel.h"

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

// One untimed call of fn(args) through the table: an entry that answers
// with an error value (refused arguments, an input that failed to build)
// fails the benchmark rather than timing its error path.
inline bool Ready(benchmark::State& state, const std::string& fn, const std::vector<ObjectPtr>& args) {
  for (const ObjectPtr& a : args) {
    std::string err = ErrorOf(a);
    if (!err.empty()) {
      state.SkipWithError(("making the input failed: " + err).c_str());
      return false;
    }
  }
  auto& entries = Table().entries;
  if (entries.find(fn) == entries.end()) {
    state.SkipWithError(("no entry \"" + fn + "\"").c_str());
    return false;
  }
  std::string err = ErrorOf(entries.find(fn)->second(object::Args(args)));
  if (!err.empty()) {
    state.SkipWithError((fn + " returned an error: " + err).c_str());
    return false;
  }
  return true;
}

// Times fn(args) through the table.
inline void TimeCall(benchmark::State& state, const std::string& fn, const std::vector<ObjectPtr>& args) {
  if (!Ready(state, fn, args)) return;
  auto& entries = Table().entries;
  for (auto _ : state) {
    auto it = entries.find(fn);
    ObjectPtr r = it->second(object::Args(args));
    benchmark::DoNotOptimize(r.get());
  }
}

// The pauses a script's call may follow (microseconds): the workers spin
// 100 us after a call, so all three find them asleep.
inline constexpr int64_t kPausesUs[] = {200, 2000, 20000};

// Times fn(args) made `pauseUs` microseconds after the last call ended, as a
// script makes it after host work of its own: long enough a pause and the
// workers have gone to sleep. With oneProc, the same call on one processor
// after the same pause, for the split call to be set against.
inline void TimeAfterPause(benchmark::State& state, const std::string& fn, const std::vector<ObjectPtr>& args,
                           int64_t pauseUs, bool oneProc) {
  int64_t saved = maxProcs;
  if (oneProc) maxProcs = 1;
  if (!Ready(state, fn, args)) {
    maxProcs = saved;
    return;
  }
  auto it = Table().entries.find(fn);
  // The median beside the mean: on a shared machine a few calls that met
  // another process's work would otherwise decide the figure.
  std::vector<double> us;
  us.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    state.PauseTiming();
    usleep(static_cast<useconds_t>(pauseUs));
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    ObjectPtr r = it->second(object::Args(args));
    benchmark::DoNotOptimize(r.get());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  maxProcs = saved;
  if (!us.empty()) {
    std::nth_element(us.begin(), us.begin() + static_cast<ptrdiff_t>(us.size() / 2), us.end());
    state.counters["median_us"] = us[us.size() / 2];
  }
}

}  // namespace veduveze::bench

#endif  // VEDUVEZE_BENCH_BENCH_UTIL_H_
