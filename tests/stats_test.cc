/*
 * Tests var, std, norm, argmin, argmax and cumsum through their printed results and error texts.
 * It checks how the "std" entry of an OrvekModule table finds "var" through that same table at
 * call time. It also checks that var, std and norm agree with two-pass serial folds below and from
 * parThreshold.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::string e = "ERROR: veduveze: ";

TEST(Stats, VarStdNorm) {
  // var is the population variance. For [1, 2, 3, 4] the mean is 2.5 and the squared deviations
  // sum to 5, so 5/4 = 1.25. These results are always Floats and print as "0.0" even when
  // integral. norm squares without rescaling: 1e200 overflows to +Inf and 1e-200 underflows to 0.
  ExpectCalls({
      {"var", {Arr({1, 2, 3, 4})}, "1.25"},
      {"std", {Arr({1, 2, 3, 4})}, "1.118033988749895"},
      {"var", {Arr({5})}, "0.0"},
      {"std", {Arr({5})}, "0.0"},
      {"var", {Arr2({{1, 2}, {3, 4}})}, "1.25"},
      {"var", {Arr({1, kInf})}, "NaN"},
      {"norm", {Arr({3, 4})}, "5.0"},
      {"norm", {Arr2({{1, 2}, {2, 4}})}, "5.0"},
      {"norm", {Arr({})}, "0.0"},
      {"norm", {Arr({1e200})}, "+Inf"},
      {"norm", {Arr({1e-200})}, "0.0"},
      {"norm", {Arr({kNaN, 1})}, "NaN"},
  });
  for (const char* f : {"var", "std", "norm"}) EXPECT_EQ(Call(f, {Arr({2, 2})})->Type(), "FLOAT") << f;
}

TEST(Stats, Faults) {
  // std reports errors in var's words, since it gets its result from the "var" entry. argmin and
  // argmax use one message for empty input, the wrong type and the wrong count.
  ExpectCalls({
      {"var", {}, e + "var expects 1 ndarray"},
      {"var", {I(3)}, e + "var expects 1 ndarray"},
      {"var", {Arr({1}), Arr({1})}, e + "var expects 1 ndarray"},
      {"var", {Arr({})}, e + "var: empty array"},
      {"var", {Filled(Shape(3, 0), 1)}, e + "var: empty array"},
      // "std" speaks with the voice of "var".
      {"std", {Arr({})}, e + "var: empty array"},
      {"std", {Arr({1}), Arr({1})}, e + "var expects 1 ndarray"},
      {"std", {}, e + "var expects 1 ndarray"},
      {"norm", {}, e + "norm expects 1 ndarray"},
      {"norm", {L({I(3)})}, e + "norm expects 1 ndarray"},
      {"argmin", {Arr({})}, e + "argmin expects a non-empty ndarray"},
      {"argmin", {I(1)}, e + "argmin expects a non-empty ndarray"},
      {"argmin", {Arr({1}), Arr({1})}, e + "argmin expects a non-empty ndarray"},
      {"argmax", {Filled(Shape(0, 2), 1)}, e + "argmax expects a non-empty ndarray"},
      {"cumsum", {}, e + "cumsum expects 1 ndarray"},
      {"cumsum", {F(1)}, e + "cumsum expects 1 ndarray"},
  });
}

TEST(Stats, ArgBest) {
  // The index is flat and row-major, and the first best wins a tie. In {{3,1},{1,4}} the min 1
  // sits at flat indices 1 and 2, so the answer is 1. Zeros of either sign tie. A NaN in first
  // place is kept, while a later NaN is passed over.
  ExpectCalls({
      {"argmin", {Arr({3, 1, 1})}, "1"},
      {"argmax", {Arr({1, 5, 5})}, "1"},
      {"argmin", {Arr2({{3, 1}, {1, 4}})}, "1"},
      {"argmax", {Arr2({{3, 1}, {1, 4}})}, "3"},
      {"argmin", {Arr({0.0, -0.0})}, "0"},
      {"argmin", {Arr({-0.0, 0.0})}, "0"},
      {"argmax", {Arr({-0.0, 0.0})}, "0"},
      {"argmax", {Arr({kNaN, 5})}, "0"},
      {"argmin", {Arr({2, kNaN, 1})}, "2"},
      {"argmin", {Arr({kInf, -kInf, -kInf})}, "1"},
      {"argmax", {Arr({7})}, "0"},
  });
  EXPECT_EQ(Call("argmin", {Arr2({{3, 1}, {1, 4}})})->Type(), "INTEGER");
  EXPECT_EQ(Call("argmax", {Arr({1, 5})}), object::NewInt(1));  // the shared instance
  std::vector<double> big(1000, 0.0);
  big[300] = 1;
  EXPECT_EQ(Show(Call("argmax", {Arr(big)})), "300");
}

TEST(Stats, Cumsum) {
  // cumsum flattens 2-D input row-major into a 1-D result, a NaN carries through every later sum,
  // and 0.1, 0.2, 0.3 accumulate the rounding of a plain left fold.
  ExpectCalls({
      {"cumsum", {Arr2({{1, 2}, {3, 4}})}, "ndarray(shape=[4], data=[1, 3, 6, 10])"},
      {"cumsum", {Arr({1, kNaN, 2})}, "ndarray(shape=[3], data=[1, NaN, NaN])"},
      {"cumsum", {Arr({})}, "ndarray(shape=[0], data=[])"},
      {"cumsum", {Filled(Shape(2, 0), 1)}, "ndarray(shape=[0], data=[])"},
      {"cumsum", {Arr({0.1, 0.2, 0.3})}, "ndarray(shape=[3], data=[0.1, 0.30000000000000004, 0.6000000000000001])"},
  });
  ObjectPtr a = Arr({1, 2});
  ObjectPtr c = Call("cumsum", {a});
  // Writing to the result leaves the argument untouched, so cumsum copies.
  ArrayOf(c).ptr()[0] = 9;
  EXPECT_EQ(DataOf(a), (std::vector<double>{1, 2}));
}

// A "var" stand-in that counts its calls and answers with a fixed value.
object::NativeFunc fixedVar(ObjectPtr answer, int* calls) {
  // The counter is reached through the captured pointer, so the int must outlive the function.
  return [answer, calls](object::Args) -> ObjectPtr {
    ++*calls;
    return answer;
  };
}

TEST(Std, FollowsTheVarEntryOfItsOwnTable) {
  auto first = OrvekModule();
  auto second = OrvekModule();
  int calls = 0;
  first->entries["var"] = fixedVar(F(9), &calls);
  std::vector<ObjectPtr> args{Arr({1, 2, 3, 4})};
  // std takes the square root of a Float from its own table's "var": sqrt(9) = 3.0. Only the first
  // table's counter moves.
  EXPECT_EQ(Show(first->entries.at("std")(args)), "3.0");
  EXPECT_EQ(calls, 1);
  // The other table still has its own "var".
  EXPECT_EQ(Show(second->entries.at("std")(args)), "1.118033988749895");
  EXPECT_EQ(calls, 1);

  // A result other than a Float comes back as it is.
  ObjectPtr integer = I(4);
  first->entries["var"] = fixedVar(integer, &calls);
  // A var result other than a Float is passed through as the very same object.
  EXPECT_EQ(first->entries.at("std")(args), integer);
  ObjectPtr text = S("x");
  first->entries["var"] = fixedVar(text, &calls);
  EXPECT_EQ(first->entries.at("std")(args), text);
  EXPECT_EQ(calls, 3);
}

TEST(Std, WithoutVarOrTableIsAnErrorValue) {
  auto table = OrvekModule();
  object::NativeFunc std = table->entries.at("std");
  std::vector<ObjectPtr> args{Arr({1, 2})};
  // An erased entry, an empty function and a dropped table each give an error value; rfind(..., 0)
  // == 0 checks the text's prefix.
  table->entries.erase("var");
  ObjectPtr r = std(args);
  EXPECT_EQ(r->Type(), "ERROR");
  EXPECT_EQ(ErrorOf(r).rfind("veduveze: std: ", 0), 0u) << ErrorOf(r);

  table->entries["var"] = nullptr;  // an empty function is no entry either
  EXPECT_EQ(ErrorOf(std(args)).rfind("veduveze: std: ", 0), 0u);

  table.reset();  // the host let go of the table; "std" does not keep it alive
  r = std(args);
  EXPECT_EQ(r->Type(), "ERROR");
  EXPECT_EQ(ErrorOf(r).rfind("veduveze: std: ", 0), 0u) << ErrorOf(r);
}

// A "var" that erases itself from the table while it runs: "std" holds its
// own copy of the entry for the call.
TEST(Std, SurvivesAVarThatRemovesItself) {
  auto table = OrvekModule();
  object::NativeTable* t = table.get();
  ObjectPtr keep = F(16);
  // The entry erases itself mid-call; std still returns sqrt(16) = 4.0.
  t->entries["var"] = [t, keep](object::Args) -> ObjectPtr {
    t->entries.erase("var");
    return keep;
  };
  std::vector<ObjectPtr> args{Arr({1})};
  EXPECT_EQ(Show(t->entries.at("std")(args)), "4.0");
  EXPECT_EQ(t->entries.count("var"), 0u);
}

// The host may put "std" itself under "var": the loop is stopped with an
// error value instead of running into the end of the stack.
TEST(Std, AVarEntryThatLeadsBackToStdIsAnErrorValue) {
  auto table = OrvekModule();
  // Putting std under "var" would make std call itself; the expected error shows a guard stops the
  // cycle instead.
  table->entries["var"] = table->entries.at("std");
  std::vector<ObjectPtr> args{Arr({1, 2, 3, 4})};
  EXPECT_EQ(Text(table->entries.at("std")(args)),
            "ERROR: veduveze: std: the table's \"var\" entry leads back to \"std\"");
  // The guard is per call: with "var" restored, "std" works again.
  table->entries["var"] = OrvekModule()->entries.at("var");
  EXPECT_EQ(Show(table->entries.at("std")(args)), "1.118033988749895");
}

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

double floatOf(const ObjectPtr& o) {
  // Requires a Float result and records a failure otherwise; NaN stands in for a missing value so
  // later comparisons fail.
  auto* f = dynamic_cast<const object::Float*>(o.get());
  EXPECT_NE(f, nullptr) << Text(o);
  return f ? f->Value : kNaN;
}

std::vector<double> awkward(int64_t n) {
  std::vector<double> v(static_cast<size_t>(n));
  // Element i is 3·sin(i) + 0.1·(i%11).
  for (int64_t i = 0; i < n; i++) v[static_cast<size_t>(i)] = std::sin(static_cast<double>(i)) * 3 + 0.1 * (i % 11);
  return v;
}

struct SerialStats {
  double var = 0, norm = 0;
  explicit SerialStats(const std::vector<double>& v) {
    // Two passes, with the mean first and then the squared deviations divided by n, give the
    // variance reference; norm is the square root of the plain sum of squares.
    double n = static_cast<double>(v.size()), s = 0, ss = 0, sq = 0;
    for (double x : v) s += x;
    double mean = s / n;
    for (double x : v) {
      double d = x - mean;
      ss += d * d;
      sq += x * x;
    }
    var = ss / n;
    norm = std::sqrt(sq);
  }
};

TEST(Stats, BelowTheGrainIsTheSerialFoldBitForBit) {
  std::vector<double> v = awkward(parThreshold - 1);
  SerialStats s(v);
  ObjectPtr a = Arr(v);
  for (int64_t procs : {1, 2, 8}) {
    ScopedMaxProcs scoped(procs);
    EXPECT_EQ(bitsOf(floatOf(Call("var", {a}))), bitsOf(s.var)) << procs;
    EXPECT_EQ(bitsOf(floatOf(Call("std", {a}))), bitsOf(std::sqrt(s.var))) << procs;
    EXPECT_EQ(bitsOf(floatOf(Call("norm", {a}))), bitsOf(s.norm)) << procs;
    // sumData is also checked directly, on a raw pointer and count, against a left fold.
    EXPECT_EQ(bitsOf(sumData(v.data(), static_cast<int64_t>(v.size()))), bitsOf([&] {
                double t = 0;
                for (double x : v) t += x;
                return t;
              }()));
  }
}

TEST(Stats, FromTheGrainAgreesWithTheSerialFold) {
  std::vector<double> ones(20000, 1.0), alt(20000);
  // Twenty thousand ones give a norm of sqrt(20000) = 141.42…; alternating 0 and 2 has mean 1 and
  // every squared deviation 1, so var must be exactly 1.0 at every processor count.
  for (size_t i = 0; i < alt.size(); i++) alt[i] = i % 2 ? 2 : 0;
  for (int64_t n : {parThreshold, int64_t{100003}}) {
    std::vector<double> v = awkward(n);
    SerialStats s(v);
    ObjectPtr a = Arr(v);
    for (int64_t procs : {1, 2, 8}) {
      ScopedMaxProcs scoped(procs);
      // At or above the grain, partial sums may combine in another order, so these results are
      // checked to a relative error of 1e-13.
      EXPECT_NEAR(floatOf(Call("var", {a})), s.var, s.var * 1e-13) << n << " " << procs;
      EXPECT_NEAR(floatOf(Call("std", {a})), std::sqrt(s.var), s.var * 1e-13) << n << " " << procs;
      EXPECT_NEAR(floatOf(Call("norm", {a})), s.norm, s.norm * 1e-13) << n << " " << procs;
      EXPECT_EQ(Show(Call("norm", {Arr(ones)})), "141.4213562373095") << procs;
      EXPECT_EQ(Show(Call("var", {Arr(alt)})), "1.0") << procs;
    }
  }
}

}  // namespace
}  // namespace veduveze::testing
