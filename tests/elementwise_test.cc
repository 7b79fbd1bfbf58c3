/*
 * Tests the elementwise operations: broadcasting of 1-D and 2-D operands, arithmetic and its
 * refusals, signed zeros and NaN bits, and sameness of results across processor counts and
 * instruction-set levels. The Seq and Mixed helpers build the inputs. Bits turns results into
 * exact bit patterns, so signed zeros and NaN payloads count in every comparison. RunAll makes one
 * fixed sequence of calls, so two of its runs can be compared entry by entry.
 */
#include "plugins/veduveze/elementwise.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "plugins/veduveze/ops.h"
#include "tests/isa_util.h"
#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

// Prefix of the printed text of an error result, as ExpectCalls compares it with e + name +
// message.
const std::string e = "ERROR: veduveze: ";
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies the doubles' bytes so vector equality compares bit patterns: -0.0 differs from 0.0, and
// two NaNs are equal only with the same sign and payload.
std::vector<uint64_t> Bits(const std::vector<double>& v) {
  std::vector<uint64_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
  return b;
}
// The scalar form, used where one element is checked at a time.
uint64_t Bits(double v) { return std::bit_cast<uint64_t>(v); }

// An array of `shape` holding base, base + step, ... in row-major order.
ObjectPtr Seq(Shape shape, double base, double step) {
  // Filled one element at a time, so the uninitialised memory is never read.
  auto r = newArray(shape, Init::kUninit);
  for (int64_t i = 0; i < r.arr->size(); i++) r.arr->ptr()[i] = base + step * static_cast<double>(i);
  return wrap(r.arr);
}

// n values that reach every path of the operations: ordinary numbers of both
// signs, zeros of both signs, infinities, and NaNs of both signs with
// different payloads (so that NaN op NaN shows which operand it came from).
std::vector<double> Mixed(int64_t n, uint64_t seed) {
  // Walks a linear congruential sequence from the seed; the same seed always gives the same
  // values.
  std::vector<double> v(static_cast<size_t>(n));
  uint64_t s = seed;
  for (auto& x : v) {
    s = s * 6364136223846793005u + 1442695040888963407u;
    // Bits 33 and up pick one of 16 cases: 0 to 6 give the special values, and the other 9 give
    // ordinary numbers.
    switch ((s >> 33) % 16) {
      // Quiet NaNs whose payload is XORed with the seed, so arrays from different seeds carry
      // different NaNs.
      case 0: x = std::bit_cast<double>(uint64_t{0x7ff8000000000001} ^ (seed << 4)); break;
      case 1: x = -std::bit_cast<double>(uint64_t{0x7ff8000000000002} ^ (seed << 8)); break;
      case 2: x = INFINITY; break;
      case 3: x = -INFINITY; break;
      case 4: x = 0.0; break;
      case 5: x = -0.0; break;
      case 6: x = 1.0; break;
      // The top 53 bits of s, divided by 2^53, give a value in [0, 1), which is then moved to
      // [-20, 20).
      default: x = (static_cast<double>(s >> 11) / 9007199254740992.0 - 0.5) * 40; break;
    }
  }
  return v;
}

ObjectPtr MixedArray(Shape shape, uint64_t seed) {
  int64_t n;
  // n receives the element count of the shape.
  shape.checkedSize(&n);
  std::vector<double> v = Mixed(n, seed);
  auto r = newArray(shape, Init::kUninit);
  std::copy(v.begin(), v.end(), r.arr->ptr());
  return wrap(r.arr);
}

// The element that broadcasting reads for result element (i, j): the row
// index is dropped for a 1-D operand and pinned to 0 for a single row, and
// the column index is pinned to 0 for a single column.
double BroadcastAt(const ndarray& a, int64_t i, int64_t j) {
  // A 1-D operand lines up with the columns; with a single element, every column reads element 0.
  if (a.shape.ndim() == 1) return a.ptr()[a.shape[0] == 1 ? 0 : j];
  int64_t rows = a.shape[0], cols = a.shape[1];
  // For example, a [4 1] operand at (2, 1) reads element 2, and a [1 3] operand at (2, 1) reads
  // element 1.
  return a.ptr()[(rows == 1 ? 0 : i) * cols + (cols == 1 ? 0 : j)];
}

