/*
 * Checks the script-level constructors array, zeros, ones, full, eye, arange and linspace through
 * the shared helpers: the arrays they build, the exact text of each refusal, the order in which
 * faults in nested lists are reported, and the errors for sizes or ranges that cannot be held. Two
 * tests also watch memory: array must refuse bad rows before it sizes any data from them, and a
 * large eye must not make its whole matrix resident.
 */
#include <cmath>
#include <limits>

#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

// A string argument, reused wherever a case needs something that is not a number.
const std::string kT = "t";

TEST(Array, FromNumbersAndLists) {
  // Each entry is a call name, its arguments and the text expected; 2^53 + 1 has no exact double
  // and prints as 9007199254740992, so integers are rounded into doubles.
  ExpectCalls({
      {"array", {I(5)}, "ndarray(shape=[1], data=[5])"},
      {"array", {D("1250", 2)}, "ndarray(shape=[1], data=[12.5])"},
      {"array", {L({})}, "ndarray(shape=[0], data=[])"},
      {"array", {L({L({})})}, "ndarray(shape=[1, 0], data=[[]])"},
      {"array", {L({L({}), L({})})}, "ndarray(shape=[2, 0], data=[[], []])"},
      {"array", {L({L({I(1), I(2)}), L({I(3), I(4)})})}, "ndarray(shape=[2, 2], data=[[1, 2], [3, 4]])"},
      {"array", {L({I(1), F(2.5), D("3", 0)})}, "ndarray(shape=[3], data=[1, 2.5, 3])"},
      {"array", {L({I((int64_t{1} << 53) + 1)})}, "ndarray(shape=[1], data=[9007199254740992])"},
  });
}

TEST(Array, RefusalsInRowMajorOrder) {
  const std::string ragged = "ERROR: veduveze: array: ragged rows ";
  // Each message names the first fault met in row-major order: in the third case the length
  // mismatch (2 vs 3) comes before the string inside the longer row, and in the fourth the string
  // in the first row comes before the second row's length.
  ExpectCalls({
      {"array", {L({L({I(1), I(2)}), L({I(3)})})}, ragged + "(2 vs 1)"},
      {"array", {L({L({}), L({I(1)})})}, ragged + "(0 vs 1)"},
      {"array", {L({L({I(1), I(2)}), L({I(3), I(4), S(kT)})})}, ragged + "(2 vs 3)"},
      {"array", {L({L({I(1), S(kT)}), L({I(1), I(2), I(3)})})}, "ERROR: veduveze: array: non-numeric element"},
      {"array", {L({L({I(1), I(2)}), I(3)})}, "ERROR: veduveze: array: mixed scalar and list rows"},
      {"array", {L({I(1), L({I(2)})})}, "ERROR: veduveze: array: non-numeric element"},
      {"array", {L({L({L({I(1)})})})}, "ERROR: veduveze: array: non-numeric element"},
      {"array", {S(kT)}, "ERROR: veduveze: array expects a number or (nested) list"},
      {"array", {Null()}, "ERROR: veduveze: array expects a number or (nested) list"},
      {"array", {Arr({1})}, "ERROR: veduveze: array expects a number or (nested) list"},
      {"array", {}, "ERROR: veduveze: array expects 1 argument"},
      {"array", {I(1), I(2)}, "ERROR: veduveze: array expects 1 argument"},
  });
}

