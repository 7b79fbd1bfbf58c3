/*
 * Tests the matmul, dot and outer calls through the script call layer. They check results, refusal
 * messages, how NaN and Inf spread, zero-sized shapes, results too large to allocate, and that
 * arguments stay unchanged. Bit-for-bit checks compare against plain loops at processor counts
 * from 1 to 48, and the single-column test also runs once per AtEachIsa parameter. Inputs are
 * built either from literal lists or by copying values into fresh uninitialized arrays.
 */
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "plugins/veduveze/kernel.h"
#include "tests/isa_util.h"
#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

// Prefix of every refusal text, so expected errors read as the prefix plus the message.
const std::string kE = "ERROR: veduveze: ";
const double kInf = INFINITY;
const double kNaN = NAN;

// The array starts uninitialized and only v.size() values are copied in, so v must hold rows *
// cols values or the tail stays undefined.
ObjectPtr Matrix(int64_t rows, int64_t cols, const std::vector<double>& v) {
  auto a = newArray(Shape(rows, cols), Init::kUninit);
  std::copy(v.begin(), v.end(), a.arr->ptr());
  return wrap(a.arr);
}

TEST(Matmul, DotOfVectors) {
  ExpectCalls({
      {"matmul", {Arr({1, 2, 3}), Arr({4, 5, 6})}, "32"},
      {"dot", {Arr({1, 2, 3}), Arr({4, 5, 6})}, "32"},
      {"matmul", {Arr({0.5}), Arr({0.5})}, "0.25"},
      {"matmul", {Arr({}), Arr({})}, "0"},
      {"matmul", {Arr({1, kNaN}), Arr({1, 2})}, "NaN"},
      {"matmul", {Arr({0, 1}), Arr({kInf, 1})}, "NaN"},
      {"matmul", {Arr({2, 1}), Arr({kInf, 1})}, "+Inf"},
  });
  // Integral sums come back as Integers, the rest as Floats.
  EXPECT_NE(dynamic_cast<const object::Integer*>(Call("dot", {Arr({1, 2, 3}), Arr({4, 5, 6})}).get()), nullptr);
  // 0.5 * 0.5 = 0.25 is not integral, so the same call returns a Float.
  EXPECT_NE(dynamic_cast<const object::Float*>(Call("dot", {Arr({0.5}), Arr({0.5})}).get()), nullptr);
}

TEST(Matmul, DotSumsInOrderWithoutFusedMultiplyAdd) {
  // 1e16 + 1 rounds back to 1e16 at each step of a left-to-right sum.
  std::vector<double> a = {1e16, 1, 1, 1, 1, -1e16};
  std::vector<double> ones(a.size(), 1);
  // Traced: 1e16 + 1 rounds to 1e16 four times, then adding -1e16 gives 0, where an exact sum
  // would give 4.
  EXPECT_EQ(Text(Call("dot", {Arr(a), Arr(ones)})), "0");
  // -y + x*x with x*x rounded to y first is 0; a fused multiply-add would
  // keep the product's low bits and give 2^-60.
  double x = 1 + std::ldexp(1, -30);
  // x * x is exactly 1 + 2^-29 + 2^-60; rounding drops the 2^-60 term, leaving y = 1 + 2^-29.
  double y = x * x;
  EXPECT_EQ(Text(Call("dot", {Arr({-1, x}), Arr({y, x})})), "0");
}