// Each case gives the result shape or a refusal. For example, [3] with [4 1] gives [4 3], since
// the 1-D operand acts as a row. [6] with [2 3] is refused because 6 is neither 3 nor 1.
TEST(ElementwiseBroadcast, WorkedShapes) {
  struct Case {
    Shape x, y;
    std::string shape;  // the result's shape text, or "" when refused
  };
  const Case cases[] = {
      {Shape(2, 3), Shape(3), "[2 3]"},    {Shape(2, 3), Shape(2, 1), "[2 3]"}, {Shape(2, 3), Shape(1, 1), "[2 3]"},
      {Shape(2, 1), Shape(1, 3), "[2 3]"}, {Shape(3), Shape(4, 1), "[4 3]"},    {Shape(3), Shape(1), "[3]"},
      {Shape(1), Shape(2, 3), "[2 3]"},    {Shape(3), Shape(1, 3), "[1 3]"},    {Shape(1, 3), Shape(3), "[1 3]"},
      {Shape(1), Shape(1, 1), "[1 1]"},    {Shape(4, 1), Shape(3), "[4 3]"},    {Shape(1, 1), Shape(2, 3), "[2 3]"},
      {Shape(2, 0), Shape(0), "[2 0]"},    {Shape(1, 0), Shape(3, 0), "[3 0]"}, {Shape(0, 3), Shape(0, 1), "[0 3]"},
      {Shape(3), Shape(4), ""},            {Shape(6), Shape(2, 3), ""},         {Shape(2, 3), Shape(3, 2), ""},
      {Shape(0, 3), Shape(3), ""},         {Shape(2, 3), Shape(4), ""},         {Shape(4), Shape(2, 3), ""},
  };
  for (const Case& c : cases) {
    // sub, so that swapped operands would show.
    ObjectPtr x = Seq(c.x, 1, 1), y = Seq(c.y, 100, 100);
    ObjectPtr got = Call("sub", {x, y});
    std::string label = Show(x) + " - " + Show(y);
    if (c.shape.empty()) {
      EXPECT_EQ(ErrorOf(got), "veduveze: sub: shapes " + FmtArg(c.x).text() + " and " + FmtArg(c.y).text() +
                                  " are not broadcastable")
          << label;
      continue;
    }
    ndarray& r = ArrayOf(got);
    ASSERT_EQ(FmtArg(r.shape).text(), c.shape) << label;
    // A 1-D result is checked as a single row of shape[0] columns.
    int64_t rows = r.shape.ndim() == 1 ? 1 : r.shape[0];
    int64_t cols = r.shape.ndim() == 1 ? r.shape[0] : r.shape[1];
    for (int64_t i = 0; i < rows; i++) {
      for (int64_t j = 0; j < cols; j++) {
        EXPECT_EQ(r.ptr()[i * cols + j], BroadcastAt(*asArray(x), i, j) - BroadcastAt(*asArray(y), i, j))
            << label << " at " << i << "," << j;
      }
    }
  }
}

TEST(ElementwiseBroadcast, PlanDistances) {
  // Only the shapes matter to planning, so the data is left empty.
  ndarray x{Shape(4, 1), {}}, y{Shape(3), {}};
  BroadcastPlan p;
  ASSERT_TRUE(planBroadcast(x, y, &p));
  EXPECT_EQ(p.rows, 4);
  EXPECT_EQ(p.cols, 3);
  // Each value is the step through that operand per result row or column. A step of 0 reads the
  // same element again, so x walks down its column while y repeats its one row.
  EXPECT_EQ(p.xRow, 1);  // one element per row of the column
  EXPECT_EQ(p.yRow, 0);  // the one row, repeated
  EXPECT_EQ(p.xCol, 0);
  EXPECT_EQ(p.yCol, 1);
}

