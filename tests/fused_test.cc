/*
 * Tests of the fused entries "fma" and "axpy", whose three operands may each be an ndarray or a
 * number as long as the arrays share one shape and at least one operand is an array. Results are
 * compared as raw bit patterns, so a NaN, a signed zero or a last-bit difference is seen exactly.
 * The checks cover the two roundings of the product and the sum, mixed operand kinds and empty
 * shapes, a fresh result buffer, the refusal texts, and identical bits at one and at several
 * processor counts.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

const std::string e = "ERROR: veduveze: ";

// Copies the doubles' bytes into integers, so comparing two vectors compares bit patterns: equal
// NaNs match, and -0 differs from +0, unlike == on doubles.
std::vector<uint64_t> Bits(const std::vector<double>& v) {
  std::vector<uint64_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
  return b;
}

TEST(Fused, TwoRoundings) {
  // 0.1 * 10 rounds to 1 before -1 is added; one rounding would leave
  // 5.551115123125783e-17.
  ObjectPtr r = Call("fma", {Arr({0.1}), I(10), I(-1)});
  ASSERT_EQ(DataOf(r).size(), 1u);
  // Compared as bits against 0, so both a -0 and a tiny leftover such as one rounding would give
  // fail here.
  EXPECT_EQ(std::bit_cast<uint64_t>(DataOf(r)[0]), 0u);
  // Also when all three are arrays, in a loop long enough for vector blocks.
  std::vector<double> x(40, 0.1), y(40, 10), z(40, -1);
  // Each element is 0.1 * 10 + -1, which must be +0 bit for bit, as in the scalar case above.
  EXPECT_EQ(Bits(DataOf(Call("axpy", {Arr(x), Arr(y), Arr(z)}))), Bits(std::vector<double>(40, 0.0)));
}

TEST(Fused, ArraysAndNumbersInAnyPlace) {
  ObjectPtr a = Arr2({{1, 2, 3}, {4, 5, 6}});
  ObjectPtr x = Arr({1, 2, 3}), y = Arr({10, 20, 30});
  // Worked cases: fma(a, 2, 1) gives 1*2+1 = 3; axpy(2, x, y) gives 2*1+10 = 12; axpy(x, 3, 4)
  // gives 1*3+4 = 7, so alpha may itself be an array; Inf*0 is NaN before +1; 2^53+1 rounds to
  // 2^53 once it becomes a double.
  ExpectCalls({
      {"fma", {a, I(2), I(1)}, "ndarray(shape=[2, 3], data=[[3, 5, 7], [9, 11, 13]])"},
      {"axpy", {I(2), x, y}, "ndarray(shape=[3], data=[12, 24, 36])"},
      {"axpy", {x, I(3), I(4)}, "ndarray(shape=[3], data=[7, 10, 13])"},
      {"fma", {F(0.5), D("4", 0), x}, "ndarray(shape=[3], data=[3, 4, 5])"},
      {"fma", {x, x, x}, "ndarray(shape=[3], data=[2, 6, 12])"},
      {"fma", {I(2), I(3), y}, "ndarray(shape=[3], data=[16, 26, 36])"},
      {"fma", {Arr({INFINITY, 2}), I(0), I(1)}, "ndarray(shape=[2], data=[NaN, 1])"},
      {"fma", {Arr({}), I(1), I(2)}, "ndarray(shape=[0], data=[])"},
      {"fma", {Filled(Shape(2, 0), 0), I(1), Filled(Shape(2, 0), 0)}, "ndarray(shape=[2, 0], data=[[], []])"},
      {"fma", {I((int64_t{1} << 53) + 1), I(1), Arr({0})}, "ndarray(shape=[1], data=[9007199254740992])"},
  });
  // An array used as an operand is left unchanged.
  EXPECT_EQ(Show(a), "ndarray(shape=[2, 3], data=[[1, 2, 3], [4, 5, 6]])");
}

TEST(Fused, ResultIsAFreshArray) {
  ObjectPtr a = Arr({1, 2});
  ObjectPtr r = Call("fma", {a, I(1), I(0)});
  // Even the identity fma(a, 1, 0) must allocate a new buffer rather than hand back a's.
  ASSERT_NE(ArrayOf(r).ptr(), ArrayOf(a).ptr());
  ArrayOf(r).ptr()[0] = 9;
  EXPECT_EQ(DataOf(a), (std::vector<double>{1, 2}));
}

TEST(Fused, Refusals) {
  ObjectPtr a = Arr2({{1, 2, 3}, {4, 5, 6}});
  ObjectPtr t = Arr2({{1, 2}, {3, 4}, {5, 6}});
  ObjectPtr flat = Arr({1, 2, 3, 4, 5, 6});
  for (const char* name : {"fma", "axpy"}) {
    std::string n = name;
    std::string count = n == "fma" ? "fma expects (a, b, c)" : "axpy expects (alpha, x, y)";
    // Any operand that is neither a number nor an ndarray, or any shape mismatch among the arrays,
    // gets this one text.
    std::string operands = e + n + ": operands must be same-shaped ndarrays or numbers";
    ExpectCalls({
        {n, {}, e + count},
        {n, {a, a}, e + count},
        {n, {a, a, a, a}, e + count},
        {n, {S("t"), Null(), L({})}, operands},  // kinds before "no array"
        {n, {I(1), F(2), D("3", 0)}, e + n + ": at least one operand must be an ndarray"},
        {n, {I(1), S("t"), I(2)}, operands},
        {n, {a, I(1), Null()}, operands},
        {n, {a, t, I(1)}, operands},
        {n, {flat, I(1), a}, operands},
        {n, {I(1), a, L({I(1)})}, operands},
    });
  }
}

// Lengths just below, at and just above 16384, with NaNs in y every 97th element and -Inf in z
// every 89th, so any change in how the work is split would show in the bits.
TEST(Fused, BitIdenticalAtEveryProcessorCount) {
  auto run = [] {
    std::vector<std::vector<uint64_t>> out;
    for (int64_t n : {16383, 16384, 16401}) {
      std::vector<double> x(static_cast<size_t>(n)), y(x.size()), z(x.size());
      for (size_t i = 0; i < x.size(); i++) {
        x[i] = 0.1 * static_cast<double>(i % 1000) - 3;
        y[i] = i % 97 == 0 ? NAN : 1.0 / static_cast<double>(i + 1);
        z[i] = i % 89 == 0 ? -INFINITY : static_cast<double>(i) * 1e-3;
      }
      ObjectPtr ax = Arr(x), ay = Arr(y), az = Arr(z);
      out.push_back(Bits(DataOf(Call("fma", {ax, ay, az}))));
      out.push_back(Bits(DataOf(Call("axpy", {F(0.3), ax, az}))));
      out.push_back(Bits(DataOf(Call("fma", {ax, I(7), F(0.1)}))));
    }
    return out;
  };
  // The one-processor run is the reference that each larger count must match exactly.
  std::vector<std::vector<uint64_t>> serial;
  {
    ScopedMaxProcs procs(1);
    serial = run();
  }
  for (int64_t p : {2, 8, 48}) {
    ScopedMaxProcs procs(p);
    EXPECT_TRUE(run() == serial) << p;
  }
}

}  // namespace
}  // namespace veduveze::testing