TEST(Matmul, Refusals) {
  ExpectCalls({
      {"matmul", {Arr({1})}, kE + "matmul expects 2 arguments"},
      {"dot", {Arr({1})}, kE + "matmul expects 2 arguments"},
      {"matmul", {}, kE + "matmul expects 2 arguments"},
      {"matmul", {Arr({1}), Arr({1}), Arr({1})}, kE + "matmul expects 2 arguments"},
      {"matmul", {I(2), Arr({1})}, kE + "matmul: both arguments must be ndarrays"},
      {"matmul", {Arr({1}), F(2)}, kE + "matmul: both arguments must be ndarrays"},
      {"dot", {Arr({1}), L({I(1)})}, kE + "matmul: both arguments must be ndarrays"},
      {"matmul", {Arr({1, 2, 3}), Arr({1, 2, 3, 4})}, kE + "matmul: vector length mismatch 3 vs 4"},
      {"matmul", {Filled(Shape(2, 3), 1), Arr({1, 2, 3})}, kE + "matmul: expected two matrices or two vectors"},
      {"dot", {Arr({1, 2}), Filled(Shape(2, 3), 1)}, kE + "matmul: expected two matrices or two vectors"},
      {"matmul", {Filled(Shape(2, 3), 1), Filled(Shape(2, 3), 1)},
       kE + "matmul: inner dimensions disagree (3 vs 2)"},
      // The shape test comes before the size test.
      {"matmul", {Filled(Shape(2, 3), 1), Arr({1, 2})}, kE + "matmul: expected two matrices or two vectors"},
  });
}

TEST(Matmul, Matrices) {
  ExpectCalls({
      {"matmul", {Arr2({{1, 2}, {3, 4}}), Arr2({{5}, {6}})}, "ndarray(shape=[2, 1], data=[[17], [39]])"},
      {"matmul", {Arr2({{1, 2, 3}}), Arr2({{1}, {1}, {1}})}, "ndarray(shape=[1, 1], data=[[6]])"},
      {"matmul", {Arr2({{1, 2}, {3, 4}}), Arr2({{5, 6}, {7, 8}})}, "ndarray(shape=[2, 2], data=[[19, 22], [43, 50]])"},
      {"dot", {Arr2({{1, 2}, {3, 4}}), Arr2({{5, 6}, {7, 8}})}, "ndarray(shape=[2, 2], data=[[19, 22], [43, 50]])"},
      {"matmul", {Arr2({{1, 2, 3}}), Arr2({{1, 0}, {0, 1}, {1, 1}})}, "ndarray(shape=[1, 2], data=[[4, 5]])"},
      {"matmul", {Arr2({{2}}), Arr2({{3, 4, 5}})}, "ndarray(shape=[1, 3], data=[[6, 8, 10]])"},
  });
}

TEST(Matmul, NonFiniteValuesPropagate) {
  ExpectCalls({
      // Single column: 0 * +Inf is NaN.
      {"matmul", {Arr2({{0, 1}}), Arr2({{kInf}, {1}})}, "ndarray(shape=[1, 1], data=[[NaN]])"},
      {"matmul", {Arr2({{1, 1}, {2, 0}}), Arr2({{kInf}, {kNaN}})}, "ndarray(shape=[2, 1], data=[[NaN], [NaN]])"},
      {"matmul", {Arr2({{1, 1}, {2, 1}}), Arr2({{kInf}, {1}})}, "ndarray(shape=[2, 1], data=[[+Inf], [+Inf]])"},
      // General case, through the library.
      {"matmul", {Arr2({{0, 1}}), Arr2({{kInf, 1}, {1, 1}})}, "ndarray(shape=[1, 2], data=[[NaN, 1]])"},
      {"matmul", {Arr2({{kNaN, 0}, {0, 1}}), Arr2({{1, 2}, {3, 4}})},
       "ndarray(shape=[2, 2], data=[[NaN, NaN], [3, 4]])"},
      {"matmul", {Arr2({{1, 0}, {0, 1}}), Arr2({{-kInf, 2}, {3, 4}})},
       "ndarray(shape=[2, 2], data=[[-Inf, 2], [NaN, 4]])"},
  });
}

