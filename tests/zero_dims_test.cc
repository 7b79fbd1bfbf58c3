// Arrays with a zero dimension and an enormous other one have no elements,
// so every function must finish at once on them: nothing may loop over the
// empty rows (or columns) one by one.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

constexpr int64_t kHuge = INT64_MAX;

// The outcome of a call in a form that needs no walk over the rows: an
// array's shape, else the value's text (an error's text cut to its
// message's first words, as out-of-memory wording may vary).
std::string Outcome(const ObjectPtr& o) {
  if (ndarray* a = asArray(o)) return "array " + FmtArg(a->shape).text();
  std::string t = Text(o);
  return t.rfind("ERROR: ", 0) == 0 ? "ERROR" : t;
}

ObjectPtr Zeros(int64_t r, int64_t c) { return Call("zeros", {L({I(r), I(c)})}); }

TEST(ZeroDims, EveryFunctionFinishesOnManyEmptyRowsOrColumns) {
  ObjectPtr rows = Zeros(kHuge, 0);  // 2^63 - 1 empty rows
  ObjectPtr cols = Zeros(0, kHuge);  // 2^63 - 1 empty columns
  ASSERT_EQ(Outcome(rows), "array [9223372036854775807 0]");
  ASSERT_EQ(Outcome(cols), "array [0 9223372036854775807]");
  const std::string rowsShape = "array [9223372036854775807 0]";
  const std::string none = "array [0]";
  struct Case {
    std::string name;
    std::vector<ObjectPtr> args;
    std::string want;
  };
  std::vector<Case> cases = {
      // One result per column: none at all, whatever the number of rows.
      {"sum", {rows, I(0)}, none},
      {"prod", {rows, I(0)}, none},
      {"mean", {rows, I(0)}, none},
      {"min", {rows, I(0)}, none},
      {"max", {rows, I(0)}, none},
      {"sum", {cols, I(1)}, none},
      {"max", {cols, I(1)}, none},
      // One result per row or column of the huge side: too large to make.
      {"sum", {rows, I(1)}, "ERROR"},
      {"min", {cols, I(0)}, "ERROR"},
      {"sum", {rows}, "0"},
      {"prod", {cols}, "1"},
      {"mean", {rows}, "0"},
      {"min", {rows}, "+Inf"},
      {"max", {cols}, "-Inf"},
      {"var", {rows}, "ERROR"},
      {"std", {cols}, "ERROR"},
      {"norm", {rows}, "0.0"},
      {"argmin", {rows}, "ERROR"},
      {"argmax", {cols}, "ERROR"},
      {"cumsum", {rows}, none},
      {"shape", {rows}, "[9223372036854775807, 0]"},
      {"size", {cols}, "0"},
      {"reshape", {rows, I(0)}, none},
      {"reshape", {cols, L({I(kHuge), I(0)})}, rowsShape},
      {"add", {rows, rows}, rowsShape},
      {"mul", {rows, F(2)}, rowsShape},
      {"pow", {F(2), rows}, rowsShape},
      {"sub", {rows, Zeros(1, 0)}, rowsShape},
      {"div", {Zeros(kHuge, 1), Zeros(1, 0)}, "ERROR"},  // no such first operand fits
      {"hypot", {cols, cols}, "array [0 9223372036854775807]"},
      {"sub", {cols, Zeros(0, 1)}, "array [0 9223372036854775807]"},
      {"exp", {rows}, rowsShape},
      {"neg", {cols}, "array [0 9223372036854775807]"},
      {"fma", {rows, rows, F(1)}, rowsShape},
      {"axpy", {F(2), cols, cols}, "array [0 9223372036854775807]"},
      {"clip", {rows, I(0), I(1)}, rowsShape},
      {"matmul", {rows, Zeros(0, 0)}, rowsShape},
      {"matmul", {cols, Zeros(kHuge, 0)}, "array [0 0]"},
      {"matmul", {rows, Zeros(0, 1)}, "ERROR"},
      {"get", {rows, I(0), I(0)}, "ERROR"},
      {"set", {cols, I(0), I(0), I(1)}, "ERROR"},
      {"trace", {rows}, "ERROR"},
      {"diag", {cols}, "ERROR"},
      {"add_into", {rows, rows, rows}, rowsShape},
      {"exp_into", {cols, cols}, "array [0 9223372036854775807]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(Call(c.name, c.args)), c.want) << c.name;
  // Lists and texts would hold one entry per empty row: they cannot be
  // made, and say so.
  EXPECT_EQ(Text(Call("to_list", {rows})), "ERROR: veduveze: out of memory");
  EXPECT_EQ(Text(Call("str", {rows})), "ERROR: veduveze: out of memory");
  EXPECT_EQ(Text(Call("to_list", {cols})), "[]");
}

// transpose lives with the linear algebra; it needs the same guard (no
// per-row copy when either side is 0). Enabled once that guard is in.
TEST(ZeroDims, TransposeFinishesOnManyEmptyRowsOrColumns) {
  EXPECT_EQ(Outcome(Call("transpose", {Zeros(kHuge, 0)})), "array [0 9223372036854775807]");
  EXPECT_EQ(Outcome(Call("transpose", {Zeros(0, kHuge)})), "array [9223372036854775807 0]");
}

}  // namespace
}  // namespace veduveze::testing
