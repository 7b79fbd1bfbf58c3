/*
 * Tests the folds sum, prod, mean, min and max. It covers the scalar MinOp and MaxOp rules for
 * infinities, NaN and signed zero, whole-array folds that return host numbers, and axis folds on
 * 2-D arrays that return arrays. It also checks the order in which argument faults are reported,
 * and agreement with a plain serial left fold on both sides of parThreshold under several
 * ScopedMaxProcs processor counts. Results are mostly compared through bitsOf, so NaN payloads and
 * the sign of zero count.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "plugins/veduveze/kernel.h"
#include "plugins/veduveze/minmax.h"
#include "tests/isa_util.h"
#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Every error value's text starts with this prefix.
const std::string e = "ERROR: veduveze: ";

// Copying the bytes into an integer makes equality tell -0.0 from 0.0 and makes a NaN equal to
// itself, neither of which double == does.
uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

TEST(MinMaxOp, InfinityThenNaNThenSignedZero) {
  struct Case {
    double a, b, min, max;
  };
  // Expected rules: -Inf beats NaN for min and +Inf beats NaN for max, while NaN beats every
  // finite number; of the two zeros, -0.0 is the min and +0.0 the max.
  const Case cases[] = {
      {1, 2, 1, 2},
      {-kInf, kNaN, -kInf, kNaN},
      {kInf, kNaN, kNaN, kInf},
      {-kInf, kInf, -kInf, kInf},
      {kNaN, 3, kNaN, kNaN},
      {0.0, -0.0, -0.0, 0.0},
      {-0.0, -0.0, -0.0, -0.0},
      {kInf, kInf, kInf, kInf},
  };
  for (const Case& c : cases) {
    // Each pair is also tried swapped, so the ops must not depend on operand order, even for two
    // zeros or a NaN.
    for (int swap = 0; swap < 2; swap++) {
      double a = swap ? c.b : c.a, b = swap ? c.a : c.b;
      double mn = MinOp{}(a, b), mx = MaxOp{}(a, b);
      // Compare bits, so NaN and the sign of zero count.
      EXPECT_EQ(bitsOf(mn), bitsOf(c.min)) << a << " min " << b;
      EXPECT_EQ(bitsOf(mx), bitsOf(c.max)) << a << " max " << b;
    }
  }
  // Whatever NaN goes in, the one quiet NaN comes out, so folds are
  // order-independent bit for bit.
  double negNaN = -kNaN;
  // -kNaN has its sign bit set, yet both results carry the bits of the positive quiet NaN.
  EXPECT_EQ(bitsOf(MinOp{}(negNaN, 1)), bitsOf(kNaN));
  EXPECT_EQ(bitsOf(MaxOp{}(1, negNaN)), bitsOf(kNaN));
}

TEST(Reduce, WholeArrayHostNumbers) {
  // Empty input yields each fold's start value: 0 for sum, 1 for prod, +Inf for min and -Inf for
  // max; mean of an empty array is 0, not NaN. Integral results print as integers, so the sum of 1
  // and 2 prints as 3.
  ExpectCalls({
      {"sum", {Arr({})}, "0"},
      {"prod", {Arr({})}, "1"},
      {"mean", {Arr({})}, "0"},
      {"min", {Arr({})}, "+Inf"},
      {"max", {Arr({})}, "-Inf"},
      {"sum", {Filled(Shape(0, 3), 1)}, "0"},
      {"sum", {Arr({1, 2})}, "3"},
      {"sum", {Arr({1, 2.5})}, "3.5"},
      {"mean", {Arr({1, 2})}, "1.5"},
      {"mean", {Arr({1, 3})}, "2"},
      {"sum", {Arr({1e19})}, "1e+19"},
      {"max", {Arr({-0.0})}, "0"},
      {"prod", {Arr({2, 3, 4})}, "24"},
      {"min", {Arr({3, -1, 2})}, "-1"},
      {"max", {Arr({3, -1, 2})}, "3"},
      {"sum", {Arr2({{1, 2}, {3, 4}})}, "10"},
      {"mean", {Arr2({{1, 2}, {3, 4}})}, "2.5"},
      {"sum", {Arr({kInf, -kInf})}, "NaN"},
      {"prod", {Arr({0, kInf})}, "NaN"},
      {"sum", {Arr({1e308, 1e308})}, "+Inf"},
      {"min", {Arr({1, kNaN, 2})}, "NaN"},
      {"min", {Arr({kNaN, -kInf})}, "-Inf"},
      {"min", {Arr({-kInf, kNaN})}, "-Inf"},
      {"max", {Arr({kNaN, 3})}, "NaN"},
      {"max", {Arr({kNaN, kInf})}, "+Inf"},
      {"max", {Arr({kInf, kNaN})}, "+Inf"},
  });
  // The host number for 1e19 really is a Float, not a printed Integer.
  EXPECT_EQ(Call("sum", {Arr({1e19})})->Type(), "FLOAT");
  // An integral sum comes back as the cached Integer, the same pointer that NewInt(3) returns.
  EXPECT_EQ(Call("sum", {Arr({1, 2})}), object::NewInt(3));
}

TEST(Reduce, AxisForms) {
  ObjectPtr m = Arr2({{1, 2, 3}, {4, 5, 6}});
  // Axis 0 folds down each column and axis 1 along each row; for example, sum over axis 0 is 1+4,
  // 2+5, 3+6 = [5, 7, 9]. A (0, 3) array folded over axis 0 gives three start values, while over
  // axis 1 it gives an empty result.
  ExpectCalls({
      {"sum", {m, I(0)}, "ndarray(shape=[3], data=[5, 7, 9])"},
      {"sum", {m, I(1)}, "ndarray(shape=[2], data=[6, 15])"},
      {"mean", {m, I(1)}, "ndarray(shape=[2], data=[2, 5])"},
      {"mean", {m, I(0)}, "ndarray(shape=[3], data=[2.5, 3.5, 4.5])"},
      {"prod", {m, I(0)}, "ndarray(shape=[3], data=[4, 10, 18])"},
      {"min", {m, I(0)}, "ndarray(shape=[3], data=[1, 2, 3])"},
      {"max", {m, I(1)}, "ndarray(shape=[2], data=[3, 6])"},
      {"sum", {Arr2({{1}, {2}}), I(0)}, "ndarray(shape=[1], data=[3])"},
      {"min", {Arr2({{1, kNaN}, {-kInf, 2}}), I(0)}, "ndarray(shape=[2], data=[-Inf, NaN])"},
      {"max", {Arr2({{kNaN, kInf}, {1, 2}}), I(1)}, "ndarray(shape=[2], data=[+Inf, 2])"},
      // Zero dimensions: every fold of an empty sequence gives init (and
      // "mean" its 0).
      {"sum", {Filled(Shape(0, 3), 0), I(0)}, "ndarray(shape=[3], data=[0, 0, 0])"},
      {"mean", {Filled(Shape(0, 3), 0), I(0)}, "ndarray(shape=[3], data=[0, 0, 0])"},
      {"min", {Filled(Shape(0, 3), 0), I(0)}, "ndarray(shape=[3], data=[+Inf, +Inf, +Inf])"},
      {"sum", {Filled(Shape(0, 3), 0), I(1)}, "ndarray(shape=[0], data=[])"},
      {"max", {Filled(Shape(0, 3), 0), I(1)}, "ndarray(shape=[0], data=[])"},
      {"prod", {Filled(Shape(2, 0), 0), I(1)}, "ndarray(shape=[2], data=[1, 1])"},
      {"max", {Filled(Shape(2, 0), 0), I(1)}, "ndarray(shape=[2], data=[-Inf, -Inf])"},
      {"mean", {Filled(Shape(2, 0), 0), I(1)}, "ndarray(shape=[2], data=[0, 0])"},
      {"sum", {Filled(Shape(2, 0), 0), I(0)}, "ndarray(shape=[0], data=[])"},
  });
  // The mean of an empty sequence is +0, not -0 or NaN.
  EXPECT_FALSE(std::signbit(DataOf(Call("mean", {Filled(Shape(2, 0), 0), I(1)}))[0]));
}

TEST(Reduce, AxisFormsKeepTheSignOfZero) {
  ObjectPtr m = Arr2({{0.0, -0.0}, {-0.0, 0.0}});
  // Each row and each column holds one +0.0 and one -0.0 in opposite orders, so min must give -0.0
  // and max +0.0 whichever comes first.
  for (int64_t axis : {0, 1}) {
    std::vector<double> mn = DataOf(Call("min", {m, I(axis)}));
    std::vector<double> mx = DataOf(Call("max", {m, I(axis)}));
    for (size_t i = 0; i < 2; i++) {
      EXPECT_TRUE(std::signbit(mn[i])) << axis;
      EXPECT_FALSE(std::signbit(mx[i])) << axis;
    }
  }
}

// Enough rows and columns for the blocked row fold and the vectorised column
// sweep, each with a ragged tail, and special values among them: every
// result must have the bits of the plain left fold of its row or column, in
// every instruction set the kernels are built for.
class ReduceAtEachIsa : public AtEachIsa {};
VEDUVEZE_AT_EACH_ISA(ReduceAtEachIsa);

TEST_P(ReduceAtEachIsa, AxisFormsAreTheLeftFoldOfEachLine) {
  const int64_t rows = 21, cols = 37;
  ObjectPtr m = Filled(Shape(rows, cols), 0);
  double* d = ArrayOf(m).ptr();
  // Element i is 1/(i%17+1), times 1e10 unless i%3 == 0, so neighbours differ in magnitude and
  // sums round. For example, i=0 gives 1 and i=1 gives 5e9.
  for (int64_t i = 0; i < rows * cols; i++) d[i] = 1.0 / static_cast<double>(i % 17 + 1) * (i % 3 ? 1e10 : 1);
  const double specials[] = {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0};
  // Every 29th element from index 5 takes the next special in turn: i=5 gives (5/29)%6 = 0, a NaN;
  // i=34 gives 1, a -NaN; i=63 gives 2, a +Inf.
  for (int64_t i = 5; i < rows * cols; i += 29) d[i] = specials[(i / 29) % 6];
  // Column 1 holds only zeros of both signs.
  for (int64_t r = 0; r < rows; r++) d[r * cols + 1] = r == 3 ? -0.0 : 0.0;
  // This snapshot lets the last check prove the fold left its argument unwritten.
  const std::vector<double> before(d, d + rows * cols);

  struct Want {
    std::vector<double> sum, prod, min, max;
  };
  // Builds the reference for each line with a plain left fold from the start values 0, 1, +Inf and
  // -Inf. `at(line, k)` chooses the walk: byCol treats each column as a line of length rows, and
  // byRow treats each row as a line of length cols.
  auto lineFolds = [&](int64_t lines, int64_t len, auto at) {
    Want w;
    for (int64_t l = 0; l < lines; l++) {
      double s = 0, p = 1, mn = kInf, mx = -kInf;
      for (int64_t k = 0; k < len; k++) {
        double v = at(l, k);
        s += v;
        p *= v;
        mn = MinOp{}(mn, v);
        mx = MaxOp{}(mx, v);
      }
      w.sum.push_back(s), w.prod.push_back(p), w.min.push_back(mn), w.max.push_back(mx);
    }
    return w;
  };
  Want byCol = lineFolds(cols, rows, [&](int64_t c, int64_t r) { return d[r * cols + c]; });
  Want byRow = lineFolds(rows, cols, [&](int64_t r, int64_t c) { return d[r * cols + c]; });
  auto bits = [](const std::vector<double>& v) {
    std::vector<uint64_t> b;
    for (double x : v) b.push_back(bitsOf(x));
    return b;
  };
  auto got = [&](const char* f, int64_t axis) { return bits(DataOf(Call(f, {m, I(axis)}))); };

  // Axis 0 gives one value per column, so it is compared with byCol; axis 1 is compared with
  // byRow.
  for (auto [axis, want] : {std::pair{0, &byCol}, std::pair{1, &byRow}}) {
    // NaN payloads of sums and products are not pinned; compare those as
    // "is NaN" and everything else bit for bit.
    auto sameUpToNaN = [](std::vector<double> a, std::vector<double> b) {
      // The copies have every NaN rewritten to kNaN before the bits are compared, so signed zeros
      // and infinities still have to match exactly.
      for (auto* v : {&a, &b})
        for (double& x : *v)
          if (std::isnan(x)) x = kNaN;
      std::vector<uint64_t> ab, bb;
      for (double x : a) ab.push_back(bitsOf(x));
      for (double x : b) bb.push_back(bitsOf(x));
      return ab == bb;
    };
    EXPECT_TRUE(sameUpToNaN(DataOf(Call("sum", {m, I(axis)})), want->sum)) << axis;
    EXPECT_TRUE(sameUpToNaN(DataOf(Call("prod", {m, I(axis)})), want->prod)) << axis;
    EXPECT_EQ(got("min", axis), bits(want->min)) << axis;
    EXPECT_EQ(got("max", axis), bits(want->max)) << axis;
  }
  // The expected mean is each row's reference sum divided by cols once after the fold; it is
  // checked only for axis 1.
  std::vector<double> rowMean = byRow.sum;
  for (double& v : rowMean) v /= cols;
  std::vector<double> mean = DataOf(Call("mean", {m, I(1)}));
  for (size_t i = 0; i < mean.size(); i++) {
    EXPECT_TRUE(bitsOf(mean[i]) == bitsOf(rowMean[i]) || (std::isnan(mean[i]) && std::isnan(rowMean[i]))) << i;
  }
  // Column 1 holds zeros only, with a -0.0 in row 3, so its min must be negative and its max
  // positive.
  EXPECT_TRUE(std::signbit(DataOf(Call("min", {m, I(0)}))[1]));
  EXPECT_FALSE(std::signbit(DataOf(Call("max", {m, I(0)}))[1]));
  // The argument is left alone.
  EXPECT_EQ(bits(std::vector<double>(d, d + rows * cols)), bits(before));
}

TEST(Reduce, ArgumentFaultsInOrder) {
  // The faults are checked in this order: arity, then the first argument's type, then the axis
  // type, then an axis on a 1-D array, then the axis range. That is why {1, 2, 3} reports arity
  // and why axis 7 on a 1-D array reports dimensionality.
  ExpectCalls({
      {"sum", {}, e + "sum expects (ndarray) or (ndarray, axis)"},
      {"sum", {Arr({1}), I(0), I(0)}, e + "sum expects (ndarray) or (ndarray, axis)"},
      {"max", {I(1), I(2), I(3)}, e + "max expects (ndarray) or (ndarray, axis)"},
      {"sum", {I(5)}, e + "sum: first argument must be an ndarray"},
      {"mean", {I(5), I(0)}, e + "mean: first argument must be an ndarray"},
      {"prod", {Null(), S("x")}, e + "prod: first argument must be an ndarray"},
      {"sum", {Arr({1}), F(0.0)}, e + "sum: axis must be an int"},
      {"sum", {Arr2({{1}}), D("0", 0)}, e + "sum: axis must be an int"},
      {"min", {Arr2({{1}}), S("0")}, e + "min: axis must be an int"},
      {"sum", {Arr({1}), I(1)}, e + "sum: axis is only supported for 2-D arrays"},
      {"sum", {Arr({1}), I(7)}, e + "sum: axis is only supported for 2-D arrays"},
      {"sum", {Arr2({{1}}), I(-1)}, e + "sum: axis must be 0 or 1"},
      {"sum", {Arr2({{1}}), I(2)}, e + "sum: axis must be 0 or 1"},
      {"max", {Arr2({{1}}), I(2)}, e + "max: axis must be 0 or 1"},
  });
}

// Values whose sums and products round differently in every order.
std::vector<double> awkward(int64_t n) {
  std::vector<double> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) {
    // Element i is ±1/(i%1013+1) plus 1e-3·(i%5), negative when i%7 == 3; for example, i=3 gives
    // -1/4 + 0.003 = -0.247.
    v[static_cast<size_t>(i)] = (i % 7 == 3 ? -1.0 : 1.0) / static_cast<double>(i % 1013 + 1) + 1e-3 * (i % 5);
  }
  return v;
}

ObjectPtr arrOf(const std::vector<double>& v) { return Arr(v); }

double numberOf(const ObjectPtr& o) {
  double v = 0;
  // asNumber reads an Integer or a Float into v; any other value records a test failure and the
  // function returns 0.
  EXPECT_TRUE(asNumber(o, &v)) << Text(o);
  return v;
}

// The serial reference keeps all four left folds; prod folds 1 + x·1e-6 so the product stays near
// 1. This is why the tests pass prod the same transformed array pa.
struct Serial {
  double sum = 0, prod = 1, min = kInf, max = -kInf;
  explicit Serial(const std::vector<double>& v) {
    for (double x : v) {
      sum += x;
      prod *= 1 + x * 1e-6;
      min = MinOp{}(min, x);
      max = MaxOp{}(max, x);
    }
  }
};

TEST(Reduce, BelowTheGrainIsTheSerialLeftFoldBitForBit) {
  // parThreshold - 1 elements is below the grain, so every processor count must reproduce the
  // serial bits, and mean must equal the serial sum divided by n.
  std::vector<double> v = awkward(parThreshold - 1);
  std::vector<double> p(v.size());
  for (size_t i = 0; i < v.size(); i++) p[i] = 1 + v[i] * 1e-6;
  Serial s(v);
  ObjectPtr a = arrOf(v), pa = arrOf(p);
  for (int64_t procs : {1, 2, 8}) {
    ScopedMaxProcs scoped(procs);
    EXPECT_EQ(bitsOf(numberOf(Call("sum", {a}))), bitsOf(s.sum)) << procs;
    EXPECT_EQ(bitsOf(numberOf(Call("mean", {a}))), bitsOf(s.sum / static_cast<double>(v.size()))) << procs;
    EXPECT_EQ(bitsOf(numberOf(Call("prod", {pa}))), bitsOf(s.prod)) << procs;
    EXPECT_EQ(numberOf(Call("min", {a})), s.min) << procs;
    EXPECT_EQ(numberOf(Call("max", {a})), s.max) << procs;
  }
}

TEST(Reduce, FromTheGrainAgreesWithTheSerialFold) {
  for (int64_t n : {parThreshold, parThreshold + 1, int64_t{100003}}) {
    std::vector<double> v = awkward(n);
    std::vector<double> p(v.size());
    for (size_t i = 0; i < v.size(); i++) p[i] = 1 + v[i] * 1e-6;
    Serial s(v);
    double scale = 0;
    for (double x : v) scale += std::fabs(x);
    ObjectPtr a = arrOf(v), pa = arrOf(p);
    for (int64_t procs : {1, 2, 8}) {
      ScopedMaxProcs scoped(procs);
      double sum = numberOf(Call("sum", {a}));
      // At or above the grain, sums may combine chunk partials, so they are allowed an error of
      // 1e-14 times the sum of magnitudes. Products get a relative error of 1e-13. Min and max
      // must still be exact.
      EXPECT_NEAR(sum, s.sum, scale * 1e-14) << n << " " << procs;
      EXPECT_NEAR(numberOf(Call("mean", {a})), s.sum / static_cast<double>(n), scale / static_cast<double>(n) * 1e-14);
      EXPECT_NEAR(numberOf(Call("prod", {pa})), s.prod, std::fabs(s.prod) * 1e-13) << n << " " << procs;
      EXPECT_EQ(numberOf(Call("min", {a})), s.min) << n << " " << procs;
      EXPECT_EQ(numberOf(Call("max", {a})), s.max) << n << " " << procs;
      if (procs == 1) {
        // With one processor the sum must equal the serial fold bit for bit.
        EXPECT_EQ(bitsOf(sum), bitsOf(s.sum)) << n;
      }
    }
  }
}

// With two chunks the final fold 0 + P1 + P2 is the same in either finishing
// order, so the split result is known exactly: the chunk sums, each a left
// fold from 0, added.
TEST(Reduce, TwoChunksCombineWithTheStep) {
  std::vector<double> v = awkward(parThreshold);
  // p1 and q1 fold the first half [0, n/2) and p2 and q2 the second; the test expects two
  // processors to split the array exactly there.
  double p1 = 0, p2 = 0, q1 = 1, q2 = 1;
  for (size_t i = 0; i < v.size() / 2; i++) p1 += v[i], q1 *= 1 + v[i] * 1e-6;
  for (size_t i = v.size() / 2; i < v.size(); i++) p2 += v[i], q2 *= 1 + v[i] * 1e-6;
  std::vector<double> p(v.size());
  for (size_t i = 0; i < v.size(); i++) p[i] = 1 + v[i] * 1e-6;
  ScopedMaxProcs scoped(2);
  EXPECT_EQ(bitsOf(numberOf(Call("sum", {arrOf(v)}))), bitsOf(0 + p1 + p2));
  EXPECT_EQ(bitsOf(numberOf(Call("prod", {arrOf(p)}))), bitsOf(1 * q1 * q2));
}

// Extremes placed in different chunks decide the result at every processor
// count: -Inf beats NaN, NaN beats any number.
TEST(Reduce, LargeMinMaxAreExactAtEveryProcessorCount) {
  // At five times the grain, the NaN near the end, the -Inf at index 7 and the +Inf in the middle
  // land in different chunks at every processor count, up to 48.
  const int64_t n = 5 * parThreshold;
  std::vector<double> v = awkward(n);
  ObjectPtr plain = arrOf(v);
  v[static_cast<size_t>(n - 5)] = kNaN;
  ObjectPtr withNaN = arrOf(v);
  v[7] = -kInf;
  v[static_cast<size_t>(n / 2)] = kInf;
  ObjectPtr withBoth = arrOf(v);
  for (int64_t procs : {1, 2, 8, 48}) {
    ScopedMaxProcs scoped(procs);
    EXPECT_EQ(Show(Call("min", {withNaN})), "NaN") << procs;
    EXPECT_EQ(Show(Call("max", {withNaN})), "NaN") << procs;
    EXPECT_EQ(Show(Call("min", {withBoth})), "-Inf") << procs;
    EXPECT_EQ(Show(Call("max", {withBoth})), "+Inf") << procs;
    EXPECT_EQ(Show(Call("min", {plain})), "-1") << procs;
  }
}

}  // namespace
}  // namespace veduveze::testing
