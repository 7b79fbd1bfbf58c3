/*
 * Tests trace, diag and concat through the host-style Call. Table-driven cases compare each
 * result's Show text against square and empty matrices, overflow to +Inf, NaN, and the exact error
 * message for each wrong argument count or shape. A last test writes into results to show they
 * hold their own data.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Every error value's text begins with this prefix, and the function's message follows it.
const std::string e = "ERROR: veduveze: ";

TEST(TraceDiag, SquareMatrices) {
  ExpectCalls({
      {"trace", {Arr2({{1, 2}, {3, 4}})}, "5"},
      {"trace", {Arr2({{0.5, 0}, {0, 1}})}, "1.5"},
      {"trace", {Filled(Shape(0, 0), 0)}, "0"},
      {"trace", {Arr2({{1e308, 0}, {0, 1e308}})}, "+Inf"},
      {"trace", {Arr2({{kNaN, 0}, {0, 1}})}, "NaN"},
      {"diag", {Arr2({{1, 2}, {3, 4}})}, "ndarray(shape=[2], data=[1, 4])"},
      {"diag", {Arr2({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}})}, "ndarray(shape=[3], data=[1, 5, 9])"},
      {"diag", {Filled(Shape(0, 0), 0)}, "ndarray(shape=[0], data=[])"},
  });
  // Show prints 1.5 whatever the type, so the FLOAT type is checked on its own.
  EXPECT_EQ(Call("trace", {Arr2({{0.5, 0}, {0, 1}})})->Type(), "FLOAT");
}

TEST(TraceDiag, RefuseAllButOneSquareMatrix) {
  // Both functions give one message, so each bad input (no argument, 2x3, 0x2, 1-D, integer, two
  // matrices) is tried on each.
  for (std::string f : {"trace", "diag"}) {
    std::string msg = e + f + " expects a square matrix";
    ExpectCalls({
        {f, {}, msg},
        {f, {Arr2({{1, 2, 3}, {4, 5, 6}})}, msg},
        {f, {Filled(Shape(0, 2), 0)}, msg},
        {f, {Arr({1})}, msg},
        {f, {Arr({})}, msg},
        {f, {I(1)}, msg},
        {f, {Arr2({{1}}), Arr2({{1}})}, msg},
    });
  }
}

TEST(Concat, JoinsTwoVectors) {
  ObjectPtr a = Arr({1, 2});
  // Passing a twice joins it with itself into [1, 2, 1, 2].
  ExpectCalls({
      {"concat", {a, Arr({3})}, "ndarray(shape=[3], data=[1, 2, 3])"},
      {"concat", {Arr({}), Arr({})}, "ndarray(shape=[0], data=[])"},
      {"concat", {Arr({}), a}, "ndarray(shape=[2], data=[1, 2])"},
      {"concat", {a, a}, "ndarray(shape=[4], data=[1, 2, 1, 2])"},
      {"concat", {Arr2({{1}}), Arr({1})}, e + "concat: both arguments must be 1-D arrays"},
      {"concat", {Arr({1}), Arr2({{1}})}, e + "concat: both arguments must be 1-D arrays"},
      {"concat", {I(1), Arr({1})}, e + "concat: both arguments must be 1-D arrays"},
      {"concat", {Arr({1}), L({I(1)})}, e + "concat: both arguments must be 1-D arrays"},
      {"concat", {Arr({1})}, e + "concat expects (a, b)"},
      {"concat", {}, e + "concat expects (a, b)"},
      {"concat", {a, a, a}, e + "concat expects (a, b)"},
  });
}

TEST(Utilities, ResultsShareNoDataWithArguments) {
  ObjectPtr m = Arr2({{1, 2}, {3, 4}});
  ObjectPtr a = Arr({5}), b = Arr({6});
  ObjectPtr d = Call("diag", {m});
  ObjectPtr c = Call("concat", {a, b});
  // If diag or concat returned views, these writes would show up in m, a or b.
  Call("set", {d, I(0), I(9)});
  Call("set", {c, I(0), I(9)});
  Call("set", {c, I(1), I(9)});
  EXPECT_EQ(DataOf(m), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(DataOf(a), std::vector<double>{5});
  EXPECT_EQ(DataOf(b), std::vector<double>{6});
}

}  // namespace
}  // namespace veduveze::testing
