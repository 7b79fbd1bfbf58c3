#include <cstring>
#include <vector>

#include "tests/isa_util.h"
#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

class TransposeCopy : public AtEachIsa {};

// Every shape class of the strips: whole 8 x 8 blocks, ragged rows and
// columns, single rows and columns, a power-of-two stride.
TEST_P(TransposeCopy, EveryElementLandsOnce) {
  const std::vector<std::pair<int64_t, int64_t>> shapes = {{1, 1},  {1, 13}, {13, 1},  {8, 8},   {9, 7},
                                                           {16, 24}, {23, 17}, {64, 64}, {100, 3}, {5, 300}};
  for (auto [r, c] : shapes) {
    auto a = newArray(Shape(r, c), Init::kUninit);
    for (int64_t i = 0; i < r * c; i++) a.arr->ptr()[i] = static_cast<double>(i) + 0.25;
    std::vector<double> got = DataOf(Call("transpose", {wrap(a.arr)}));
    ASSERT_EQ(static_cast<int64_t>(got.size()), r * c);
    for (int64_t i = 0; i < r; i++) {
      for (int64_t j = 0; j < c; j++) {
        ASSERT_EQ(got[j * r + i], a.arr->ptr()[i * c + j]) << r << " x " << c << " at " << i << ", " << j;
      }
    }
  }
}

VEDUVEZE_AT_EACH_ISA(TransposeCopy);

TEST(Transpose, EmptyOfAnyLengthReturnsAtOnce) {
  // Rows or columns of zero length at the largest size: no loop over them.
  const int64_t huge = INT64_MAX;
  ObjectPtr tall = Call("transpose", {Call("zeros", {L({I(huge), I(0)})})});
  ObjectPtr wide = Call("transpose", {Call("zeros", {L({I(0), I(huge)})})});
  EXPECT_EQ(Show(Call("shape", {tall})), "[0, 9223372036854775807]");
  EXPECT_EQ(Show(Call("shape", {wide})), "[9223372036854775807, 0]");
  EXPECT_EQ(ArrayOf(wide).size(), 0);
}

}  // namespace
}  // namespace veduveze::testing