TEST(Matmul, ZeroSizes) {
  ExpectCalls({
      {"matmul", {Filled(Shape(2, 0), 1), Filled(Shape(0, 3), 1)},
       "ndarray(shape=[2, 3], data=[[0, 0, 0], [0, 0, 0]])"},
      {"matmul", {Filled(Shape(0, 2), 1), Filled(Shape(2, 3), 1)}, "ndarray(shape=[0, 3], data=[])"},
      {"matmul", {Filled(Shape(2, 3), 1), Filled(Shape(3, 0), 1)}, "ndarray(shape=[2, 0], data=[[], []])"},
      {"matmul", {Filled(Shape(0, 2), 1), Filled(Shape(2, 1), 1)}, "ndarray(shape=[0, 1], data=[])"},
      {"matmul", {Filled(Shape(3, 0), 1), Filled(Shape(0, 1), 1)}, "ndarray(shape=[3, 1], data=[[0], [0], [0]])"},
      {"matmul", {Filled(Shape(0, 0), 1), Filled(Shape(0, 0), 1)}, "ndarray(shape=[0, 0], data=[])"},
  });
}

TEST(Matmul, ResultTooLargeIsAnErrorValue) {
  // Zero columns or rows keep the inputs empty, so only the result's element count is large.
  ObjectPtr tall = Call("zeros", {L({I(3000000000), I(0)})});
  ObjectPtr wide = Call("zeros", {L({I(0), I(3000000000)})});
  // 3e9 * 3e9 = 9e18 still fits in a signed 64-bit count, so the failure is the allocation itself.
  EXPECT_EQ(Text(Call("matmul", {tall, wide})), kE + "cannot allocate an array of 9000000000000000000 elements");
  ObjectPtr taller = Call("zeros", {L({I(4000000000), I(0)})});
  ObjectPtr wider = Call("zeros", {L({I(0), I(4000000000)})});
  // 4e9 * 4e9 = 1.6e19 exceeds the signed 64-bit range, so the shape is refused before any
  // allocation is tried.
  EXPECT_EQ(Text(Call("matmul", {taller, wider})), kE + "array of shape [4000000000 4000000000] is too large");
}

// TEST_P cases on this fixture run once for each parameter the macro below instantiates.
class MatmulAtEachIsa : public AtEachIsa {};
VEDUVEZE_AT_EACH_ISA(MatmulAtEachIsa);

TEST_P(MatmulAtEachIsa, SingleColumnSumsEachRowInOrder) {
  const int64_t rows = 300, k = 37;
  ObjectPtr a = Matrix(rows, k, Scattered(rows * k, 1));
  ObjectPtr b = Matrix(k, 1, Scattered(k, 2));
  std::vector<double> want(rows);
  const double* ad = asArray(a)->ptr();
  const double* bd = asArray(b)->ptr();
  for (int64_t i = 0; i < rows; i++) {
    double s = 0;
    // Accumulates strictly left to right per row, the order the kernel is expected to follow
    // exactly.
    for (int64_t kk = 0; kk < k; kk++) s = s + ad[i * k + kk] * bd[kk];
    want[i] = s;
  }
  // Every processor count, at this level's loop.
  for (int64_t procs : {1, 2, 8, 48}) {
    ScopedMaxProcs scoped(procs);
    std::vector<double> got = DataOf(Call("matmul", {a, b}));
    ASSERT_EQ(got.size(), want.size());
    // memcmp compares raw bits, so a different summation order or a NaN payload would fail even
    // where == would pass.
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0) << procs << " processors";
  }
  ScopedMaxProcs scoped(8);
  // Each row is 1.5 * 2 + 1.5 * -1 = 1.5, so the 300 x 1 result equals a matrix filled with 1.5.
  EXPECT_EQ(Show(Call("matmul", {Filled(Shape(300, 2), 1.5), Arr2({{2}, {-1}})})),
            Show(Filled(Shape(300, 1), 1.5)));
}

