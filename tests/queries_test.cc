/*
 * Checks the module's array queries, list and text conversion, and reshape. Each function is
 * called by name, and the test compares the printed result or the error text. Failures are
 * expected as error values whose text starts with "ERROR: veduveze: ". The reshape tests also
 * write into the result and into the source to show that the two hold separate data.
 */
#include <cmath>

#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

TEST(Queries, ShapeNdimSize) {
  ObjectPtr m = Arr2({{1, 2, 3}, {4, 5, 6}});
  ExpectCalls({
      {"shape", {Arr({1, 2, 3, 4, 5})}, "[5]"},
      {"shape", {m}, "[2, 3]"},
      {"shape", {Arr({})}, "[0]"},
      {"ndim", {Arr({1})}, "1"},
      {"ndim", {m}, "2"},
      {"size", {Filled(Shape(2, 0), 0)}, "0"},
      {"size", {m}, "6"},
  });
  // These are pointer comparisons: shape builds a fresh list on each call, so two calls on the
  // same array give two distinct objects.
  EXPECT_NE(Call("shape", {m}), Call("shape", {m}));  // a new list each call
}

TEST(Queries, OneArrayMessages) {
  // Each one-array query gives a single message for no argument, for two arrays, for a host number
  // and for a host list, so arity faults and type faults read the same.
  for (const char* name : {"shape", "ndim", "size", "to_list", "str"}) {
    std::string want = std::string("veduveze: ") + name + " expects 1 ndarray";
    EXPECT_EQ(ErrorOf(Call(name, {})), want);
    EXPECT_EQ(ErrorOf(Call(name, {Arr({1}), Arr({1})})), want);
    EXPECT_EQ(ErrorOf(Call(name, {I(3)})), want);
    EXPECT_EQ(ErrorOf(Call(name, {L({I(1)})})), want);
  }
}

TEST(ToList, NumbersByTheIntegerRule) {
  ObjectPtr l = Call("to_list", {Arr({1.0, 2.5, -0.0})});
  EXPECT_EQ(Text(l), "[1, 2.5, 0]");
  auto* list = dynamic_cast<object::List*>(l.get());
  ASSERT_NE(list, nullptr);
  // Integral elements become Integers and the others become Floats. -0.0 becomes the Integer 0,
  // and the next check shows it is the very object that NewInt(0) returns.
  EXPECT_EQ(list->Elements[0]->Type(), "INTEGER");
  EXPECT_EQ(list->Elements[1]->Type(), "FLOAT");
  EXPECT_EQ(list->Elements[2], object::NewInt(0));  // the shared instance
  // NaN and the infinities stay Floats. 9.2e18 stays a Float while 9.1e18 becomes an Integer, so
  // the integer rule has an upper cut between them. Shape (3, 0) gives three empty inner lists,
  // and shape (0, 3) gives one empty outer list.
  ExpectCalls({
      {"to_list", {Arr({NAN, INFINITY, -INFINITY, 9.2e18, 9.1e18})},
       "[NaN, +Inf, -Inf, 9.2e+18, 9100000000000000000]"},
      {"to_list", {Filled(Shape(3, 0), 0)}, "[[], [], []]"},
      {"to_list", {Filled(Shape(0, 3), 0)}, "[]"},
      {"to_list", {Arr2({{1, 2}, {3, 4}})}, "[[1, 2], [3, 4]]"},
  });
}

TEST(Str, TextForm) {
  ExpectCalls({
      {"str", {Arr2({{1, 2.5}, {3, 4}})}, "ndarray(shape=[2, 2], data=[[1, 2.5], [3, 4]])"},
      {"str", {Arr({})}, "ndarray(shape=[0], data=[])"},
      {"str", {Filled(Shape(2, 0), 0)}, "ndarray(shape=[2, 0], data=[[], []])"},
      {"str", {Arr({0.5, -0.0, 1e20, NAN})}, "ndarray(shape=[4], data=[0.5, 0, 1e+20, NaN])"},
  });
  ObjectPtr s = Call("str", {Arr({1})});
  EXPECT_EQ(s->Type(), "STRING");
}

TEST(Reshape, CopiesIntoTheNewShape) {
  ObjectPtr six = Arr({0, 1, 2, 3, 4, 5});
  const std::string e = "ERROR: veduveze: ";
  // In errors, target shapes print with spaces. Zero-sized targets reshape an empty array, but
  // 2^32 by 2^32 is refused: its product, 2^64, would wrap to 0 in 64-bit arithmetic and falsely
  // match size 0.
  ExpectCalls({
      {"reshape", {six, I(6)}, "ndarray(shape=[6], data=[0, 1, 2, 3, 4, 5])"},
      {"reshape", {six, L({I(2), I(3)})}, "ndarray(shape=[2, 3], data=[[0, 1, 2], [3, 4, 5]])"},
      {"reshape", {six, L({I(6), I(1)})}, "ndarray(shape=[6, 1], data=[[0], [1], [2], [3], [4], [5]])"},
      {"reshape", {six, L({I(1), I(6)})}, "ndarray(shape=[1, 6], data=[[0, 1, 2, 3, 4, 5]])"},
      {"reshape", {Arr2({{0, 1, 2}, {3, 4, 5}}), L({I(3), I(2)})},
       "ndarray(shape=[3, 2], data=[[0, 1], [2, 3], [4, 5]])"},
      {"reshape", {six, L({I(4)})}, e + "reshape: cannot reshape size 6 into [4]"},
      {"reshape", {six, L({I(2), I(2)})}, e + "reshape: cannot reshape size 6 into [2 2]"},
      {"reshape", {six, L({I(-1), I(6)})}, e + "shape must be a non-negative int or list of them"},
      {"reshape", {six, L({F(6.0)})}, e + "shape must be a non-negative int or list of them"},
      {"reshape", {six, L({I(1), I(2), I(3)})}, e + "only 1-D and 2-D shapes are supported"},
      {"reshape", {six}, e + "reshape expects (ndarray, shape)"},
      {"reshape", {six, I(6), I(6)}, e + "reshape expects (ndarray, shape)"},
      {"reshape", {I(6), S("bad")}, e + "reshape: first argument must be an ndarray"},
      {"reshape", {Arr({}), L({I(0), I(4)})}, "ndarray(shape=[0, 4], data=[])"},
      {"reshape", {Arr({}), L({I(3), I(0)})}, "ndarray(shape=[3, 0], data=[[], [], []])"},
      {"reshape", {Arr({}), L({I(int64_t{1} << 32), I(int64_t{1} << 32)})},
       e + "reshape: cannot reshape size 0 into [4294967296 4294967296]"},
  });
}

TEST(Reshape, NeverAView) {
  ObjectPtr src = Arr({1, 2, 3, 4});
  ObjectPtr dst = Call("reshape", {src, L({I(2), I(2)})});
  // Writes made on either side after the call must not show in the other, so reshape copies rather
  // than sharing storage.
  ArrayOf(dst).ptr()[0] = 99;
  EXPECT_EQ(DataOf(src)[0], 1);
  ArrayOf(src).ptr()[3] = -1;
  EXPECT_EQ(DataOf(dst)[3], 4);
}

}  // namespace
}  // namespace veduveze::testing