// A long first row followed by scalars or short rows: the rows are refused
// before any data is sized from the first one (a million rows of a million
// columns could never be allocated), and the first fault in row order still
// decides the message.
TEST(Array, RowsAreCheckedBeforeTheDataIsAllocated) {
  // A million rows of a million columns would be 10^12 doubles, 8 TB, so getting the messages at
  // all shows the rows were judged before any allocation sized from row 0.
  const int64_t n = 1000000;
  ObjectPtr longRow = L(std::vector<ObjectPtr>(static_cast<size_t>(n), I(0)));
  ObjectPtr shortRow = L({I(1)});
  // Builds n rows that all hold the same object rest except the first, which is the long row;
  // reusing one pointer keeps the list itself small.
  auto rows = [&](ObjectPtr rest) {
    std::vector<ObjectPtr> r(static_cast<size_t>(n), rest);
    r[0] = longRow;
    return L(std::move(r));
  };
  // A scalar in row 1 is reported as mixed rows, and a one-element list there as ragged, with the
  // long row's length first.
  EXPECT_EQ(Text(Call("array", {rows(I(1))})), "ERROR: veduveze: array: mixed scalar and list rows");
  EXPECT_EQ(Text(Call("array", {rows(shortRow)})), "ERROR: veduveze: array: ragged rows (1000000 vs 1)");
  const std::string nonNumeric = "ERROR: veduveze: array: non-numeric element";
  ExpectCalls({
      // A non-numeric element in an earlier row comes before a later row's
      // kind or length.
      {"array", {L({L({I(1), I(2)}), L({I(3), S(kT)}), I(5)})}, nonNumeric},
      {"array", {L({L({I(1), I(2)}), L({I(3), I(4)}), L({I(5)})})}, "ERROR: veduveze: array: ragged rows (2 vs 1)"},
      {"array", {L({L({I(1), I(2)}), L({I(3), I(4)}), L({I(5), S(kT)})})}, nonNumeric},
  });
}

TEST(Array, CopiesTheList) {
  // The list is changed after both calls: a must keep the old values, and the two calls on one
  // list must give two distinct arrays.
  auto list = std::make_shared<object::List>(std::vector<ObjectPtr>{I(1), I(2)});
  ObjectPtr a = Call("array", {list});
  ObjectPtr b = Call("array", {list});
  list->Elements[0] = I(9);
  EXPECT_EQ(Show(a), "ndarray(shape=[2], data=[1, 2])");
  EXPECT_NE(asArray(a), asArray(b));
}

TEST(Filled, ShapesAndValues) {
  ExpectCalls({
      {"zeros", {I(3)}, "ndarray(shape=[3], data=[0, 0, 0])"},
      {"zeros", {L({I(3)})}, "ndarray(shape=[3], data=[0, 0, 0])"},
      {"zeros", {L({I(2), I(3)})}, "ndarray(shape=[2, 3], data=[[0, 0, 0], [0, 0, 0]])"},
      {"zeros", {I(0)}, "ndarray(shape=[0], data=[])"},
      {"zeros", {L({I(0), I(3)})}, "ndarray(shape=[0, 3], data=[])"},
      {"ones", {L({I(2), I(2)})}, "ndarray(shape=[2, 2], data=[[1, 1], [1, 1]])"},
      {"full", {L({I(2), I(2)}), I(7)}, "ndarray(shape=[2, 2], data=[[7, 7], [7, 7]])"},
      {"full", {I(3), F(NAN)}, "ndarray(shape=[3], data=[NaN, NaN, NaN])"},
      {"full", {I(1), F(-0.0)}, "ndarray(shape=[1], data=[0])"},
  });
  // -0.0 prints as 0 above, so its sign is checked on the stored bits; zeros must give +0.
  ObjectPtr z = Call("full", {I(2), F(-0.0)});
  EXPECT_TRUE(std::signbit(DataOf(z)[1]));
  z = Call("zeros", {I(2)});
  EXPECT_FALSE(std::signbit(DataOf(z)[1]));
}

