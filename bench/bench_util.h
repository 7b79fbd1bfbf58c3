// What every benchmark shares: the module's table, and a call timed the way
// the host makes it (lookup, argument checks, work, result allocation).
#ifndef VEDUVEZE_BENCH_BENCH_UTIL_H_
#define VEDUVEZE_BENCH_BENCH_UTIL_H_

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "object/native_table.h"
#include "object/object.h"
#include "plugins/veduveze/functions.h"

namespace veduveze::bench {

inline object::NativeTable& Table() {
  static std::shared_ptr<object::NativeTable> t = OrvekModule();
  return *t;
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
