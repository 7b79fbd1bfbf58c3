/*
 * Tests of the "_into" entries, which compute an elementwise result into the first argument and
 * return that same host value rather than a new one. Each entry is checked against its
 * fresh-result namesake, found by dropping the "_into" suffix, bit for bit at processor counts 1,
 * 2, 8 and 48. Further checks cover operands that are the destination itself, the sign bits of
 * zeros and NaNs, and the refusal texts. A refused call must leave the destination untouched.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

const std::string e = "ERROR: veduveze: ";
// Entries taking (dst, a, b); the unary list below takes (dst, a).
const char* kBinary[] = {"add_into", "sub_into", "mul_into", "div_into"};
const char* kUnary[] = {"sqrt_into", "exp_into", "log_into", "sin_into", "cos_into", "abs_into", "neg_into"};

std::vector<uint64_t> Bits(const std::vector<double>& v) {
  std::vector<uint64_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
  return b;
}

// The fresh-result namesake of an "_into" entry.
std::string Fresh(const std::string& into) { return into.substr(0, into.size() - 5); }

// (i * 7 + seed) % 11 picks each element: cases 0 to 4 place NaN, a negated bit pattern, -0, +Inf
// and +0, and every other case a smooth value within ±50. Different seeds move the specials to
// other indices; at i = 0, seed 1 gives the negated pattern and seed 4 gives +0.
std::vector<double> Values(int64_t n, int seed) {
  std::vector<double> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); i++) {
    switch ((i * 7 + static_cast<size_t>(seed)) % 11) {
      case 0: v[i] = NAN; break;
      case 1: v[i] = -std::bit_cast<double>(uint64_t{0x7ff8000000000009}); break;
      case 2: v[i] = -0.0; break;
      case 3: v[i] = INFINITY; break;
      case 4: v[i] = 0.0; break;
      default: v[i] = std::sin(static_cast<double>(i) * 0.37 + seed) * 50; break;
    }
  }
  return v;
}

TEST(Into, WritesTheDestinationAndReturnsIt) {
  ObjectPtr d = Arr({0, 0, 0}), a = Arr({1, 2, 3}), b = Arr({10, 20, 30});
  ObjectPtr r = Call("add_into", {d, a, b});
  // Comparing the pointers proves the same object came back.
  EXPECT_EQ(r, d);  // the same host value, not a new wrapper
  EXPECT_EQ(Show(d), "ndarray(shape=[3], data=[11, 22, 33])");
  EXPECT_EQ(Show(a), "ndarray(shape=[3], data=[1, 2, 3])");
  EXPECT_EQ(Show(b), "ndarray(shape=[3], data=[10, 20, 30])");
  EXPECT_EQ(Call("sqrt_into", {d, Arr({4, 9, 16})}), d);
  EXPECT_EQ(Show(d), "ndarray(shape=[3], data=[2, 3, 4])");
  // div_into shows 5 / -0 = -Inf, 0 / 0 = NaN and -1 / 0 = -Inf; empty and zero-width shapes come
  // back as they went in.
  ExpectCalls({
      {"sub_into", {Arr({0, 0}), Arr({5, 1}), Arr({2, 3})}, "ndarray(shape=[2], data=[3, -2])"},
      {"mul_into", {Arr2({{0, 0}}), Arr2({{5, 1}}), Arr2({{2, 3}})}, "ndarray(shape=[1, 2], data=[[10, 3]])"},
      {"div_into", {Arr({0, 0, 0, 0}), Arr({5, 5, 0, -1}), Arr({2, -0.0, 0, 0})},
       "ndarray(shape=[4], data=[2.5, -Inf, NaN, -Inf])"},
      {"log_into", {Arr({0, 0}), Arr({0, 1})}, "ndarray(shape=[2], data=[-Inf, 0])"},
      {"add_into", {Arr({}), Arr({}), Arr({})}, "ndarray(shape=[0], data=[])"},
      {"neg_into", {Filled(Shape(2, 0), 0), Filled(Shape(2, 0), 0)}, "ndarray(shape=[2, 0], data=[[], []])"},
      {"exp_into", {Filled(Shape(0, 3), 0), Filled(Shape(0, 3), 0)}, "ndarray(shape=[0, 3], data=[])"},
  });
}

TEST(Into, OperandsMayBeTheDestination) {
  ObjectPtr x = Arr({1, -2, INFINITY, NAN, -0.0});
  // Every operand aliases the destination; -0 + -0 stays -0, which prints as 0.
  Call("add_into", {x, x, x});
  EXPECT_EQ(Show(x), "ndarray(shape=[5], data=[2, -4, +Inf, NaN, 0])");
  Call("mul_into", {x, x, x});
  EXPECT_EQ(Show(x), "ndarray(shape=[5], data=[4, 16, +Inf, NaN, 0])");
  ObjectPtr y = Arr({3, -0.5, INFINITY, -INFINITY, NAN});
  Call("sub_into", {y, y, y});
  // x - x is +0 for finite x, and NaN where x is ±Inf or NaN.
  EXPECT_EQ(Show(y), "ndarray(shape=[5], data=[0, 0, NaN, NaN, NaN])");
  EXPECT_FALSE(std::signbit(DataOf(y)[1]));  // +0 wherever y was finite
  ObjectPtr z = Arr({16, 0.25});
  Call("sqrt_into", {z, z});
  EXPECT_EQ(Show(z), "ndarray(shape=[2], data=[4, 0.5])");
  // dst as the second operand only.
  ObjectPtr d = Arr({1, 2}), a = Arr({10, 10});
  // Each element of d is read before it is overwritten: 10 - 1 = 9 and 10 - 2 = 8.
  Call("sub_into", {d, a, d});
  EXPECT_EQ(Show(d), "ndarray(shape=[2], data=[9, 8])");
}

TEST(Into, SignBits) {
  const double nan = std::bit_cast<double>(uint64_t{0x7ff8000000000077});
  ObjectPtr d = Arr({1, 1, 1});
  Call("neg_into", {d, Arr({0.0, -0.0, nan})});
  // neg flips only the sign bit, so the NaN keeps its payload with the sign set.
  EXPECT_EQ(Bits(DataOf(d)), (std::vector<uint64_t>{0x8000000000000000, 0, 0xfff8000000000077}));
  Call("abs_into", {d, d});
  // abs clears the sign bit alone, again keeping the payload.
  EXPECT_EQ(Bits(DataOf(d)), (std::vector<uint64_t>{0, 0, 0x7ff8000000000077}));
  Call("sqrt_into", {d, Arr({-0.0, -1, 4})});
  // The square root of -0 is -0, not +0.
  EXPECT_EQ(std::bit_cast<uint64_t>(DataOf(d)[0]), 0x8000000000000000u);
  EXPECT_TRUE(std::isnan(DataOf(d)[1]));
  Call("log_into", {d, Arr({0, -1, 1})});
  EXPECT_EQ(DataOf(d)[0], -INFINITY);
  EXPECT_TRUE(std::isnan(DataOf(d)[1]));
}

// The argument count is checked before the kinds, so {I(1), I(2)} gets the count text; a rank
// mismatch such as [3] against [1, 3], and 2x3 against 3x2 with the same element count, both count
// as shape mismatches.
TEST(Into, RefusalsLeaveTheDestinationUnchanged) {
  ObjectPtr d = Arr({7, 8, 9});
  ObjectPtr a = Arr({1, 2, 3});
  ObjectPtr row = Arr2({{1, 2, 3}});
  ObjectPtr m = Arr2({{1, 2, 3}, {4, 5, 6}}), t = Arr2({{1, 2}, {3, 4}, {5, 6}});
  for (const char* name : kBinary) {
    std::string n = name;
    ExpectCalls({
        {n, {d, a}, e + n + " expects (dst, a, b)"},
        {n, {I(1), I(2)}, e + n + " expects (dst, a, b)"},
        {n, {d, a, a, a}, e + n + " expects (dst, a, b)"},
        {n, {d, a, I(1)}, e + n + ": all arguments must be ndarrays"},
        {n, {F(1), a, a}, e + n + ": all arguments must be ndarrays"},
        {n, {d, L({}), a}, e + n + ": all arguments must be ndarrays"},
        {n, {Arr({0}), Arr({1}), F(1)}, e + n + ": all arguments must be ndarrays"},
        {n, {d, row, row}, e + n + ": shapes must match"},
        {n, {d, a, row}, e + n + ": shapes must match"},
        {n, {m, t, t}, e + n + ": shapes must match"},
        {n, {m, m, t}, e + n + ": shapes must match"},
    });
  }
  for (const char* name : kUnary) {
    std::string n = name;
    ExpectCalls({
        {n, {d}, e + n + " expects (dst, a)"},
        {n, {d, a, a}, e + n + " expects (dst, a)"},
        {n, {}, e + n + " expects (dst, a)"},
        {n, {d, I(1)}, e + n + ": arguments must be ndarrays"},
        {n, {Null(), a}, e + n + ": arguments must be ndarrays"},
        {n, {d, row}, e + n + ": shapes must match"},
        {n, {m, t}, e + n + ": shapes must match"},
    });
  }
  // None of the refused calls above wrote into d or m.
  EXPECT_EQ(Show(d), "ndarray(shape=[3], data=[7, 8, 9])");
  EXPECT_EQ(Show(m), "ndarray(shape=[2, 3], data=[[1, 2, 3], [4, 5, 6]])");
}

// "_into" runs the loop of its namesake: the same bits, at every processor
// count, on both sides of the grain.
TEST(Into, SameElementsAsTheFreshResultAtEveryProcessorCount) {
  std::vector<std::vector<uint64_t>> serial;
  // The count 1 comes first, so serial is filled before any other count is compared with it.
  for (int64_t p : {1, 2, 8, 48}) {
    ScopedMaxProcs procs(p);
    std::vector<std::vector<uint64_t>> got;
    for (int64_t n : {16383, 16384, 16390}) {
      ObjectPtr a = Arr(Values(n, 1)), b = Arr(Values(n, 4));
      for (const char* name : kBinary) {
        ObjectPtr d = Filled(Shape(n), 0);
        ASSERT_EQ(Call(name, {d, a, b}), d);
        got.push_back(Bits(DataOf(d)));
        // The destination's bits must equal those of the fresh-result call on the same inputs.
        EXPECT_TRUE(got.back() == Bits(DataOf(Call(Fresh(name), {a, b})))) << name << " n=" << n;
      }
      for (const char* name : kUnary) {
        ObjectPtr d = Filled(Shape(n), 0);
        ASSERT_EQ(Call(name, {d, a}), d);
        got.push_back(Bits(DataOf(d)));
        EXPECT_TRUE(got.back() == Bits(DataOf(Call(Fresh(name), {a})))) << name << " n=" << n;
        // In place on a copy of a.
        ObjectPtr c = Arr(DataOf(a));
        Call(name, {c, c});
        EXPECT_TRUE(Bits(DataOf(c)) == got.back()) << name << " in place, n=" << n;
      }
    }
    if (p == 1) {
      serial = got;
    } else {
      EXPECT_TRUE(got == serial) << p;
    }
  }
}

}  // namespace
}  // namespace veduveze::testing