TEST(Filled, ShapeRefusals) {
  const std::string e = "ERROR: veduveze: ";
  ExpectCalls({
      {"zeros", {I(-2)}, e + "shape dimensions must be non-negative"},
      {"zeros", {L({I(2), I(-1)})}, e + "shape must be a non-negative int or list of them"},
      {"zeros", {L({I(2), F(1.0)})}, e + "shape must be a non-negative int or list of them"},
      {"zeros", {L({I(-1), I(2), I(3)})}, e + "shape must be a non-negative int or list of them"},
      {"zeros", {L({I(2), I(3), I(4)})}, e + "only 1-D and 2-D shapes are supported"},
      {"zeros", {L({})}, e + "only 1-D and 2-D shapes are supported"},
      {"zeros", {F(2.0)}, e + "shape must be an int or a list of ints"},
      {"zeros", {S(kT)}, e + "shape must be an int or a list of ints"},
      {"zeros", {D("2", 0)}, e + "shape must be an int or a list of ints"},
      {"zeros", {}, e + "zeros expects 1 argument (a shape)"},
      {"zeros", {I(2), I(3)}, e + "zeros expects 1 argument (a shape)"},
      {"ones", {}, e + "ones expects 1 argument (a shape)"},
      {"full", {S(kT), S(kT)}, e + "shape must be an int or a list of ints"},
      {"full", {I(3), S(kT)}, e + "full: value must be a number"},
      {"full", {I(3)}, e + "full expects (shape, value)"},
  });
}

TEST(Filled, SizesBeyondMemoryAreErrors) {
  const int64_t big = int64_t{1} << 32;
  // 2^32 × 2^32 = 2^64 elements overflows int64 and is refused from the shape, while a count that
  // fits in int64 but cannot be allocated gets the other message, with the count itself.
  EXPECT_EQ(ErrorOf(Call("zeros", {L({I(big), I(big)})})),
            "veduveze: array of shape [4294967296 4294967296] is too large");
  EXPECT_EQ(ErrorOf(Call("zeros", {I(100000000000)})),
            "veduveze: cannot allocate an array of 100000000000 elements");
  EXPECT_EQ(ErrorOf(Call("ones", {L({I(INT64_MAX), I(1)})})),
            "veduveze: cannot allocate an array of 9223372036854775807 elements");
  // For eye and linspace the test requires only that some error comes back, not its text.
  EXPECT_NE(ErrorOf(Call("eye", {I(int64_t{1} << 40)})), "");
  EXPECT_NE(ErrorOf(Call("eye", {I(INT64_MAX)})), "");
  EXPECT_NE(ErrorOf(Call("linspace", {I(0), I(1), I(INT64_MAX)})), "");
}

TEST(Eye, IdentityMatrices) {
  const std::string e = "ERROR: veduveze: ";
  ExpectCalls({
      {"eye", {I(3)}, "ndarray(shape=[3, 3], data=[[1, 0, 0], [0, 1, 0], [0, 0, 1]])"},
      {"eye", {I(1)}, "ndarray(shape=[1, 1], data=[[1]])"},
      {"eye", {I(0)}, "ndarray(shape=[0, 0], data=[])"},
      {"eye", {F(3.0)}, e + "eye: n must be a non-negative int"},
      {"eye", {I(-1)}, e + "eye: n must be a non-negative int"},
      {"eye", {}, e + "eye expects 1 argument (n)"},
  });
}

