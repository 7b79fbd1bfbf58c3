// The maps split by grains of their own (by the bytes an element moves, or
// by its arithmetic) and into several chunks a processor. However a call is
// split, its result has the bits of the same call on one processor: checked
// for every kind of map (the constructors that fill included), at sizes
// where each kind splits, at several processor counts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugins/veduveze/parallel.h"
#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

std::vector<uint64_t> BitsOf(const ObjectPtr& o) {
  std::vector<double> d = DataOf(o);
  std::vector<uint64_t> b(d.size());
  std::memcpy(b.data(), d.data(), d.size() * sizeof(double));
  return b;
}

// Ordinary values of both signs and magnitudes, with zeros, infinities and
// NaNs among them.
ObjectPtr Values(Shape shape, uint64_t seed) {
  auto r = newArray(shape, Init::kUninit);
  uint64_t s = seed;
  for (int64_t i = 0; i < r.arr->size(); i++) {
    s = s * 6364136223846793005u + 1442695040888963407u;
    double v = (static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5) * 60;
    switch ((s >> 33) % 32) {
      case 0: v = NAN; break;
      case 1: v = -INFINITY; break;
      case 2: v = -0.0; break;
      default: break;
    }
    r.arr->ptr()[i] = v;
  }
  return wrap(r.arr);
}

// Every kind of map on n elements: each result's bits, in call order.
std::vector<std::vector<uint64_t>> RunMaps(int64_t n) {
  std::vector<std::vector<uint64_t>> out;
  auto run = [&](const std::string& name, std::vector<ObjectPtr> args) {
    ObjectPtr r = Call(name, args);
    EXPECT_EQ(ErrorOf(r), "") << name << " n=" << n;
    out.push_back(BitsOf(r));
  };
  ObjectPtr a = Values(Shape(n), 1), b = Values(Shape(n), 2), c = Values(Shape(n), 3);
  for (const char* op : {"add", "sub", "mul", "div", "pow", "hypot"}) {
    run(op, {a, b});
    run(op, {a, F(-1.5)});
    run(op, {F(0.75), b});
  }
  for (const char* op : {"neg", "abs", "sqrt", "exp", "log", "sin", "cos"}) run(op, {a});
  run("clip", {a, F(-2), F(3)});
  run("fma", {a, b, c});
  run("axpy", {F(2.5), a, b});
  for (const char* op : {"add_into", "div_into"}) {
    ObjectPtr d = Filled(Shape(n), 0);
    run(op, {d, a, b});
  }
  for (const char* op : {"sqrt_into", "exp_into"}) {
    ObjectPtr d = Values(Shape(n), 1);  // in place
    run(op, {d, d});
  }
  run("ones", {I(n)});
  run("full", {I(n), F(-2.5)});
  run("linspace", {F(-3), F(7), I(n)});
  // Broadcasts: rows of 3 and of 1000 with a row, a column and both.
  for (int64_t cols : {3, 1000}) {
    int64_t rows = n / cols;
    ObjectPtr m = Values(Shape(rows, cols), 4);
    ObjectPtr row = Values(Shape(cols), 5), col = Values(Shape(rows, 1), 6);
    run("sub", {m, row});
    run("div", {col, m});
    run("add", {row, col});
    run("hypot", {m, col});
  }
  return out;
}

TEST(MapParallel, SameBitsAtEveryProcessorCountAboveEveryGrain) {
  // Where the memory-bound maps of two operands start to split (24 bytes an
  // element), and far above the largest grain of all (8 bytes an element).
  std::vector<int64_t> sizes = {detail::mapGrain(MapCost::kMemory, 24),
                                3 * detail::mapGrain(MapCost::kMemory, 8) + 7};
  for (int64_t n : sizes) {
    std::vector<std::vector<uint64_t>> serial;
    {
      ScopedMaxProcs one(1);
      serial = RunMaps(n);
    }
    for (int64_t p : {2, 3, 8, 48}) {
      ScopedMaxProcs procs(p);
      std::vector<std::vector<uint64_t>> got = RunMaps(n);
      ASSERT_EQ(got.size(), serial.size());
      for (size_t i = 0; i < got.size(); i++) EXPECT_TRUE(got[i] == serial[i]) << "call " << i << " n=" << n << " at " << p;
    }
  }
}

}  // namespace
}  // namespace veduveze::testing
