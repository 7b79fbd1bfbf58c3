#include <lapacke.h>

#include <cmath>
#include <cstring>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "plugins/veduveze/dense.h"
#include "tests/test_util.h"

namespace veduveze::testing {
namespace {

const std::string kE = "ERROR: veduveze: ";
const std::string kSingular = "matrix singular or near-singular with condition number +Inf";

ObjectPtr Matrix(int64_t rows, int64_t cols, const std::vector<double>& v) {
  auto a = newArray(Shape(rows, cols), Init::kUninit);
  std::copy(v.begin(), v.end(), a.arr->ptr());
  return wrap(a.arr);
}

// A random n x n matrix whose diagonal outweighs the rest of its row, so it
// is well conditioned.
std::vector<double> DiagonallyDominant(int64_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> a(n * n);
  for (int64_t i = 0; i < n; i++) {
    for (int64_t j = 0; j < n; j++) a[i * n + j] = u(g);
    a[i * n + i] = static_cast<double>(n) + u(g);
  }
  return a;
}

std::vector<double> Diagonal(const std::vector<double>& d) {
  size_t n = d.size();
  std::vector<double> a(n * n, 0);
  for (size_t i = 0; i < n; i++) a[i * n + i] = d[i];
  return a;
}

double FloatOf(const ObjectPtr& o) {
  auto* f = dynamic_cast<const object::Float*>(o.get());
  EXPECT_NE(f, nullptr) << Text(o);
  return f ? f->Value : NAN;
}

TEST(Transpose, CopiesTransposed) {
  ExpectCalls({
      {"transpose", {Arr2({{1, 2, 3}, {4, 5, 6}})}, "ndarray(shape=[3, 2], data=[[1, 4], [2, 5], [3, 6]])"},
      {"transpose", {Arr2({{7}})}, "ndarray(shape=[1, 1], data=[[7]])"},
      {"transpose", {Filled(Shape(2, 0), 1)}, "ndarray(shape=[0, 2], data=[])"},
      {"transpose", {Filled(Shape(0, 3), 1)}, "ndarray(shape=[3, 0], data=[[], [], []])"},
      {"transpose", {Arr({1, 2})}, kE + "expected a 2-D array, got 1-D"},
      {"transpose", {}, kE + "transpose expects 1 ndarray"},
      {"transpose", {Arr2({{1}}), Arr2({{1}})}, kE + "transpose expects 1 ndarray"},
      {"transpose", {I(3)}, kE + "transpose expects 1 ndarray"},
  });
  // Larger than one tile in both directions, with ragged edges.
  const int64_t r = 70, c = 45;
  std::vector<double> v(r * c);
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<double>(i);
  std::vector<double> t = DataOf(Call("transpose", {Matrix(r, c, v)}));
  ASSERT_EQ(t.size(), v.size());
  for (int64_t i = 0; i < r; i++) {
    for (int64_t j = 0; j < c; j++) ASSERT_EQ(t[j * r + i], v[i * c + j]);
  }
}

TEST(Inv, SmallCasesAndRefusals) {
  ExpectCalls({
      {"inv", {Arr2({{2, 0}, {0, 4}})}, "ndarray(shape=[2, 2], data=[[0.5, 0], [0, 0.25]])"},
      {"inv", {Arr2({{0, 1}, {1, 0}})}, "ndarray(shape=[2, 2], data=[[0, 1], [1, 0]])"},
      {"inv", {Arr2({{1, 2}, {3, 4}})}, "ndarray(shape=[2, 2], data=[[-2, 1], [1.5, -0.5]])"},
      {"inv", {Filled(Shape(0, 0), 1)}, "ndarray(shape=[0, 0], data=[])"},
      {"inv", {Arr({1, 2})}, kE + "inv: matrix must be square"},
      {"inv", {Filled(Shape(2, 3), 1)}, kE + "inv: matrix must be square"},
      {"inv", {Filled(Shape(0, 3), 1)}, kE + "inv: matrix must be square"},
      {"inv", {}, kE + "inv expects 1 ndarray"},
      {"inv", {F(2)}, kE + "inv expects 1 ndarray"},
      {"inv", {Arr2({{1, 2}, {2, 4}})}, kE + "inv: " + kSingular},
      {"inv", {Arr2({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}})}, kE + "inv: " + kSingular},
      {"inv", {Arr2({{0, 0}, {0, 0}})}, kE + "inv: " + kSingular},
      // An infinite norm gives an infinite estimate; a NaN gives none and
      // flows into the result.
      {"inv", {Arr2({{INFINITY, 0}, {0, 1}})}, kE + "inv: " + kSingular},
      {"inv", {Arr2({{NAN, 0}, {0, 1}})}, "ndarray(shape=[2, 2], data=[[NaN, NaN], [NaN, NaN]])"},
  });
}

TEST(Inv, NearSingularReportsTheEstimate) {
  // cond = (2 + e) * (2 + e) / e with e = 2^-52: about 1.8e16, over the
  // limit, though no pivot is exactly zero.
  double e = std::ldexp(1, -52);
  std::string got = Text(Call("inv", {Arr2({{1, 1}, {1, 1 + e}})}));
  EXPECT_EQ(got, kE + "inv: matrix singular or near-singular with condition number 1.8014e+16");
  std::string solved = Text(Call("solve", {Arr2({{1, 1}, {1, 1 + e}}), Arr({1, 2})}));
  EXPECT_EQ(solved, kE + "solve: matrix singular or near-singular with condition number 1.8014e+16");
  // The 12 x 12 Hilbert matrix, a less tidy estimate: still the %.4e form.
  const int64_t n = 12;
  std::vector<double> h(n * n);
  for (int64_t i = 0; i < n; i++) {
    for (int64_t j = 0; j < n; j++) h[i * n + j] = 1.0 / static_cast<double>(i + j + 1);
  }
  ObjectPtr near = Matrix(n, n, h);
  std::regex form(kE + R"(inv: matrix singular or near-singular with condition number [1-9]\.\d{4}e\+\d{2,3})");
  std::string text = Text(Call("inv", {near}));
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  // Four times better conditioned (about 4.5e15): under the limit.
  double e4 = std::ldexp(1, -50);
  ObjectPtr ok = Call("inv", {Arr2({{1, 1}, {1, 1 + e4}})});
  ASSERT_NE(asArray(ok), nullptr) << Text(ok);
  EXPECT_EQ(DataOf(ok)[1], -std::ldexp(1, 50));
}

TEST(Inv, WellConditionedRandomMatrix) {
  const int64_t n = 50;
  std::vector<double> a = DiagonallyDominant(n, 7);
  ObjectPtr A = Matrix(n, n, a);
  std::vector<double> q = DataOf(Call("inv", {A}));
  ASSERT_EQ(q.size(), static_cast<size_t>(n * n));
  double worst = 0;
  for (int64_t i = 0; i < n; i++) {
    for (int64_t j = 0; j < n; j++) {
      double s = 0;
      for (int64_t k = 0; k < n; k++) s += a[i * n + k] * q[k * n + j];
      worst = std::max(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
    }
  }
  EXPECT_LT(worst, 1e-14);
  // Through the module too: A . inv(A) against the identity.
  std::vector<double> p = DataOf(Call("matmul", {A, Call("inv", {A})}));
  for (int64_t i = 0; i < n; i++) EXPECT_NEAR(p[i * n + i], 1.0, 1e-14);
}

TEST(Det, ValuesAreFloats) {
  EXPECT_EQ(FloatOf(Call("det", {Arr2({{2, 4}, {1, 2}})})), 0.0);
  EXPECT_EQ(FloatOf(Call("det", {Arr2({{1, 2}, {2, 4}})})), 0.0);
  EXPECT_EQ(FloatOf(Call("det", {Arr2({{3}})})), 3.0);
  EXPECT_EQ(FloatOf(Call("det", {Filled(Shape(0, 0), 1)})), 1.0);
  EXPECT_NEAR(FloatOf(Call("det", {Arr2({{1, 2}, {3, 4}})})), -2.0, 1e-15);
  EXPECT_NEAR(FloatOf(Call("det", {Arr2({{2, -1, 0}, {-1, 2, -1}, {0, -1, 2}})})), 4.0, 1e-14);
  EXPECT_TRUE(std::isnan(FloatOf(Call("det", {Arr2({{NAN, 1}, {1, 1}})}))));
  ExpectCalls({
      {"det", {Filled(Shape(2, 3), 1)}, kE + "det: matrix must be square"},
      {"det", {Arr({1})}, kE + "det: matrix must be square"},
      {"det", {}, kE + "det expects 1 ndarray"},
      {"det", {Arr2({{1}}), Arr2({{1}})}, kE + "det expects 1 ndarray"},
  });
}

TEST(Det, SignFollowsThePermutation) {
  struct Case {
    std::vector<double> a;
    int64_t n;
    double want;
  };
  const Case cases[] = {
      {{0, 1, 1, 0}, 2, -1},
      {{0, 1, 0, 0, 0, 1, 1, 0, 0}, 3, 1},    // a 3-cycle is even
      {{0, 0, 1, 0, 1, 0, 1, 0, 0}, 3, -1},   // one swap
      {{0, 2, 0, 0, 0, 3, 5, 0, 0}, 3, 30},
      {{0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0}, 4, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatOf(Call("det", {Matrix(c.n, c.n, c.a)})), c.want) << Show(Matrix(c.n, c.n, c.a));
  }
}

TEST(Det, NoIntermediateOverflowOrUnderflow) {
  EXPECT_NEAR(FloatOf(Call("det", {Matrix(300, 300, Diagonal(std::vector<double>(300, 10)))})) / 1e300, 1, 1e-12);
  EXPECT_NEAR(FloatOf(Call("det", {Matrix(300, 300, Diagonal(std::vector<double>(300, 0.1)))})) / 1e-300, 1, 1e-12);
  // A running product of the pivots would reach +Inf, or 0, on the way.
  EXPECT_NEAR(FloatOf(Call("det", {Matrix(4, 4, Diagonal({1e300, 1e300, 1e-300, 1e-300}))})), 1, 1e-12);
  EXPECT_NEAR(FloatOf(Call("det", {Matrix(4, 4, Diagonal({1e-300, 1e-300, 1e300, -1e300}))})), -1, 1e-12);
  // Results out of range still saturate.
  EXPECT_EQ(FloatOf(Call("det", {Matrix(2, 2, Diagonal({1e300, 1e300}))})), INFINITY);
  EXPECT_EQ(FloatOf(Call("det", {Matrix(2, 2, Diagonal({1e-300, 1e-300}))})), 0.0);
  // A subnormal determinant is rounded once.
  EXPECT_EQ(FloatOf(Call("det", {Matrix(2, 2, Diagonal({std::ldexp(1.5, -1000), std::ldexp(1, -70)}))})),
            std::ldexp(1.5, -1070));
}

TEST(Solve, SmallCasesAndRefusals) {
  ExpectCalls({
      {"solve", {Arr2({{2, 0}, {0, 4}}), Arr({2, 4})}, "ndarray(shape=[2], data=[1, 1])"},
      {"solve", {Arr2({{2, 0}, {0, 4}}), Arr2({{2}, {4}})}, "ndarray(shape=[2, 1], data=[[1], [1]])"},
      {"solve", {Arr2({{0, 1}, {1, 0}}), Arr({3, 5})}, "ndarray(shape=[2], data=[5, 3])"},
      {"solve", {Arr2({{1, 2}, {3, 4}}), Arr({5, 11})}, "ndarray(shape=[2], data=[1, 2])"},
      {"solve", {Filled(Shape(0, 0), 1), Arr({})}, "ndarray(shape=[0], data=[])"},
      {"solve", {Filled(Shape(0, 0), 1), Filled(Shape(0, 1), 1)}, "ndarray(shape=[0, 1], data=[])"},
      {"solve", {Arr2({{1}})}, kE + "solve expects (A, b)"},
      {"solve", {Arr2({{1}}), Arr({1}), Arr({1})}, kE + "solve expects (A, b)"},
      {"solve", {Arr2({{1}}), I(1)}, kE + "solve: both arguments must be ndarrays"},
      {"solve", {I(1), Arr({1})}, kE + "solve: both arguments must be ndarrays"},
      {"solve", {Filled(Shape(2, 3), 1), Arr({1, 2})}, kE + "solve: A must be a square matrix"},
      {"solve", {Filled(Shape(2, 3), 1), Filled(Shape(5, 5), 1)}, kE + "solve: A must be a square matrix"},
      {"solve", {Arr({1, 2}), Arr({1, 2})}, kE + "solve: A must be a square matrix"},
      {"solve", {Arr2({{2, 0}, {0, 4}}), Filled(Shape(2, 2), 1)}, kE + "solve: b must be a length-2 vector"},
      {"solve", {Arr2({{2, 0}, {0, 4}}), Arr({1, 2, 3})}, kE + "solve: b must be a length-2 vector"},
      {"solve", {Arr2({{2, 0}, {0, 4}}), Filled(Shape(2, 0), 1)}, kE + "solve: b must be a length-2 vector"},
      {"solve", {Filled(Shape(0, 0), 1), Filled(Shape(0, 2), 1)}, kE + "solve: b must be a length-0 vector"},
      {"solve", {Arr2({{1, 2}, {2, 4}}), Arr({1, 1})}, kE + "solve: " + kSingular},
  });
}

TEST(Solve, WellConditionedRandomSystem) {
  const int64_t n = 50;
  std::vector<double> a = DiagonallyDominant(n, 11);
  std::mt19937_64 g(12);
  std::uniform_real_distribution<double> u(-10, 10);
  std::vector<double> b(n);
  for (double& v : b) v = u(g);
  for (bool column : {false, true}) {
    ObjectPtr B = column ? Matrix(n, 1, b) : Arr(b);
    ObjectPtr x = Call("solve", {Matrix(n, n, a), B});
    ASSERT_NE(asArray(x), nullptr) << Text(x);
    EXPECT_EQ(asArray(x)->shape, column ? Shape(n, 1) : Shape(n));
    std::vector<double> xs = DataOf(x);
    for (int64_t i = 0; i < n; i++) {
      double s = 0;
      for (int64_t k = 0; k < n; k++) s += a[i * n + k] * xs[k];
      EXPECT_NEAR(s, b[i], 1e-12) << "row " << i;
    }
  }
}

TEST(Linalg, ArgumentsUnchangedAndResultsFresh) {
  ObjectPtr A = Arr2({{4, 7}, {2, 6}});
  ObjectPtr b = Arr({1, 2});
  ObjectPtr bc = Arr2({{1}, {2}});
  std::string before = Show(A) + Show(b) + Show(bc);
  std::vector<ObjectPtr> results = {Call("transpose", {A}), Call("inv", {A}), Call("solve", {A, b}),
                                    Call("solve", {A, bc}), Call("det", {A})};
  EXPECT_EQ(Show(A) + Show(b) + Show(bc), before);
  for (const ObjectPtr& r : results) {
    if (ndarray* ra = asArray(r)) {
      for (int64_t i = 0; i < ra->size(); i++) ra->ptr()[i] = -99;
    }
  }
  EXPECT_EQ(Show(A) + Show(b) + Show(bc), before);
  // A refused call leaves its arguments alone as well.
  ObjectPtr S = Arr2({{1, 2}, {2, 4}});
  Call("inv", {S});
  Call("solve", {S, b});
  Call("det", {S});
  EXPECT_EQ(Show(S), "ndarray(shape=[2, 2], data=[[1, 2], [2, 4]])");
}

TEST(Linalg, DenseBridgeCopies) {
  ObjectPtr v = Arr({1, 2, 3});
  Dense d;
  EXPECT_EQ(Text(toDense(*asArray(v), &d)), kE + "expected a 2-D array, got 1-D");
  ASSERT_EQ(to2D(*asArray(v), &d), nullptr);
  EXPECT_EQ(d.rows, 3);
  EXPECT_EQ(d.cols, 1);
  EXPECT_NE(d.data.data(), asArray(v)->ptr());
  d.data[0] = 9;
  EXPECT_EQ(Show(v), "ndarray(shape=[3], data=[1, 2, 3])");
  ArrayPtr back = fromDense(std::move(d));
  EXPECT_EQ(arrString(*back), "ndarray(shape=[3, 1], data=[[9], [2], [3]])");
}

// The infinity norm taken during the copy is LAPACK's, bit for bit: the
// condition estimate, and so the refusal text, depends on it.
TEST(Linalg, CopyTakesLapacksInfinityNorm) {
  const int64_t rows = 37, cols = 29;
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> mant(-1, 1);
  std::uniform_int_distribution<int> exp(-40, 40);
  std::vector<double> v(rows * cols);
  for (double& x : v) x = std::ldexp(mant(g), exp(g));
  for (int withNaN : {0, 1}) {
    if (withNaN) v[20 * cols + 3] = NAN;
    ObjectPtr a = Matrix(rows, cols, v);
    Dense d;
    double norm = -1;
    ASSERT_EQ(toDense(*asArray(a), &d, &norm), nullptr);
    double want = LAPACKE_dlange_work(LAPACK_ROW_MAJOR, 'I', rows, cols, v.data(), cols, nullptr);
    if (withNaN) {
      EXPECT_TRUE(std::isnan(norm) && std::isnan(want));
    } else {
      EXPECT_EQ(norm, want);
    }
    EXPECT_EQ(std::memcmp(d.data.data(), v.data(), v.size() * sizeof(double)), 0);
  }
}

// Several host threads at once, each on matrices large enough for the
// library to use its own workers, must get the results of a lone call (and
// finish: without the module's turn-taking the library's shared workers can
// stall such calls for minutes).
TEST(Linalg, ConcurrentCallsAgreeWithSerialOnes) {
  const int64_t n = 160;
  std::vector<double> a = DiagonallyDominant(n, 21);
  std::vector<double> b(n, 1);
  ObjectPtr A = Matrix(n, n, a);
  ObjectPtr B = Arr(b);
  const std::string wantInv = Show(Call("inv", {A}));
  const std::string wantSolve = Show(Call("solve", {A, B}));
  const std::string wantMul = Show(Call("matmul", {A, A}));
  const double wantDet = FloatOf(Call("det", {Matrix(n, n, Diagonal(std::vector<double>(n, 1.5)))}));
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int it = 0; it < 2; it++) {
        bad[t] += Show(Call("inv", {A})) != wantInv;
        bad[t] += Show(Call("solve", {A, B})) != wantSolve;
        bad[t] += Show(Call("matmul", {A, A})) != wantMul;
        ObjectPtr d = Call("det", {Matrix(n, n, Diagonal(std::vector<double>(n, 1.5)))});
        auto* f = dynamic_cast<const object::Float*>(d.get());
        bad[t] += f == nullptr || f->Value != wantDet;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace veduveze::testing
