// Concurrency stress: eight host threads call the module at once, on shared
// arrays that they only read and on arrays of their own that they write
// through "set" and the "_into" functions. Sizes sit on both sides of every
// grain, so many calls also split over workers while other calls run. Every
// result is checked against the one computed on a single thread before the
// threads start: bit for bit where the result cannot depend on scheduling
// (element-wise, minima and maxima, folds below the grain, the row-ordered
// products), to rounding where parallel partial sums combine in the order
// their workers finish.
//
// Also run under ThreadSanitizer (the Makefile's test-tsan, where the
// parallel layer runs its chunks on plain threads).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "tests/test_util.h"

#if defined(__SANITIZE_THREAD__)
#define VEDUVEZE_STRESS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEDUVEZE_STRESS_TSAN 1
#endif
#endif

namespace veduveze::testing {
namespace {

constexpr int kThreads = 8;
// Below every split grain; kLarge, further down, is above them all (a cheap
// map's grain is a share of one core's cache, at most 8 MB) and splits.
constexpr int64_t kSmall = 1000;
// Results of 4 MB and more get mappings of their own, which a released
// result hands on to the next one of the same length: threads allocating and
// dropping them at once share that cache.
constexpr int64_t kMapped = (int64_t{4} << 20) / sizeof(double) + 5;
#ifdef VEDUVEZE_STRESS_TSAN
// ThreadSanitizer runs every access through its runtime and each split call
// starts plain threads: two rounds just past the grain cover the
// interleavings it can see.
constexpr int kRounds = 2;
constexpr int64_t kLarge = parThreshold + 5;
constexpr bool kTsan = true;
#else
constexpr int kRounds = 40;
constexpr int64_t kLarge = 24 * parThreshold + 5;
constexpr bool kTsan = false;
#endif

enum class Match { kExact, kClose };

struct Case {
  std::string label;
  std::function<ObjectPtr(object::NativeTable&)> run;
  Match match;
  ObjectPtr want;  // filled in on one thread before the others start
  // Run in one round of this many (per thread, staggered): for calls much
  // dearer than the rest.
  int every = 1;
};

ObjectPtr CallIn(object::NativeTable& t, const char* name, std::vector<ObjectPtr> args) {
  return t.entries.at(name)(object::Args(args));
}

uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

bool Close(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (a == b) return true;
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

// A host number's value, or false when `o` is none.
bool NumberOf(const ObjectPtr& o, double* v) {
  if (o == nullptr) return false;
  if (typeid(*o) == typeid(object::Integer)) {
    *v = static_cast<double>(static_cast<const object::Integer&>(*o).Value);
    return true;
  }
  if (typeid(*o) == typeid(object::Float)) {
    *v = static_cast<const object::Float&>(*o).Value;
    return true;
  }
  return false;
}

// "" when `got` matches `want`, else what differs.
std::string Compare(const ObjectPtr& got, const ObjectPtr& want, Match match) {
  if (got == nullptr) return "no value";
  const ndarray* g = asArray(got);
  const ndarray* w = asArray(want);
  if (g != nullptr && w != nullptr) {
    if (!(g->shape == w->shape) || g->size() != w->size()) return "shape differs";
    for (int64_t i = 0; i < g->size(); i++) {
      double a = g->ptr()[i], b = w->ptr()[i];
      bool ok = match == Match::kExact ? Bits(a) == Bits(b) : Close(a, b);
      if (!ok) return "element " + std::to_string(i) + ": " + std::to_string(a) + " vs " + std::to_string(b);
    }
    return "";
  }
  double a, b;
  if (match == Match::kClose && NumberOf(got, &a) && NumberOf(want, &b)) {
    return typeid(*got) == typeid(*want) && Close(a, b) ? "" : got->Inspect() + " vs " + want->Inspect();
  }
  if (typeid(*got) != typeid(*want)) return got->Type() + " vs " + want->Type();
  if (typeid(*got) == typeid(object::Float)) {
    double x = static_cast<const object::Float&>(*got).Value, y = static_cast<const object::Float&>(*want).Value;
    return Bits(x) == Bits(y) ? "" : got->Inspect() + " vs " + want->Inspect();
  }
  return got->Inspect() == want->Inspect() ? "" : got->Inspect() + " vs " + want->Inspect();
}

// An array of `shape` whose element i is f(i).
ObjectPtr Make(Shape shape, const std::function<double(int64_t)>& f) {
  ArrayOrError r = newArray(shape, Init::kUninit);
  for (int64_t i = 0; i < r.arr->size(); i++) r.arr->ptr()[i] = f(i);
  return wrap(r.arr);
}

std::vector<uint64_t> Snapshot(const ObjectPtr& o) {
  const ndarray& a = *asArray(o);
  std::vector<uint64_t> bits(static_cast<size_t>(a.size()));
  if (a.size() > 0) std::memcpy(bits.data(), a.ptr(), bits.size() * sizeof(double));
  return bits;
}

// The shared, read-only inputs.
struct Inputs {
  ObjectPtr x = Make(Shape(kLarge), [](int64_t i) { return std::sin(0.001 * static_cast<double>(i)) + 1.5; });
  ObjectPtr y = Make(Shape(kLarge), [](int64_t i) { return std::cos(0.002 * static_cast<double>(i)) - 0.25; });
  ObjectPtr z = Make(Shape(kLarge), [](int64_t i) { return static_cast<double>(i % 97) * 0.125; });
  ObjectPtr near1 = Make(Shape(kLarge), [](int64_t i) { return 1 + 1e-6 * std::sin(static_cast<double>(i)); });
  ObjectPtr xs = Make(Shape(kSmall), [](int64_t i) { return std::sin(0.01 * static_cast<double>(i)) - 0.5; });
  ObjectPtr ys = Make(Shape(kSmall), [](int64_t i) { return 0.5 + static_cast<double>(i % 13); });
  // 300 x 200: broadcasting splits at 16384 / 200 + 1 = 82 rows, the
  // column product at 256 rows.
  ObjectPtr m = Make(Shape(300, 200), [](int64_t i) { return std::cos(0.01 * static_cast<double>(i)); });
  ObjectPtr row = Make(Shape(200), [](int64_t i) { return 1.0 + static_cast<double>(i) * 0.5; });
  ObjectPtr col = Make(Shape(300, 1), [](int64_t i) { return -2.0 + static_cast<double>(i) * 0.01; });
  ObjectPtr v200 = Make(Shape(200, 1), [](int64_t i) { return std::sin(static_cast<double>(i)); });
  ObjectPtr ms = Make(Shape(20, 30), [](int64_t i) { return static_cast<double>(i % 11) - 5; });
  ObjectPtr rows30 = Make(Shape(1, 30), [](int64_t i) { return static_cast<double>(i) * 0.25; });
  ObjectPtr o100 = Make(Shape(100), [](int64_t i) { return static_cast<double>(i) * 0.5 - 7; });
  ObjectPtr o300 = Make(Shape(300), [](int64_t i) { return std::sin(static_cast<double>(i)); });
  ObjectPtr sq = Make(Shape(60, 60), [](int64_t i) { return i % 61 == 0 ? 70.0 : std::sin(static_cast<double>(i)); });
  ObjectPtr b60 = Make(Shape(60), [](int64_t i) { return static_cast<double>(i); });
  // A product of several tiles, the last ones ragged.
  ObjectPtr ma = Make(Shape(200, 150), [](int64_t i) { return std::cos(static_cast<double>(i)); });
  ObjectPtr mb = Make(Shape(150, 170), [](int64_t i) { return std::sin(0.5 * static_cast<double>(i)); });
  ObjectPtr big = Make(Shape(kMapped), [](int64_t i) { return static_cast<double>(i % 1013) * 0.5 - 100; });

  std::vector<ObjectPtr> all() const {
    return {x, y, z, near1, xs, ys, m, row, col, v200, ms, rows30, o100, o300, sq, b60, ma, mb, big};
  }
};

std::vector<Case> BuildCases(const Inputs& in) {
  using T = object::NativeTable;
  std::vector<Case> cases;
  auto add = [&](std::string label, Match match, std::function<ObjectPtr(T&)> run, int every = 1) {
    cases.push_back({std::move(label), std::move(run), match, nullptr, every});
  };
  const auto E = Match::kExact;
  const auto C = Match::kClose;
  // Element-wise: equal shapes, with a number, broadcast rows and columns,
  // above and below the grain.
  for (const char* op : {"add", "sub", "mul", "div", "pow", "hypot"}) {
    add(std::string(op) + " large", E, [&in, op](T& t) { return CallIn(t, op, {in.x, in.y}); });
    add(std::string(op) + " small", E, [&in, op](T& t) { return CallIn(t, op, {in.xs, in.ys}); });
  }
  add("add number", E, [&in](T& t) { return CallIn(t, "add", {in.x, F(0.75)}); });
  add("div number first", E, [&in](T& t) { return CallIn(t, "div", {I(3), in.y}); });
  add("mul row broadcast", E, [&in](T& t) { return CallIn(t, "mul", {in.m, in.row}); });
  add("sub column broadcast", E, [&in](T& t) { return CallIn(t, "sub", {in.m, in.col}); });
  add("add column and row", E, [&in](T& t) { return CallIn(t, "add", {in.col, in.row}); });
  add("pow small broadcast", E, [&in](T& t) { return CallIn(t, "pow", {in.ms, in.rows30}); });
  for (const char* op : {"neg", "exp", "log", "sqrt", "sin", "cos", "abs"}) {
    add(std::string(op) + " large", E, [&in, op](T& t) { return CallIn(t, op, {in.y}); });
  }
  add("exp small", E, [&in](T& t) { return CallIn(t, "exp", {in.xs}); });
  add("fma large", E, [&in](T& t) { return CallIn(t, "fma", {in.x, in.y, in.z}); });
  add("fma numbers", E, [&in](T& t) { return CallIn(t, "fma", {F(0.5), in.x, F(-1)}); });
  add("axpy large", E, [&in](T& t) { return CallIn(t, "axpy", {F(2.5), in.x, in.y}); });
  add("axpy small", E, [&in](T& t) { return CallIn(t, "axpy", {F(-1.5), in.xs, in.ys}); });
  add("mul mapped", E, [&in](T& t) { return CallIn(t, "mul", {in.big, F(0.5)}); });
  add("abs mapped", E, [&in](T& t) { return CallIn(t, "abs", {in.big}); });
  add("clip large", E, [&in](T& t) { return CallIn(t, "clip", {in.y, F(-0.5), F(0.5)}); });
  add("clip small", E, [&in](T& t) { return CallIn(t, "clip", {in.xs, I(0), F(0.25)}); });

  // Folds: minima and maxima and every fold below the grain are exact; the
  // large sums, products, means, variances and norms combine per-worker
  // partials in finishing order.
  add("min large", E, [&in](T& t) { return CallIn(t, "min", {in.y}); });
  add("max large", E, [&in](T& t) { return CallIn(t, "max", {in.x}); });
  add("sum large", C, [&in](T& t) { return CallIn(t, "sum", {in.x}); });
  add("prod large", C, [&in](T& t) { return CallIn(t, "prod", {in.near1}); });
  add("mean large", C, [&in](T& t) { return CallIn(t, "mean", {in.y}); });
  add("sum small", E, [&in](T& t) { return CallIn(t, "sum", {in.xs}); });
  add("mean small", E, [&in](T& t) { return CallIn(t, "mean", {in.ys}); });
  add("prod small", E, [&in](T& t) { return CallIn(t, "prod", {in.ys}); });
  add("sum axis 0", E, [&in](T& t) { return CallIn(t, "sum", {in.m, I(0)}); });
  add("max axis 1", E, [&in](T& t) { return CallIn(t, "max", {in.m, I(1)}); });
  add("var large", C, [&in](T& t) { return CallIn(t, "var", {in.x}); });
  add("std large", C, [&in](T& t) { return CallIn(t, "std", {in.y}); });
  add("norm large", C, [&in](T& t) { return CallIn(t, "norm", {in.z}); });
  add("max mapped", E, [&in](T& t) { return CallIn(t, "max", {in.big}); });
  add("var small", E, [&in](T& t) { return CallIn(t, "var", {in.xs}); });
  add("std small", E, [&in](T& t) { return CallIn(t, "std", {in.ys}); });
  add("norm small", E, [&in](T& t) { return CallIn(t, "norm", {in.xs}); });
  add("argmin", E, [&in](T& t) { return CallIn(t, "argmin", {in.y}); });
  add("argmax", E, [&in](T& t) { return CallIn(t, "argmax", {in.x}); });
  add("cumsum", E, [&in](T& t) { return CallIn(t, "cumsum", {in.x}); });

  // Products whose every element keeps its own order: the matrix times one
  // column (split by rows) and the outer product.
  add("matmul column", E, [&in](T& t) { return CallIn(t, "matmul", {in.m, in.v200}); });
  add("dot vectors", E, [&in](T& t) { return CallIn(t, "dot", {in.xs, in.ys}); });
  add("outer", E, [&in](T& t) { return CallIn(t, "outer", {in.o100, in.o300}); });
  add("outer small", E, [&in](T& t) { return CallIn(t, "outer", {in.xs, in.row}); });

  // Reads, copies and text.
  add("get", E, [&in](T& t) { return CallIn(t, "get", {in.m, I(123), I(-7)}); });
  add("get 1-D", E, [&in](T& t) { return CallIn(t, "get", {in.x, I(kLarge - 1)}); });
  add("transpose", E, [&in](T& t) { return CallIn(t, "transpose", {in.m}); });
  add("reshape", E, [&in](T& t) { return CallIn(t, "reshape", {in.m, L({I(200), I(300)})}); });
  add("concat", E, [&in](T& t) { return CallIn(t, "concat", {in.xs, in.x}); });
  add("diag", E, [&in](T& t) { return CallIn(t, "diag", {in.sq}); });
  add("trace", E, [&in](T& t) { return CallIn(t, "trace", {in.sq}); });
  add("str", E, [&in](T& t) { return CallIn(t, "str", {in.ms}); });
  add("to_list", E, [&in](T& t) { return CallIn(t, "to_list", {in.ms}); });
  add("shape error", E, [&in](T& t) { return CallIn(t, "add", {in.m, in.ms}); });

  // The general product: tiles on the module's pool, the same bits on any
  // thread; in one round of four, for its cost.
  add("matmul general", E, [&in](T& t) { return CallIn(t, "matmul", {in.ma, in.mb}); }, 4);

  // OpenBLAS and LAPACK are prebuilt without ThreadSanitizer's
  // instrumentation, so under it their internal threads would show as races
  // in code we cannot see. The release build runs them on every thread, in
  // one round of four: eight callers at once oversubscribe the processors.
  if (!kTsan) {
    add("inv", C, [&in](T& t) { return CallIn(t, "inv", {in.sq}); }, 4);
    add("det", C, [&in](T& t) { return CallIn(t, "det", {in.sq}); }, 4);
    add("solve", C, [&in](T& t) { return CallIn(t, "solve", {in.sq, in.b60}); }, 4);
  }
  return cases;
}

// Failures seen on any thread: counted, and the first few kept for the
// report (gtest's own assertions stay on the main thread).
class Failures {
 public:
  void add(const std::string& what) {
    count_++;
    std::lock_guard<std::mutex> lock(mu_);
    if (first_.size() < 10) first_.push_back(what);
  }
  int count() const { return count_; }
  std::string report() const {
    std::string s;
    for (const std::string& f : first_) s += f + "\n";
    return s;
  }

 private:
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::vector<std::string> first_;
};

// One thread's own arrays, written with "set" and the "_into" functions while
// the other threads run.
void PrivateWork(object::NativeTable& t, const Inputs& in, const ObjectPtr& wantAdd, const ObjectPtr& wantMul,
                 const ObjectPtr& wantSqrt, const ObjectPtr& wantExpSmall, int id, Failures& fail) {
  ObjectPtr dst = Filled(Shape(kLarge), 0);
  ObjectPtr p = Filled(Shape(kLarge), 0);
  ObjectPtr zero = Filled(Shape(kLarge), 0);
  ObjectPtr small = Filled(Shape(kSmall), 0);
  ObjectPtr grid = Filled(Shape(40, 50), 0);
  auto check = [&](const char* what, const ObjectPtr& got, const ObjectPtr& want) {
    std::string d = Compare(got, want, Match::kExact);
    if (!d.empty()) fail.add(std::string("thread ") + std::to_string(id) + " " + what + ": " + d);
  };

  ObjectPtr r = CallIn(t, "add_into", {dst, in.x, in.y});
  if (r != dst) fail.add("add_into did not return its destination");
  check("add_into", dst, wantAdd);
  CallIn(t, "sqrt_into", {dst, in.x});
  check("sqrt_into", dst, wantSqrt);
  // The destination is also an operand: p = x, then p = p * y.
  CallIn(t, "add_into", {p, in.x, zero});
  CallIn(t, "mul_into", {p, p, in.y});
  check("mul_into in place", p, wantMul);
  CallIn(t, "exp_into", {small, in.xs});
  check("exp_into small", small, wantExpSmall);

  // "set" then "get" on the thread's own arrays, mixed with reads of them.
  for (int64_t k = 0; k < 20; k++) {
    int64_t i = (k * 7919 + id * 31) % kLarge;
    double v = static_cast<double>(id * 1000 + k) + 0.5;
    ObjectPtr s = CallIn(t, "set", {dst, I(i), F(v)});
    if (s != object::TheNull()) fail.add("set returned " + Text(s));
    ObjectPtr g = CallIn(t, "get", {dst, I(i)});
    if (Text(g) != Text(num(v))) fail.add("get after set: " + Text(g) + " vs " + Text(num(v)));
    int64_t gr = k % 40, gc = (k * 3 + id) % 50;
    CallIn(t, "set", {grid, I(gr), I(gc), I(id + k)});
    ObjectPtr gg = CallIn(t, "get", {grid, I(gr - 40), I(gc)});
    if (Text(gg) != std::to_string(id + k)) fail.add("get 2-D after set: " + Text(gg));
  }
  // The grid holds only this thread's writes.
  ObjectPtr total = CallIn(t, "sum", {grid});
  double sum;
  if (!NumberOf(total, &sum) || !(sum > 0)) fail.add("sum of the grid: " + Text(total));
}

TEST(StressConcurrent, EightHostThreadsMatchTheSingleThreadedResults) {
  Inputs in;
  std::vector<Case> cases = BuildCases(in);
  object::NativeTable& shared = Table();
  for (Case& c : cases) {
    c.want = c.run(shared);
    ASSERT_NE(c.want, nullptr) << c.label;
  }
  // Spot checks that the expectations themselves are results, not errors.
  for (const Case& c : cases) {
    if (c.label == "shape error") {
      EXPECT_NE(ErrorOf(c.want), "") << c.label;
    } else {
      EXPECT_EQ(ErrorOf(c.want), "") << c.label;
    }
  }
  ObjectPtr wantAdd = Call("add", {in.x, in.y});
  ObjectPtr wantMul = Call("mul", {in.x, in.y});
  ObjectPtr wantSqrt = Call("sqrt", {in.x});
  ObjectPtr wantExpSmall = Call("exp", {in.xs});
  std::vector<std::vector<uint64_t>> before;
  for (const ObjectPtr& o : in.all()) before.push_back(Snapshot(o));

  Failures fail;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; id++) {
    threads.emplace_back([&, id] {
      // Half the threads share the one table, half build their own while the
      // others run ("std" then looks "var" up in its own table).
      std::shared_ptr<object::NativeTable> own = id % 2 ? OrvekModule() : nullptr;
      object::NativeTable& t = own ? *own : shared;
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < kRounds; round++) {
        // Each thread walks the cases from its own starting point, so
        // different functions overlap from round to round.
        for (size_t k = 0; k < cases.size(); k++) {
          const Case& c = cases[(k + static_cast<size_t>(id) * 7 + static_cast<size_t>(round)) % cases.size()];
          if ((round + id) % c.every != 0) continue;
          std::string d = Compare(c.run(t), c.want, c.match);
          if (!d.empty()) fail.add("thread " + std::to_string(id) + " " + c.label + ": " + d);
        }
        PrivateWork(t, in, wantAdd, wantMul, wantSqrt, wantExpSmall, id, fail);
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(fail.count(), 0) << fail.report();
  std::vector<ObjectPtr> all = in.all();
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(Snapshot(all[i]), before[i]) << "shared input " << i << " was written";
  }
}

// Several threads writing their own arrays through "set" and the "_into"
// functions while reading one shared array: each destination ends with its
// own thread's values alone.
TEST(StressConcurrent, IntoFunctionsOnPrivateDestinations) {
  ObjectPtr src = Make(Shape(kLarge), [](int64_t i) { return static_cast<double>(i % 1000) * 0.001; });
  std::vector<ObjectPtr> dsts;
  for (int id = 0; id < kThreads; id++) dsts.push_back(Filled(Shape(kLarge), 0));
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; id++) {
    threads.emplace_back([&, id] {
      ObjectPtr mine = Filled(Shape(kLarge), static_cast<double>(id));
      for (int round = 0; round < kRounds; round++) {
        Call("add_into", {dsts[id], src, mine});
        Call("neg_into", {dsts[id], dsts[id]});
        Call("abs_into", {dsts[id], dsts[id]});
        Call("set", {dsts[id], I(id), F(-1)});
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int id = 0; id < kThreads; id++) {
    const ndarray& d = ArrayOf(dsts[id]);
    int64_t bad = 0;
    for (int64_t i = 0; i < d.size(); i++) {
      double want = i == id ? -1 : static_cast<double>(i % 1000) * 0.001 + id;
      if (Bits(d.ptr()[i]) != Bits(want)) bad++;
    }
    EXPECT_EQ(bad, 0) << "destination of thread " << id;
  }
}

}  // namespace
}  // namespace veduveze::testing
