/*
 * Checks the script-level clip call through the shared test helpers: the values it gives for
 * ordinary, NaN, infinite and empty input, with NaN bounds and with lo above hi; the text of each
 * refusal; that the result never shares storage with its input; and that the bits come out the
 * same whatever processor count is allowed.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

// Prefix of each refusal text expected below.
const std::string e = "ERROR: veduveze: ";

TEST(Clip, LimitsEveryElement) {
  ExpectCalls({
      {"clip", {Arr({-5, 0, 5, 10}), I(0), I(6)}, "ndarray(shape=[4], data=[0, 0, 5, 6])"},
      {"clip", {Arr2({{-1, 2}, {3, 9}}), F(0.5), D("25", 1)}, "ndarray(shape=[2, 2], data=[[0.5, 2], [2.5, 2.5]])"},
      {"clip", {Arr({1, NAN, 9}), I(2), I(8)}, "ndarray(shape=[3], data=[2, NaN, 8])"},
      // lo above hi: below lo gives lo, everything else hi.
      {"clip", {Arr({1, 5, 9}), I(8), I(2)}, "ndarray(shape=[3], data=[8, 8, 2])"},
      // A NaN bound sets no limit.
      {"clip", {Arr({1, 9}), F(NAN), I(5)}, "ndarray(shape=[2], data=[1, 5])"},
      {"clip", {Arr({1, 9}), I(5), F(NAN)}, "ndarray(shape=[2], data=[5, 9])"},
      {"clip", {Arr({-INFINITY, INFINITY}), I(-1), I(1)}, "ndarray(shape=[2], data=[-1, 1])"},
      {"clip", {Arr({}), I(0), I(1)}, "ndarray(shape=[0], data=[])"},
      {"clip", {Filled(Shape(2, 0), 0), I(0), I(1)}, "ndarray(shape=[2, 0], data=[[], []])"},
  });
  // -0 and +0 are equal: -0 stays -0 with lo = 0.
  std::vector<double> z = DataOf(Call("clip", {Arr({-0.0, 0.0}), I(0), I(1)}));
  EXPECT_TRUE(std::signbit(z[0]));
  EXPECT_FALSE(std::signbit(z[1]));
}

TEST(Clip, Refusals) {
  ObjectPtr a = Arr({1, 2});
  ExpectCalls({
      {"clip", {}, e + "clip expects (ndarray, lo, hi)"},
      {"clip", {a, I(0)}, e + "clip expects (ndarray, lo, hi)"},
      {"clip", {a, I(0), I(1), I(2)}, e + "clip expects (ndarray, lo, hi)"},
      {"clip", {I(1), I(0), I(1)}, e + "clip: want (ndarray, number, number)"},
      {"clip", {a, L({I(0)}), I(1)}, e + "clip: want (ndarray, number, number)"},
      {"clip", {a, I(0), S("1")}, e + "clip: want (ndarray, number, number)"},
      {"clip", {a, a, Null()}, e + "clip: want (ndarray, number, number)"},
  });
}

TEST(Clip, ResultIsFresh) {
  ObjectPtr a = Arr({1, 2, 3});
  ObjectPtr r = Call("clip", {a, I(0), I(10)});
  // The result must have its own storage, so writing into it with set below leaves the printed
  // input unchanged.
  ASSERT_NE(ArrayOf(r).ptr(), ArrayOf(a).ptr());
  Call("set", {r, I(0), I(42)});
  EXPECT_EQ(Show(a), "ndarray(shape=[3], data=[1, 2, 3])");
}

TEST(Clip, BitIdenticalAtEveryProcessorCount) {
  std::vector<double> v(16400);
  for (size_t i = 0; i < v.size(); i++) {
    // Every 13th element is NaN, including index 0, and every other 17th is -0.0; the rest are
    // cosines scaled into [-3, 3], so many fall outside [-1, 2].
    v[i] = i % 13 == 0 ? NAN : i % 17 == 0 ? -0.0 : std::cos(static_cast<double>(i)) * 3;
  }
  auto run = [&] {
    std::vector<std::vector<double>> out;
    // Three prefixes of v, just below, at and just above 16384 elements.
    for (size_t n : {16383, 16384, 16400}) {
      std::vector<double> part(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
      out.push_back(DataOf(Call("clip", {Arr(part), F(-1), F(2)})));
    }
    return out;
  };
  std::vector<std::vector<double>> serial;
  {
    ScopedMaxProcs procs(1);
    serial = run();
  }
  for (size_t i = 0; i < serial[2].size(); i++) {
    // The reference is worked out here: a NaN fails both comparisons and passes through, and so
    // does -0.0, which lies inside the range; cos(2) × 3 ≈ -1.25 becomes -1, while cos(1) × 3 ≈
    // 1.62 stays.
    double want = v[i] < -1 ? -1 : (v[i] > 2 ? 2 : v[i]);
    // Comparing bit patterns makes a NaN equal to itself and tells -0.0 from 0.0.
    ASSERT_EQ(std::bit_cast<uint64_t>(serial[2][i]), std::bit_cast<uint64_t>(want)) << i;
  }
  // At every larger processor count, each of the three results must match the single-processor run
  // byte for byte.
  for (int64_t p : {2, 8, 48}) {
    ScopedMaxProcs procs(p);
    std::vector<std::vector<double>> got = run();
    for (size_t k = 0; k < got.size(); k++) {
      ASSERT_EQ(got[k].size(), serial[k].size());
      EXPECT_EQ(std::memcmp(got[k].data(), serial[k].data(), got[k].size() * sizeof(double)), 0) << p;
    }
  }
}

}  // namespace
}  // namespace veduveze::testing