TEST(ElementwiseBroadcast, TooLargeResultIsAnErrorValue) {
  // 10^12 elements: refused by the allocation, not by a crash.
  ObjectPtr big = Call("add", {Call("zeros", {I(1000000)}), Call("zeros", {L({I(1000000), I(1)})})});
  EXPECT_EQ(ErrorOf(big), "veduveze: cannot allocate an array of 1000000000000 elements");
  // R x C beyond int64: the operands' data are never read before the size is
  // checked, so shapes alone show it.
  ndarray x{Shape(1, int64_t{1} << 40), {}}, y{Shape(int64_t{1} << 40, 1), {}};
  EXPECT_EQ(ErrorOf(broadcastBinary("add", x, y, ops::Add{})),
            "veduveze: array of shape [1099511627776 1099511627776] is too large");
  // Zero columns: the empty result, whatever the rows.
  ndarray tall{Shape(int64_t{1} << 62, 0), {}}, none{Shape(0), {}};
  EXPECT_EQ(FmtArg(ArrayOf(broadcastBinary("add", tall, none, ops::Add{})).shape).text(), "[4611686018427387904 0]");
}

TEST(ElementwiseArithmetic, NumbersAndOrder) {
  ObjectPtr a = Arr({1, 2, 3});
  ExpectCalls({
      {"add", {Arr2({{1, 2, 3}, {4, 5, 6}}), Arr2({{10, 20, 30}, {40, 50, 60}})},
       "ndarray(shape=[2, 3], data=[[11, 22, 33], [44, 55, 66]])"},
      {"sub", {I(10), a}, "ndarray(shape=[3], data=[9, 8, 7])"},
      {"sub", {a, I(10)}, "ndarray(shape=[3], data=[-9, -8, -7])"},
      {"pow", {I(2), a}, "ndarray(shape=[3], data=[2, 4, 8])"},
      {"pow", {a, F(2)}, "ndarray(shape=[3], data=[1, 4, 9])"},
      {"div", {a, D("5", 1)}, "ndarray(shape=[3], data=[2, 4, 6])"},
      {"mul", {F(0.5), a}, "ndarray(shape=[3], data=[0.5, 1, 1.5])"},
      {"div", {Arr({1, -1, 0}), I(0)}, "ndarray(shape=[3], data=[+Inf, -Inf, NaN])"},
      {"div", {I(1), Arr({0, -0.0})}, "ndarray(shape=[2], data=[+Inf, -Inf])"},
      {"hypot", {I(3), Arr({4})}, "ndarray(shape=[1], data=[5])"},
      {"hypot", {Arr({INFINITY, kNaN, -INFINITY}), Arr({kNaN, INFINITY, 0})},
       "ndarray(shape=[3], data=[+Inf, +Inf, +Inf])"},
      {"hypot", {Arr({kNaN, 0}), Arr({1, -0.0})}, "ndarray(shape=[2], data=[NaN, 0])"},
      {"add", {I(int64_t{1} << 53), Arr({1})}, "ndarray(shape=[1], data=[9007199254740992])"},
      {"add", {Arr({}), Arr({})}, "ndarray(shape=[0], data=[])"},
      // Within 1 ulp: e itself is 2.718281828459045.
      {"exp", {Arr({0, 1})}, "ndarray(shape=[2], data=[1, 2.7182818284590455])"},
      {"sin", {Arr2({{0}, {M_PI / 2}})}, "ndarray(shape=[2, 1], data=[[0], [1]])"},
      {"cos", {Arr({0})}, "ndarray(shape=[1], data=[1])"},
      {"exp", {Arr({})}, "ndarray(shape=[0], data=[])"},
  });
}

