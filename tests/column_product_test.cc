#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tests/isa_util.h"
#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

// Scattered values with the odd infinity, NaN and signed zero.
std::vector<double> WithSpecials(size_t n, uint64_t seed) {
  std::vector<double> v = Scattered(n, seed);
  if (n > 40) {
    v[7] = -0.0;
    v[n / 2] = INFINITY;
    v[n / 3] = NAN;
  }
  return v;
}

class ColumnProduct : public AtEachIsa {};

// Row counts that end in every block size of the vector loop (16, 8, 4
// rows and single rows), odd and even inner sizes, and k = 0 and 1; at one
// processor and split over several.
TEST_P(ColumnProduct, EachRowSumsInAscendingOrder) {
  for (int64_t rows : {1, 3, 4, 7, 8, 15, 16, 29, 300, 517}) {
    for (int64_t k : {0, 1, 2, 5, 37, 64}) {
      std::vector<double> a = WithSpecials(static_cast<size_t>(rows * k), 10 + rows * 100 + k);
      std::vector<double> b = WithSpecials(static_cast<size_t>(k), 20 + k);
      std::vector<double> want(static_cast<size_t>(rows));
      for (int64_t i = 0; i < rows; i++) {
        double s = 0;
        for (int64_t kk = 0; kk < k; kk++) s = s + a[i * k + kk] * b[kk];
        want[i] = s;
      }
      auto ma = newArray(Shape(rows, k), Init::kUninit);
      auto mb = newArray(Shape(k, 1), Init::kUninit);
      std::copy(a.begin(), a.end(), ma.arr->ptr());
      std::copy(b.begin(), b.end(), mb.arr->ptr());
      ObjectPtr x = wrap(ma.arr), y = wrap(mb.arr);
      for (int64_t procs : {1, 3, 8}) {
        ScopedMaxProcs scoped(procs);
        std::vector<double> got = DataOf(Call("matmul", {x, y}));
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0)
            << rows << " x " << k << " on " << procs << " processors";
      }
    }
  }
}

VEDUVEZE_AT_EACH_ISA(ColumnProduct);

}  // namespace
}  // namespace veduveze::testing