// Only the diagonal is written. Once rows are long, only the pages under it
// may become resident: 6000 rows of 48000 bytes touch one 4 KB page each
// (24 MB of the 288 MB), where 2 MB pages would commit the whole matrix.
// Shorter rows (1500) keep huge pages; both must hold the identity.
TEST(Eye, LargeIdentityCommitsOnlyItsDiagonal) {
  for (int64_t n : {1500, 6000}) {
    // For n = 6000 this is 6000 × 6000 × 8 = 288,000,000 bytes.
    const size_t bytes = static_cast<size_t>(n * n) * sizeof(double);
    size_t before = ResidentBytes();
    ObjectPtr x = Call("eye", {I(n)});
    size_t after = ResidentBytes();
    ASSERT_EQ(ErrorOf(x), "");
    // Only the larger matrix is held to a bound: resident growth under a quarter of its bytes, 72
    // MB, well above the roughly 24 MB its diagonal pages need; if resident memory shrank, growth
    // counts as 0.
    if (n == 6000) {
      EXPECT_LT(after > before ? after - before : 0, bytes / 4);
    }

    const ndarray& a = ArrayOf(x);
    ASSERT_EQ(a.shape, Shape(n, n));
    const int64_t m = n / 2;
    struct Spot {
      int64_t row, col;
      double want;
    };
    // Spots on, beside and far from the diagonal at the start, middle and end, and the two corners
    // off it.
    for (const Spot& s : std::vector<Spot>{{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {m, m, 1}, {m, m + 1, 0},
                                           {m + 1, m, 0}, {n - 1, n - 1, 1}, {n - 1, n - 2, 0}, {0, n - 1, 0},
                                           {n - 1, 0, 0}}) {
      EXPECT_EQ(a.ptr()[s.row * n + s.col], s.want) << n << ": " << s.row << ", " << s.col;
    }
  }
}

TEST(Arange, RepeatedAddition) {
  const std::string e = "ERROR: veduveze: ";
  // Each value is the previous one plus the step, so rounding accumulates: 0.1 steps reach
  // 0.30000000000000004 and 0.7999999999999999, and the run from 0 to 1 gives 11 values because
  // the last sum is still below 1. With a NaN step the test expects one value when start is above
  // stop and none otherwise; 0 plus 1e308 twice is +Inf, not below +Inf, so that run stops at two.
  ExpectCalls({
      {"arange", {I(5)}, "ndarray(shape=[5], data=[0, 1, 2, 3, 4])"},
      {"arange", {F(2.5)}, "ndarray(shape=[3], data=[0, 1, 2])"},
      {"arange", {I(0)}, "ndarray(shape=[0], data=[])"},
      {"arange", {I(-3)}, "ndarray(shape=[0], data=[])"},
      {"arange", {I(5), I(0), I(-1)}, "ndarray(shape=[5], data=[5, 4, 3, 2, 1])"},
      {"arange", {I(1), I(0), F(0.1)}, "ndarray(shape=[0], data=[])"},
      {"arange", {I(0), I(1), F(0.1)},
       "ndarray(shape=[11], data=[0, 0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6, 0.7, 0.7999999999999999, "
       "0.8999999999999999, 0.9999999999999999])"},
      {"arange", {I(0), I(-1), F(-0.1)},
       "ndarray(shape=[11], data=[0, -0.1, -0.2, -0.30000000000000004, -0.4, -0.5, -0.6, -0.7, "
       "-0.7999999999999999, -0.8999999999999999, -0.9999999999999999])"},
      {"arange", {I(0), F(0.3), F(0.1)}, "ndarray(shape=[3], data=[0, 0.1, 0.2])"},
      {"arange", {I(0), I(-5), F(NAN)}, "ndarray(shape=[1], data=[0])"},
      {"arange", {I(5), I(0), F(NAN)}, "ndarray(shape=[1], data=[5])"},
      {"arange", {I(0), I(5), F(NAN)}, "ndarray(shape=[0], data=[])"},
      {"arange", {F(NAN), I(5)}, "ndarray(shape=[0], data=[])"},
      {"arange", {I(0), F(NAN)}, "ndarray(shape=[0], data=[])"},
      {"arange", {I(0), F(INFINITY), F(1e308)}, "ndarray(shape=[2], data=[0, 1e+308])"},
      {"arange", {I(0), I(1), I(0)}, e + "arange: step must be a non-zero number"},
      {"arange", {I(0), I(1), F(-0.0)}, e + "arange: step must be a non-zero number"},
      {"arange", {I(0), I(1), S(kT)}, e + "arange: step must be a non-zero number"},
      {"arange", {S(kT), I(1), I(0)}, e + "arange: arguments must be numbers"},
      {"arange", {S(kT)}, e + "arange: arguments must be numbers"},
      {"arange", {}, e + "arange expects 1 to 3 arguments"},
      {"arange", {I(1), I(2), I(3), I(4)}, e + "arange expects 1 to 3 arguments"},
  });
}

TEST(Arange, ValuesThatStopMovingOrNeverFitAreErrors) {
  // Adding the step must change the value: -Inf + 1 stays -Inf, 1e300 + 1 rounds back to 1e300,
  // and near 1e17 doubles are 16 apart, so adding 1 rounds back too.
  const std::string stuck = "veduveze: arange: the value stops moving before it reaches stop";
  EXPECT_EQ(ErrorOf(Call("arange", {F(-INFINITY), I(0), I(1)})), stuck);
  EXPECT_EQ(ErrorOf(Call("arange", {F(1e300), F(INFINITY), I(1)})), stuck);
  EXPECT_EQ(ErrorOf(Call("arange", {F(1e17), F(1e17 + 100), I(1)})), stuck);
  // A step of 1e-300 over a unit range would need about 1e300 values.
  EXPECT_EQ(ErrorOf(Call("arange", {I(0), I(1), F(1e-300)})), "veduveze: arange: too many values");
  EXPECT_EQ(ErrorOf(Call("arange", {F(1e300)})), "veduveze: arange: too many values");
  // An infinite stop, or a step so small that the estimate overflows, used to
  // run on towards 2^53 values instead of failing at once.
  EXPECT_EQ(ErrorOf(Call("arange", {F(INFINITY)})), "veduveze: arange: too many values");
  EXPECT_EQ(ErrorOf(Call("arange", {D("1" + std::string(331, '0'), 0)})), "veduveze: arange: too many values");
  EXPECT_EQ(ErrorOf(Call("arange", {I(0), F(INFINITY), F(0.5)})), "veduveze: arange: too many values");
  EXPECT_EQ(ErrorOf(Call("arange", {I(0), I(1), F(1e-320)})), "veduveze: arange: too many values");
  EXPECT_EQ(ErrorOf(Call("arange", {I(0), F(-INFINITY), I(-1)})), "veduveze: arange: too many values");
  // A few huge steps are still a short range.
  EXPECT_EQ(Show(Call("arange", {F(-1e308), F(1e308), F(1e308)})), "ndarray(shape=[2], data=[-1e+308, 0])");
  EXPECT_EQ(Show(Call("arange", {F(1e308), F(-INFINITY), F(-1e308)})), "ndarray(shape=[3], data=[1e+308, 0, -1e+308])");
}

TEST(Linspace, OrderOfOperations) {
  const std::string e = "ERROR: veduveze: ";
  // Values come out as start + i × step with step = (stop − start) / (count − 1), the last one
  // computed as well: from -1e308 to 1e308 the difference overflows to +Inf, so i = 0 gives 0 ×
  // Inf = NaN and the others +Inf, and a last value such as 0.10000000000000002 need not equal
  // stop exactly.
  ExpectCalls({
      {"linspace", {I(0), I(1), I(5)}, "ndarray(shape=[5], data=[0, 0.25, 0.5, 0.75, 1])"},
      {"linspace", {I(5), I(-5), I(3)}, "ndarray(shape=[3], data=[5, 0, -5])"},
      {"linspace", {I(2), I(3), I(1)}, "ndarray(shape=[1], data=[2])"},
      {"linspace", {I(2), I(3), I(0)}, "ndarray(shape=[0], data=[])"},
      {"linspace", {I(0), I(3), I(11)},
       "ndarray(shape=[11], data=[0, 0.3, 0.6, 0.9, 1.2, 1.5, 1.8, 2.1, 2.4, 2.7, 3])"},
      {"linspace", {I(0), F(0.1), I(4)},
       "ndarray(shape=[4], data=[0, 0.03333333333333333, 0.06666666666666667, 0.10000000000000002])"},
      {"linspace", {F(-5.67), F(-1.56), I(2)}, "ndarray(shape=[2], data=[-5.67, -1.5600000000000005])"},
      {"linspace", {F(-1e308), F(1e308), I(3)}, "ndarray(shape=[3], data=[NaN, +Inf, +Inf])"},
      {"linspace", {I(0), I(1), F(5.0)}, e + "linspace: want (number, number, non-negative int)"},
      {"linspace", {I(0), I(1), I(-1)}, e + "linspace: want (number, number, non-negative int)"},
      {"linspace", {S(kT), I(1), I(5)}, e + "linspace: want (number, number, non-negative int)"},
      {"linspace", {I(0), I(1)}, e + "linspace expects (start, stop, count)"},
  });
}

}  // namespace
}  // namespace veduveze::testing