TEST(ElementwiseArithmetic, Refusals) {
  ObjectPtr a = Arr({1, 2});
  // The same arity and operand-type refusals hold for each binary operation.
  for (const char* name : {"add", "sub", "mul", "div", "pow"}) {
    std::string n = name;
    ExpectCalls({
        {n, {a}, e + n + " expects 2 arguments"},
        {n, {}, e + n + " expects 2 arguments"},
        {n, {a, a, a}, e + n + " expects 2 arguments"},
        {n, {I(1), I(2)}, e + n + ": at least one operand must be an ndarray"},
        {n, {S("t"), Null()}, e + n + ": at least one operand must be an ndarray"},
        {n, {a, S("t")}, e + n + ": operand must be an ndarray or number"},
        {n, {L({I(1)}), a}, e + n + ": operand must be an ndarray or number"},
        {n, {a, Arr({1, 2, 3})}, e + n + ": shapes [2] and [3] are not broadcastable"},
    });
  }
  ExpectCalls({
      {"hypot", {a}, e + "hypot expects 2 arguments"},
      {"hypot", {a, a, a}, e + "hypot expects 2 arguments"},
      {"hypot", {F(1), F(2)}, e + "hypot: at least one operand must be an ndarray"},
      {"hypot", {Null(), a}, e + "hypot: operand must be an ndarray or number"},
      {"add", {Arr2({{1, 2, 3}, {4, 5, 6}}), Arr({1, 2, 3, 4})}, e + "add: shapes [2 3] and [4] are not broadcastable"},
      {"add", {Arr({1, 2, 3, 4}), Arr2({{1, 2, 3}, {4, 5, 6}})}, e + "add: shapes [4] and [2 3] are not broadcastable"},
  });
  // Unary operations take exactly one ndarray; numbers and lists are refused with the same
  // message.
  for (const char* name : {"neg", "exp", "log", "sqrt", "sin", "cos", "abs"}) {
    std::string n = name;
    std::string want = e + n + " expects 1 ndarray";
    ExpectCalls({{n, {}, want}, {n, {I(4)}, want}, {n, {F(4)}, want}, {n, {a, a}, want}, {n, {L({I(4)})}, want}});
  }
}

TEST(ElementwiseArithmetic, OperandsStayUntouchedAndResultsAreFresh) {
  ObjectPtr a = Arr2({{1, 2, 3}, {4, 5, 6}});
  ObjectPtr r = Call("add", {a, a});
  ObjectPtr n = Call("neg", {a});
  ObjectPtr s = Call("mul", {a, I(1)});
  EXPECT_EQ(Show(a), "ndarray(shape=[2, 3], data=[[1, 2, 3], [4, 5, 6]])");
  EXPECT_EQ(Show(r), "ndarray(shape=[2, 3], data=[[2, 4, 6], [8, 10, 12]])");
  // Even add of a with itself and mul by 1 give new storage rather than a's.
  for (const ObjectPtr& o : {r, n, s}) EXPECT_NE(ArrayOf(o).ptr(), ArrayOf(a).ptr());
}

