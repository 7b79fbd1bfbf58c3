/*
 * Checks "get" and "set" through host calls, comparing each result's text with an expected value
 * or with an error that carries the prefix e. Indices may count from either end of an axis, and
 * the tests pin the order in which argument faults are reported. Values read back come out as host
 * ints when they are integral and as Floats otherwise. Writes happen in place and are seen through
 * every host reference to the array. They leave an earlier reshape copy untouched, and on any
 * fault they leave the array itself untouched.
 */
#include <cmath>
#include <limits>
#include <vector>

#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string e = "ERROR: veduveze: ";

TEST(Get, IndicesCountFromEitherEnd) {
  ObjectPtr v = Arr({10, 11, 12, 13, 14});
  ObjectPtr m = Arr2({{0, 1, 2}, {3, 4, 5}});
  // An index i is valid for an axis of size n when -n <= i < n, and a negative index means n + i.
  // For size 5, -1 reads 14 and -5 reads 10, while -6 and 5 fail.
  ExpectCalls({
      {"get", {v, I(0)}, "10"},
      {"get", {v, I(-1)}, "14"},
      {"get", {v, I(-5)}, "10"},
      {"get", {v, I(-6)}, e + "index -6 out of range for axis 0 (size 5)"},
      {"get", {v, I(5)}, e + "index 5 out of range for axis 0 (size 5)"},
      {"get", {m, I(1), I(-1)}, "5"},
      {"get", {m, I(-2), I(0)}, "0"},
      {"get", {m, I(0), I(3)}, e + "index 3 out of range for axis 1 (size 3)"},
      {"get", {m, I(1)}, e + "expected 2 indices, got 1"},
      {"get", {m, I(1), I(1), I(1)}, e + "expected 2 indices, got 3"},
      {"get", {v, I(1), I(1)}, e + "expected 1 indices, got 2"},
      // An axis of size 0 takes no index at all.
      {"get", {Arr({}), I(0)}, e + "index 0 out of range for axis 0 (size 0)"},
      {"get", {Arr({}), I(-1)}, e + "index -1 out of range for axis 0 (size 0)"},
      {"get", {Filled(Shape(2, 0), 0), I(1), I(0)}, e + "index 0 out of range for axis 1 (size 0)"},
      {"get", {Filled(Shape(2, 0), 0), I(1), I(-1)}, e + "index -1 out of range for axis 1 (size 0)"},
      {"get", {v, F(1.0)}, e + "indices must be ints"},
      {"get", {v, D("1", 0)}, e + "indices must be ints"},
      {"get", {v, S("1")}, e + "indices must be ints"},
      // Axes in order: the first axis's fault wins, and the count comes first.
      {"get", {m, I(2), F(0.5)}, e + "index 2 out of range for axis 0 (size 2)"},
      {"get", {m, F(0.5), I(9)}, e + "indices must be ints"},
      {"get", {m, F(0.5)}, e + "expected 2 indices, got 1"},
      {"get", {}, e + "get expects (ndarray, index...)"},
      {"get", {v}, e + "get expects (ndarray, index...)"},
      {"get", {I(1), I(0)}, e + "get: first argument must be an ndarray"},
      {"get", {L({I(1)}), I(0)}, e + "get: first argument must be an ndarray"},
  });
}

TEST(Get, HostNumberKinds) {
  ObjectPtr a = Arr({3.0, -0.0, 2.5, kNaN, -kInf, 1e19});
  // 3.0 and -0.0 both come back as ints, with -0.0 as 0. 2.5, NaN, -Inf and 1e19, which lies
  // beyond int64's range, stay Floats.
  EXPECT_EQ(Call("get", {a, I(0)}), object::NewInt(3));  // the shared instance
  EXPECT_EQ(Call("get", {a, I(1)}), object::NewInt(0));
  for (int64_t i = 2; i < 6; i++) EXPECT_EQ(Call("get", {a, I(i)})->Type(), "FLOAT") << i;
  EXPECT_EQ(Show(Call("get", {a, I(4)})), "-Inf");
}

TEST(Set, WritesInPlaceSeenThroughEveryReference) {
  ObjectPtr a = Arr2({{0, 1, 2}, {3, 4, 5}});
  ObjectPtr alias = a;  // a second host reference to the same array
  // reshape copies the data into a fresh array, so this copy must not see the set below.
  ObjectPtr copy = Call("reshape", {a, L({I(6)})});
  EXPECT_EQ(Call("set", {a, I(1), I(-1), F(7.5)}), Null());
  EXPECT_EQ(Show(Call("get", {alias, I(1), I(2)})), "7.5");
  EXPECT_EQ(Show(Call("get", {alias, I(-1), I(-1)})), "7.5");
  EXPECT_EQ(DataOf(a)[5], 7.5);
  EXPECT_EQ(DataOf(copy)[5], 5.0);  // an earlier copy keeps its data
  EXPECT_EQ(Show(Call("set", {alias, I(0), I(0), I(-2)})), "null");
  EXPECT_EQ(Show(Call("get", {a, I(0), I(0)})), "-2");
}

TEST(Set, ValueKinds) {
  ObjectPtr a = Arr({0, 0});
  Call("set", {a, I(0), D("1250", 2)});
  EXPECT_EQ(DataOf(a)[0], 12.5);
  // 2^53 + 1 has no double of its own; it sits halfway between 2^53 and 2^53 + 2 and rounds to the
  // even 2^53.
  Call("set", {a, I(1), I((int64_t{1} << 53) + 1)});
  EXPECT_EQ(DataOf(a)[1], 9007199254740992.0);
  Call("set", {a, I(1), F(-0.0)});
  // signbit is used because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(DataOf(a)[1]));
}

TEST(Set, FaultsLeaveTheArrayAlone) {
  ObjectPtr a = Arr({1, 2, 3});
  ExpectCalls({
      {"set", {}, e + "set expects (ndarray, index..., value)"},
      {"set", {a, I(0)}, e + "set expects (ndarray, index..., value)"},
      {"set", {I(1), I(0), I(0)}, e + "set: first argument must be an ndarray"},
      // The value is tested before any index.
      {"set", {a, I(9), S("x")}, e + "set: value must be a number"},
      {"set", {a, F(0.5), Null()}, e + "set: value must be a number"},
      {"set", {a, I(0), I(0), L({})}, e + "set: value must be a number"},
      {"set", {a, I(3), I(0)}, e + "index 3 out of range for axis 0 (size 3)"},
      {"set", {a, I(-4), I(0)}, e + "index -4 out of range for axis 0 (size 3)"},
      {"set", {a, I(0), I(0), I(0)}, e + "expected 1 indices, got 2"},
      {"set", {a, D("0", 0), I(0)}, e + "indices must be ints"},
  });
  // No failing call above wrote anything, not even the ones whose indices were valid.
  EXPECT_EQ(DataOf(a), (std::vector<double>{1, 2, 3}));
}

}  // namespace
}  // namespace veduveze::testing
