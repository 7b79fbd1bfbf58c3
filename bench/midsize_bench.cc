// Mid-size calls (results and temporaries of 64 KB to 4 MB) in the states a
// host reaches: each case "<op>/<size>" runs on the calling thread and, as
// "thread2/<op>/<size>", on a second host thread. The C allocator's tuning
// comes from the environment (MALLOC_TRIM_THRESHOLD_=131072 or
// MALLOC_MMAP_THRESHOLD_=131072, as memory-conscious servers set it), and a
// filter of a single case times it alone in a fresh process. Their times
// should all stay near the default's.
//
// "mixed/100000" makes 100,000 calls of sizes drawn from 8192 to 500,000
// elements (matrices of 64 to 700), each on inputs made for it, and reports
// the resident memory after 1,000, 10,000 and all of them, in MB: what the
// module keeps must not grow with the run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/ndarray.h"
#include "bench/bench_util.h"

namespace veduveze {
namespace {

using Args = std::vector<ObjectPtr>;

// Inputs are made once per key and kept for the run: a mixed run asks for
// the same ones again and again.
template <class Make>
ObjectPtr Kept(const std::string& key, Make make) {
  static std::map<std::string, ObjectPtr> cache;
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, make()).first;
  return it->second;
}

ObjectPtr Vec(int64_t n, uint64_t seed) {
  return Kept("vec/" + std::to_string(n) + "/" + std::to_string(seed), [=] { return bench::Uniform(Shape(n), seed); });
}

ObjectPtr Mat(int64_t n, uint64_t seed) {
  return Kept("mat/" + std::to_string(n) + "/" + std::to_string(seed),
              [=] { return bench::Uniform(Shape(n, n), seed); });
}

ObjectPtr Dominant(int64_t n) {
  return Kept("dominant/" + std::to_string(n), [=] { return bench::Dominant(n); });
}

// The arguments of fn at size n: n elements for the maps, n x n matrices
// for the rest, two halves of n elements for concat.
Args ArgsOf(const std::string& fn, int64_t n) {
  if (fn == "add") return {Vec(n, 1), Vec(n, 2)};
  if (fn == "exp" || fn == "sqrt" || fn == "cumsum") return {Vec(n, 1)};
  if (fn == "concat") return {Vec(n / 2, 1), Vec(n - n / 2, 2)};
  if (fn == "outer") return {Vec(n, 1), Vec(n, 2)};
  if (fn == "matmul") return {Mat(n, 1), Mat(n, 2)};
  if (fn == "transpose") return {Mat(n, 1)};
  if (fn == "inv" || fn == "det") return {Dominant(n)};
  if (fn == "solve") return {Dominant(n), Vec(n, 3)};
  if (fn == "eye") return {object::NewInt(n)};
  return {};
}

void Register(const std::string& fn, int64_t n) {
  std::string name = fn + "/" + std::to_string(n);
  benchmark::RegisterBenchmark(name.c_str(), [fn, n](benchmark::State& state) {
    bench::TimeCall(state, fn, ArgsOf(fn, n));
  })->UseRealTime()->MinTime(0.2)->Unit(benchmark::kMicrosecond);
  // The inputs are made on the main thread, as a host's earlier calls make
  // them; only the calls run on the second one.
  benchmark::RegisterBenchmark(("thread2/" + name).c_str(), [fn, n](benchmark::State& state) {
    Args args = ArgsOf(fn, n);
    std::thread t([&] { bench::TimeCall(state, fn, args); });
    t.join();
  })->UseRealTime()->MinTime(0.2)->Unit(benchmark::kMicrosecond);
}

double ResidentMB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The leading n elements of a fixed vector, or the leading n x n block of
// a fixed diagonally dominant 700 x 700 matrix (itself dominant), in a new
// array as the host would make it for each call.
ObjectPtr Head(int64_t n, uint64_t seed) {
  ObjectPtr whole = Vec(500000, seed);
  ArrayOrError r = newArray(Shape(n), Init::kUninit);
  if (r.err) return r.err;
  std::copy(asArray(whole)->ptr(), asArray(whole)->ptr() + n, r.arr->ptr());
  return wrap(r.arr);
}

ObjectPtr Block(int64_t n) {
  const double* whole = asArray(Dominant(700))->ptr();
  ArrayOrError r = newArray(Shape(n, n), Init::kUninit);
  if (r.err) return r.err;
  for (int64_t i = 0; i < n; i++) std::copy(whole + i * 700, whole + i * 700 + n, r.arr->ptr() + i * n);
  return wrap(r.arr);
}

void Mixed(benchmark::State& state) {
  const int64_t calls = state.range(0);
  auto& entries = bench::Table().entries;
  const char* maps[] = {"add", "exp", "sqrt", "cumsum", "concat", "outer"};
  const char* matrices[] = {"matmul", "transpose", "inv", "det", "solve"};
  for (auto _ : state) {
    std::mt19937_64 g(42);
    std::map<std::string, double> rss;
    for (int64_t i = 0; i < calls; i++) {
      // Three calls in four are maps of 8192 to 500,000 elements (outer of
      // 90 to 700 a side); the rest are on matrices of 64 to 263, and one in
      // sixteen of those of 300 to 700.
      std::string fn;
      Args args;
      if (g() % 4 != 0) {
        fn = maps[g() % 6];
        int64_t n = 8192 + static_cast<int64_t>(g() % (500000 - 8192));
        if (fn == "outer") n = 90 + n / 800;
        args = {Head(fn == "concat" ? n / 2 : n, 1)};
        if (fn == "add" || fn == "concat" || fn == "outer") args.push_back(Head(fn == "concat" ? n - n / 2 : n, 2));
      } else {
        fn = matrices[g() % 5];
        int64_t n = g() % 16 == 0 ? 300 + static_cast<int64_t>(g() % 401) : 64 + static_cast<int64_t>(g() % 200);
        args = {Block(n)};
        if (fn == "matmul") args.push_back(Block(n));
        if (fn == "solve") args.push_back(Head(n, 3));
      }
      std::string err = bench::ErrorOf(entries.find(fn)->second(object::Args(args)));
      if (!err.empty()) {
        state.SkipWithError((fn + ": " + err).c_str());
        return;
      }
      if (i + 1 == 1000) rss["rss_1k_MB"] = ResidentMB();
      if (i + 1 == 10000) rss["rss_10k_MB"] = ResidentMB();
    }
    rss["rss_end_MB"] = ResidentMB();
    for (const auto& [k, v] : rss) state.counters[k] = v;
  }
}

const bool registered = [] {
  for (const char* fn : {"add", "exp", "sqrt"}) {
    for (int64_t n : {65536, 131072, 262144, 500000}) Register(fn, n);
  }
  for (const char* fn : {"cumsum", "concat"}) {
    for (int64_t n : {131072, 500000}) Register(fn, n);
  }
  for (int64_t n : {128, 256, 512, 700}) Register("matmul", n);
  for (const char* fn : {"inv", "det", "solve"}) {
    for (int64_t n : {300, 500, 700}) Register(fn, n);
  }
  for (int64_t n : {256, 700}) Register("outer", n);
  for (int64_t n : {256, 700}) Register("transpose", n);
  Register("eye", 1000);
  benchmark::RegisterBenchmark("mixed", Mixed)->Arg(10000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
  return true;
}();

}  // namespace
}  // namespace veduveze