TEST(ElementwiseSpecialValues, SignBitsAndAnnexF) {
  const double nanPlus = std::bit_cast<double>(uint64_t{0x7ff8000000000123});
  const double nanMinus = std::bit_cast<double>(uint64_t{0xfff8000000000456});
  auto one = [](const char* name, std::vector<ObjectPtr> args) { return Bits(DataOf(Call(name, args))); };
  // neg flips only the sign bit, NaN payloads included; abs clears it.
  EXPECT_EQ(one("neg", {Arr({0.0, -0.0, INFINITY, nanPlus, nanMinus, 2.5})}),
            Bits({-0.0, 0.0, -INFINITY, std::bit_cast<double>(uint64_t{0xfff8000000000123}),
                  std::bit_cast<double>(uint64_t{0x7ff8000000000456}), -2.5}));
  EXPECT_EQ(one("abs", {Arr({-0.0, -INFINITY, nanMinus, -2.5, 3})}),
            Bits({0.0, INFINITY, std::bit_cast<double>(uint64_t{0x7ff8000000000456}), 2.5, 3}));
  EXPECT_EQ(one("sqrt", {Arr({-0.0, 4, INFINITY})}), Bits({-0.0, 2, INFINITY}));
  EXPECT_TRUE(std::isnan(DataOf(Call("sqrt", {Arr({-1})}))[0]));
  EXPECT_EQ(one("log", {Arr({0.0, -0.0, INFINITY, 1})}), Bits({-INFINITY, -INFINITY, INFINITY, 0.0}));
  EXPECT_TRUE(std::isnan(DataOf(Call("log", {Arr({-1})}))[0]));
  // pow(x, 0) is 1 even for a NaN or infinite x, and pow(1, y) is 1 even for a NaN y.
  EXPECT_EQ(one("pow", {Arr({kNaN, INFINITY, -3, 0}), I(0)}), Bits({1, 1, 1, 1}));
  EXPECT_EQ(one("pow", {Arr({kNaN, 5}), F(-0.0)}), Bits({1, 1}));
  EXPECT_EQ(one("pow", {I(1), Arr({kNaN, INFINITY, -INFINITY})}), Bits({1, 1, 1}));
  EXPECT_TRUE(std::isnan(DataOf(Call("pow", {I(-8), Arr({1.0 / 3})}))[0]));
  EXPECT_EQ(one("exp", {Arr({-INFINITY, 1000})}), Bits({0.0, INFINITY}));
  EXPECT_TRUE(std::isnan(DataOf(Call("sin", {Arr({INFINITY})}))[0]));
  EXPECT_EQ(one("mul", {Arr({-0.0, 0.0}), I(1)}), Bits({-0.0, 0.0}));
}

// x86 gives the first operand's NaN when both are NaN; + and * keep x's
// wherever the element falls (vector block or scalar tail).
TEST(ElementwiseSpecialValues, TwoNaNsGiveTheFirstOperandsNaN) {
  const double nanPlus = std::bit_cast<double>(uint64_t{0x7ff8000000000123});
  const double nanMinus = std::bit_cast<double>(uint64_t{0xfff8000000000456});
  // 1 element, 16 elements, and 37 elements; 37 is odd, so some elements fall outside any
  // even-width vector block.
  for (int64_t n : {1, 16, 37}) {
    std::vector<double> xs(static_cast<size_t>(n), nanPlus), ys(static_cast<size_t>(n), nanMinus);
    std::vector<uint64_t> want(static_cast<size_t>(n), Bits(nanPlus));
    for (const char* op : {"add", "sub", "mul", "div"}) {
      EXPECT_EQ(Bits(DataOf(Call(op, {Arr(xs), Arr(ys)}))), want) << op << " n=" << n;
      // A number operand broadcast as y still loses to x's NaN.
      EXPECT_EQ(Bits(DataOf(Call(op, {Arr(xs), F(nanMinus)}))), want) << op << " n=" << n;
    }
  }
}

