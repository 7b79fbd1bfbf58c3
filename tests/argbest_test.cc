#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "plugins/veduveze/argbest.h"
#include "tests/isa_util.h"
#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

class ArgBestLanes : public AtEachIsa {};

// Draws from a small pool, so that ties between lanes, NaNs, infinities and
// both zeros meet often.
std::vector<double> Pooled(size_t n, std::mt19937_64& g, const std::vector<double>& pool) {
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  std::vector<double> v(n);
  for (double& x : v) x = pool[pick(g)];
  return v;
}

void ExpectScalarAnswer(const std::vector<double>& v, const std::string& what) {
  auto n = static_cast<int64_t>(v.size());
  for (Better b : {Better::kLess, Better::kGreater}) {
    EXPECT_EQ(argBest(v.data(), n, b), argBestScalar(v.data(), n, b))
        << what << ", n " << n << (b == Better::kLess ? ", min" : ", max");
  }
}

TEST_P(ArgBestLanes, MatchTheScalarPass) {
  std::mt19937_64 g(41);
  const std::vector<std::vector<double>> pools = {
      {0.0, -0.0},
      {1, 2, 3},
      {1, 2, kNaN},
      {-kInf, kInf, 0.0, -0.0, kNaN, 5, -5},
      {kInf, kInf, kNaN},
      {-kInf, kNaN},
  };
  // Lengths around the vector blocks of every level, and long runs.
  const std::vector<size_t> lengths = {1, 2, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000, 4099};
  for (size_t p = 0; p < pools.size(); p++) {
    for (size_t n : lengths) {
      for (int rep = 0; rep < 8; rep++) ExpectScalarAnswer(Pooled(n, g, pools[p]), "pool " + std::to_string(p));
    }
  }
}

TEST_P(ArgBestLanes, FirstOfEqualBestAndNanRule) {
  // The best value in every lane, first at a high index of a late lane;
  // then again at a lower index of a later block in an earlier lane.
  std::vector<double> v(300, 1.0);
  v[77] = 0.5;
  v[140] = 0.5;
  v[71] = -0.0;
  v[72] = 0.0;
  EXPECT_EQ(argBest(v.data(), 300, Better::kLess), 71);
  EXPECT_EQ(argBest(v.data(), 300, Better::kGreater), 0);
  // A NaN at index 0 is never replaced; elsewhere it is never the best.
  v[0] = kNaN;
  EXPECT_EQ(argBest(v.data(), 300, Better::kLess), 0);
  EXPECT_EQ(argBest(v.data(), 300, Better::kGreater), 0);
  v[0] = 2.0;
  v[299] = kNaN;
  EXPECT_EQ(argBest(v.data(), 300, Better::kGreater), 0);
  // Infinities are ordinary values; the tail beyond the blocks is searched.
  v[298] = kInf;
  EXPECT_EQ(argBest(v.data(), 300, Better::kGreater), 298);
  v[5] = -kInf;
  v[200] = -kInf;
  EXPECT_EQ(argBest(v.data(), 300, Better::kLess), 5);
  // Through the table, a 2-D array answers with the flat index.
  ObjectPtr m = Filled(Shape(20, 30), 3);
  ArrayOf(m).ptr()[13 * 30 + 7] = 9;
  EXPECT_EQ(Show(Call("argmax", {m})), std::to_string(13 * 30 + 7));
}

VEDUVEZE_AT_EACH_ISA(ArgBestLanes);

}  // namespace
}  // namespace veduveze::testing