TEST(Matmul, GeneralProductMatchesLoopOnIntegers) {
  // Small integers sum exactly in any order, so the library's values are
  // known exactly.
  const int64_t m = 70, k = 45, n = 33;
  std::vector<double> a(m * k), b(k * n);
  // Entries run from -6 to 6 here and from -5 to 5 for b, so each product is at most 30 in size
  // and a 45-term sum at most 1350, all exact in double.
  for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<double>(static_cast<int64_t>(i * 7 % 13) - 6);
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<double>(static_cast<int64_t>(i * 5 % 11) - 5);
  std::vector<double> got = DataOf(Call("matmul", {Matrix(m, k, a), Matrix(k, n, b)}));
  ASSERT_EQ(got.size(), static_cast<size_t>(m * n));
  for (int64_t i = 0; i < m; i++) {
    for (int64_t j = 0; j < n; j++) {
      double s = 0;
      // Because every partial sum is exact, this loop's order need not match the library's.
      for (int64_t kk = 0; kk < k; kk++) s += a[i * k + kk] * b[kk * n + j];
      ASSERT_EQ(got[i * n + j], s) << i << "," << j;
    }
  }
}

TEST(Matmul, ArgumentsUnchangedAndResultFresh) {
  struct Case {
    ObjectPtr a;
    ObjectPtr b;
  };
  ObjectPtr square = Arr2({{1, 2}, {3, 4}});
  ObjectPtr col = Arr2({{1}, {2}});
  ObjectPtr vec = Arr({1, 2});
  // Covers a square result, a column result and the vector case.
  for (const Case& c : {Case{square, square}, Case{square, col}, Case{vec, vec}}) {
    std::string before = Show(c.a) + Show(c.b);
    ObjectPtr r = Call("matmul", {c.a, c.b});
    EXPECT_EQ(Show(c.a) + Show(c.b), before);
    // The vector case returns a scalar, not an ndarray, so only the mutation checks below are
    // skipped for it.
    if (ndarray* ra = asArray(r)) {
      EXPECT_NE(ra, asArray(c.a));
      // Overwriting the result must leave the arguments' text unchanged, which shows the result
      // shares no storage with them.
      for (int64_t i = 0; i < ra->size(); i++) ra->ptr()[i] = -99;
      EXPECT_EQ(Show(c.a) + Show(c.b), before);
    }
  }
}

TEST(Outer, Products) {
  ExpectCalls({
      {"outer", {Arr({1, 2}), Arr({3, 4, 5})}, "ndarray(shape=[2, 3], data=[[3, 4, 5], [6, 8, 10]])"},
      {"outer", {Arr({}), Arr({1, 2})}, "ndarray(shape=[0, 2], data=[])"},
      {"outer", {Arr({1, 2}), Arr({})}, "ndarray(shape=[2, 0], data=[[], []])"},
      {"outer", {Arr({kInf, 0}), Arr({0, 2, kNaN})}, "ndarray(shape=[2, 3], data=[[NaN, +Inf, NaN], [0, 0, NaN]])"},
      {"outer", {Arr({1}), Arr({1}), Arr({1})}, kE + "outer expects (a, b)"},
      {"outer", {Arr({1})}, kE + "outer expects (a, b)"},
      {"outer", {Arr2({{1}}), Arr({1})}, kE + "outer: both arguments must be 1-D arrays"},
      {"outer", {Arr({1}), I(2)}, kE + "outer: both arguments must be 1-D arrays"},
  });
}

TEST(Outer, SameAtEveryProcessorCount) {
  // Lengths 130 and 17 give a 130 x 17 result, large enough to split across processors.
  std::vector<double> x = Scattered(130, 3), y = Scattered(17, 4);
  ObjectPtr a1 = Arr(x), b1 = Arr(y);
  std::string want;
  {
    ScopedMaxProcs scoped(1);
    // The one-processor result serves as the reference text for the larger counts.
    want = Show(Call("outer", {a1, b1}));
  }
  for (int64_t procs : {2, 8, 48}) {
    ScopedMaxProcs scoped(procs);
    EXPECT_EQ(Show(Call("outer", {a1, b1})), want) << procs << " processors";
  }
  std::vector<double> got = DataOf(Call("outer", {a1, b1}));
  // Row-major indexing: row 5, column 3 of a 17-column result is element 5 * 17 + 3.
  EXPECT_EQ(got[5 * 17 + 3], x[5] * y[3]);
}

}  // namespace
}  // namespace veduveze::testing