// Every call of every operation, at each processor count, for sizes around
// 16384 elements and 16384 / C + 1 rows.
std::vector<std::vector<uint64_t>> RunAll() {
  std::vector<std::vector<uint64_t>> out;
  auto run = [&](const std::string& name, std::vector<ObjectPtr> args) {
    ObjectPtr r = Call(name, args);
    EXPECT_EQ(ErrorOf(r), "") << name;
    out.push_back(Bits(DataOf(r)));
  };
  // Lengths just below, at and just above 16384 elements.
  for (int64_t n : {16383, 16384, 16400}) {
    ObjectPtr a = MixedArray(Shape(n), 1), b = MixedArray(Shape(n), 2);
    for (const char* op : {"add", "sub", "mul", "div", "pow", "hypot"}) {
      // Each binary operation runs array-array, array-number and number-array.
      run(op, {a, b});
      run(op, {a, F(-1.5)});
      run(op, {F(0.75), b});
    }
    for (const char* op : {"neg", "exp", "log", "sqrt", "sin", "cos", "abs"}) run(op, {a});
  }
  // Rows just below and at 16384 / C + 1.
  for (int64_t cols : {1, 3, 16384, 16385}) {
    // For example, with the 16384 named above and cols = 3, grain = 5462, and rows 5461, 5462 and
    // 5469 are tried. With cols = 16385, grain is 1, so the 0-row case is skipped.
    int64_t grain = parThreshold / cols + 1;
    for (int64_t rows : {grain - 1, grain, grain + 7}) {
      if (rows < 1) continue;
      ObjectPtr m = MixedArray(Shape(rows, cols), 3);
      ObjectPtr row = MixedArray(Shape(cols), 4), col = MixedArray(Shape(rows, 1), 5);
      for (const char* op : {"add", "sub"}) {
        // A [rows cols] matrix against a row, a column against the matrix, and a row against a
        // column, which broadcasts both operands.
        run(op, {m, row});
        run(op, {col, m});
        run(op, {row, col});
      }
    }
  }
  return out;
}

TEST(ElementwiseParallel, BitIdenticalAtEveryProcessorCount) {
  std::vector<std::vector<uint64_t>> serial;
  {
    ScopedMaxProcs procs(1);
    // The results at one processor are the reference for the other counts.
    serial = RunAll();
  }
  for (int64_t p : {2, 8, 48}) {
    ScopedMaxProcs procs(p);
    std::vector<std::vector<uint64_t>> got = RunAll();
    // Equal sizes mean both runs made the same sequence of calls, so index i names the same call.
    ASSERT_EQ(got.size(), serial.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_TRUE(got[i] == serial[i]) << "call " << i << " at " << p;
  }
}

// Each test is run once per instruction-set level.
class ElementwiseKernels : public AtEachIsa {};
VEDUVEZE_AT_EACH_ISA(ElementwiseKernels);

TEST_P(ElementwiseKernels, GivesTheBitsOfTheBaseLevel) {
  std::vector<std::vector<uint64_t>> base, got;
  // One processor for both runs, so only the instruction-set level differs.
  ScopedMaxProcs procs(1);
  {
    ScopedIsa isa(Isa::kBase);
    base = RunAll();
  }
  // Runs at the level chosen by this test's parameter.
  got = RunAll();
  ASSERT_EQ(got.size(), base.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_TRUE(got[i] == base[i]) << "call " << i;
}

TEST_P(ElementwiseKernels, ElementsMatchTheScalarOperation) {
  // The vector blocks and the scalar tail against the plain C++ expression.
  std::vector<double> x = Mixed(1000, 7), y = Mixed(1000, 8);
  std::vector<double> sum = DataOf(Call("add", {Arr(x), Arr(y)}));
  std::vector<double> quo = DataOf(Call("div", {Arr(x), Arr(y)}));
  std::vector<double> root = DataOf(Call("sqrt", {Arr(x)}));
  std::vector<double> ex = DataOf(Call("exp", {Arr(x)}));
  for (size_t i = 0; i < x.size(); i++) {
    // Any NaN matches any NaN here, because the plain C++ operators may give a different NaN;
    // other values must match bit for bit.
    auto same = [](double a, double b) { return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b)); };
    EXPECT_TRUE(same(sum[i], x[i] + y[i])) << i;
    EXPECT_TRUE(same(quo[i], x[i] / y[i])) << i;
    EXPECT_TRUE(same(root[i], std::sqrt(x[i]))) << i;
    // exp is compared with the library's own scalar ops::Exp, so the vector blocks must reproduce
    // its bits, NaNs included.
    EXPECT_EQ(Bits(ex[i]), Bits(ops::Exp{}(x[i]))) << i;
  }
}

}  // namespace
}  // namespace veduveze::testing
