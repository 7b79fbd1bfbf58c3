#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "plugins/veduveze/condition.h"
#include "plugins/veduveze/dense.h"
#include "plugins/veduveze/kernel.h"
#include "plugins/veduveze/lu.h"
#include "tests/test_util.h"

// Reference LAPACK (linked into the tests only), as the oracle of the
// condition estimate and of the infinity norm.
extern "C" {
void dgecon_(const char* norm, const int* n, const double* a, const int* lda, const double* anorm, double* rcond,
             double* work, int* iwork, int* info, size_t normLen);
double dlange_(const char* norm, const int* m, const int* n, const double* a, const int* lda, double* work,
               size_t normLen);
}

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

// head, then "matrix singular or near-singular with condition number " and
// a number in %.4e form with a positive exponent.
bool IsConditionText(const std::string& text, const std::string& head) {
  std::string prefix = head + "matrix singular or near-singular with condition number ";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  std::string num = text.substr(prefix.size());
  auto digit = [&](size_t i) { return i < num.size() && std::isdigit(static_cast<unsigned char>(num[i])); };
  if (num.size() < 10 || num[0] == '0' || !digit(0) || num[1] != '.') return false;
  for (size_t i = 2; i < 6; i++) {
    if (!digit(i)) return false;
  }
  if (num.compare(6, 2, "e+") != 0 || num.size() < 10 || num.size() > 11) return false;
  for (size_t i = 8; i < num.size(); i++) {
    if (!digit(i)) return false;
  }
  return true;
}

// The instruction-set levels this processor runs.
std::vector<Isa> Levels() {
  std::vector<Isa> levels = {Isa::kBase};
  if (detectIsa() >= Isa::kAvx2) levels.push_back(Isa::kAvx2);
  if (detectIsa() >= Isa::kAvx512) levels.push_back(Isa::kAvx512);
  return levels;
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
      // Pivot 4 after the interchange; every step exact.
      {"inv", {Arr2({{2, 1}, {4, 4}})}, "ndarray(shape=[2, 2], data=[[1, -0.25], [-1, 0.5]])"},
      {"inv", {Filled(Shape(0, 0), 1)}, "ndarray(shape=[0, 0], data=[])"},
      {"inv", {Arr({1, 2})}, kE + "inv: matrix must be square"},
      {"inv", {Filled(Shape(2, 3), 1)}, kE + "inv: matrix must be square"},
      {"inv", {Filled(Shape(0, 3), 1)}, kE + "inv: matrix must be square"},
      {"inv", {}, kE + "inv expects 1 ndarray"},
      {"inv", {F(2)}, kE + "inv expects 1 ndarray"},
      {"inv", {Arr2({{1, 2}, {2, 4}})}, kE + "inv: " + kSingular},
      {"inv", {Arr2({{0, 0}, {0, 0}})}, kE + "inv: " + kSingular},
      // An infinite norm gives an infinite estimate; a NaN gives none and
      // flows into the result.
      {"inv", {Arr2({{INFINITY, 0}, {0, 1}})}, kE + "inv: " + kSingular},
      {"inv", {Arr2({{NAN, 0}, {0, 1}})}, "ndarray(shape=[2, 2], data=[[NaN, NaN], [NaN, NaN]])"},
  });
  std::vector<double> q = DataOf(Call("inv", {Arr2({{1, 2}, {3, 4}})}));
  const double want[] = {-2, 1, 1.5, -0.5};
  for (int i = 0; i < 4; i++) EXPECT_NEAR(q[i], want[i], 1e-15);
  // Rounding leaves the last pivot of this singular matrix a little off
  // zero: refused by the estimate instead.
  std::string text = Text(Call("inv", {Arr2({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}})}));
  EXPECT_TRUE(IsConditionText(text, kE + "inv: ")) << text;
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
  std::string text = Text(Call("inv", {near}));
  EXPECT_TRUE(IsConditionText(text, kE + "inv: ")) << text;
  // Four times better conditioned (about 4.5e15): under the limit.
  double e4 = std::ldexp(1, -50);
  ObjectPtr ok = Call("inv", {Arr2({{1, 1}, {1, 1 + e4}})});
  ASSERT_NE(asArray(ok), nullptr) << Text(ok);
  EXPECT_EQ(DataOf(ok)[1], -std::ldexp(1, 50));
}

// The largest entry of a . inv(A) - I, a the elements of the n x n A.
double InverseResidual(const std::vector<double>& a, const ObjectPtr& A, int64_t n) {
  std::vector<double> q = DataOf(Call("inv", {A}));
  if (q.size() != static_cast<size_t>(n * n)) return INFINITY;
  double worst = 0;
  for (int64_t i = 0; i < n; i++) {
    for (int64_t j = 0; j < n; j++) {
      double s = 0;
      for (int64_t k = 0; k < n; k++) s += a[i * n + k] * q[k * n + j];
      worst = std::max(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
    }
  }
  return worst;
}

TEST(Inv, WellConditionedRandomMatrix) {
  const int64_t n = 50;
  std::vector<double> a = DiagonallyDominant(n, 7);
  ObjectPtr A = Matrix(n, n, a);
  EXPECT_LT(InverseResidual(a, A, n), 1e-14);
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
// One block of rows, and (300 x 157) blocks copied in parallel.
TEST(Linalg, CopyTakesLapacksInfinityNorm) {
  for (auto [rows, cols] : {std::pair<int64_t, int64_t>{37, 29}, {300, 157}}) {
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> mant(-1, 1);
    std::uniform_int_distribution<int> exp(-40, 40);
    std::vector<double> v(rows * cols);
    for (double& x : v) x = std::ldexp(mant(g), exp(g));
    for (int withNaN : {0, 1}) {
      if (withNaN) v[(rows / 2 + 1) * cols + 3] = NAN;
      ObjectPtr a = Matrix(rows, cols, v);
      Dense d;
      double norm = -1;
      ASSERT_EQ(toDense(*asArray(a), &d, &norm), nullptr);
      // Row-major A read column-major is A^T, whose 1-norm is A's infinity norm.
      int m = cols, nn = rows;
      double want = dlange_("1", &m, &nn, v.data(), &m, nullptr, 1);
      if (withNaN) {
        EXPECT_TRUE(std::isnan(norm) && std::isnan(want));
      } else {
        EXPECT_EQ(norm, want);
      }
      EXPECT_EQ(std::memcmp(d.data.data(), v.data(), v.size() * sizeof(double)), 0);
    }
  }
}

// Several host threads at once, each on matrices large enough for the
// library to use its own workers, must get the results of a lone call (and
// finish: without the module's turn-taking the library's shared workers can
// stall such calls for minutes).
TEST(Linalg, ConcurrentCallsAgreeWithSerialOnes) {
  const int64_t n = 300;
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

// Each value against an LU of A with row interchanges by hand:
// [[4e-320, 0], [0, 2]]: pivot 4e-320, multiplier 0 / 4e-320 = 0 (divided:
// the reciprocal of a subnormal overflows), u22 = 2.
// [[4e-320, 0], [1, 2]]: rows swapped, pivot 1, multiplier 4e-320,
// u22 = -8e-320, one interchange.
// [[1e-309, 4e-320], [1e-309, 1e308]]: the first of two equal magnitudes,
// multiplier 1e-309 / 1e-309 = 1, u22 = 1e308; 1e-309 is subnormal, so the
// product shows its rounding.
// [[4, 7], [2, 6]]: multiplier 0.5, u22 = 6 - 3.5 = 2.5, 4 * 2.5.
// [[1, 3], [0.1, 2.5]]: multiplier 0.1, u22 = 2.5 - 0.30000000000000004.
TEST(Det, LuOfTheMatrixItself) {
  struct Case {
    std::vector<std::vector<double>> a;
    const char* want;  // %.17g
  };
  const Case cases[] = {
      // The subnormal nearest 8e-320.
      {{{4e-320, 0}, {0, 2}}, "7.999910937461464e-320"},
      {{{4e-320, 0}, {1, 2}}, "7.999910937461464e-320"},
      {{{1e-309, 4e-320}, {1e-309, 1e308}}, "0.10000000000000019"},
      {{{4, 7}, {2, 6}}, "10"},
      {{{1, 3}, {0.1, 2.5}}, "2.2000000000000002"},
      {{{-3.5}}, "-3.5"},
      {{{5e-324}}, "4.9406564584124654e-324"},
      {{{0}}, "0"},
      {{{INFINITY}}, "inf"},
  };
  for (const Case& c : cases) {
    char got[64];
    std::snprintf(got, sizeof got, "%.17g", FloatOf(Call("det", {Arr2(c.a)})));
    EXPECT_STREQ(got, c.want) << Show(Arr2(c.a));
  }
  EXPECT_EQ(FloatOf(Call("det", {Arr2({{4e-320, 0}, {0, 2}})})), 8e-320);
  EXPECT_EQ(FloatOf(Call("det", {Arr2({{4e-320, 0}, {1, 2}})})), 8e-320);
  EXPECT_EQ(FloatOf(Call("det", {Arr2({{1e-309, 4e-320}, {1e-309, 1e308}})})), 0.10000000000000019);
  EXPECT_EQ(FloatOf(Call("det", {Arr2({{4, 7}, {2, 6}})})), 10.0);
  EXPECT_EQ(FloatOf(Call("det", {Arr2({{1, 3}, {0.1, 2.5}})})), 2.2);
  // 3 x 3: against the exact determinant.
  struct Near {
    std::vector<std::vector<double>> a;
    double want;
  };
  const Near near[] = {
      {{{1, 2, 3}, {4, 5, 6}, {7, 8, 10}}, -3},
      {{{0, 2, 1}, {3, 0, 4}, {5, 6, 0}}, 58},
      {{{1e-300, 0, 0}, {0, 1e300, 0}, {0, 1, 2}}, 2},
      {{{2, 1, 1}, {4, 3, 3}, {8, 7, 9}}, 4},
  };
  for (const Near& c : near) {
    EXPECT_NEAR(FloatOf(Call("det", {Arr2(c.a)})), c.want, 1e-14 * std::fabs(c.want)) << Show(Arr2(c.a));
  }
}

// A random n x n matrix of entries in [-1, 1]: pivoting has work to do.
std::vector<double> Random(int64_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> a(n * n);
  for (double& x : a) x = u(g);
  return a;
}

// The factors, row-major, and their pivots.
struct Factored {
  std::vector<double> lu;
  std::vector<int64_t> piv;
  double anorm = 0;
};

Factored Factor(const std::vector<double>& a, int64_t n) {
  Factored f{a, std::vector<int64_t>(n), 0};
  for (int64_t i = 0; i < n; i++) {
    double sum = 0;
    for (int64_t j = 0; j < n; j++) sum = sum + std::fabs(a[i * n + j]);
    if (f.anorm < sum) f.anorm = sum;
  }
  luFactor(f.lu.data(), n, f.piv.data());
  return f;
}

// Reference LAPACK's estimate on the same factors (column-major).
double ReferenceRcond(Factored& f, int64_t n) {
  std::vector<double> col(n * n);
  for (int64_t i = 0; i < n; i++) {
    for (int64_t j = 0; j < n; j++) col[i + j * n] = f.lu[i * n + j];
  }
  int ni = static_cast<int>(n), info = 0;
  double want = -1;
  std::vector<double> work(4 * n);
  std::vector<int> iwork(n);
  dgecon_("I", &ni, col.data(), &ni, &f.anorm, &want, work.data(), iwork.data(), &info, 1);
  return want;
}

std::string ConditionText(double rcond) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4e", 1 / rcond);
  return buf;
}

// The estimate against reference LAPACK's dgecon fed the same factors
// (transposed into its column-major layout): the same reciprocal, so the
// same refusal text.
TEST(Condition, MatchesReferenceDgecon) {
  std::vector<std::pair<int64_t, std::vector<double>>> cases;
  for (int64_t n : {1, 2, 3, 7, 40, 129, 300}) cases.push_back({n, Random(n, 100 + n)});
  for (int64_t n : {5, 12, 14}) {
    std::vector<double> h(n * n);
    for (int64_t i = 0; i < n; i++) {
      for (int64_t j = 0; j < n; j++) h[i * n + j] = 1.0 / static_cast<double>(i + j + 1);
    }
    cases.push_back({n, h});
  }
  // Rank deficient but for rounding, and rank deficient plus a nudge.
  cases.push_back({3, {1, 2, 3, 4, 5, 6, 7, 8, 9}});
  for (double nudge : {1e-10, 1e-14, 1e-17}) {
    const int64_t n = 60;
    std::vector<double> a = Random(n, 7);
    for (int64_t j = 0; j < n; j++) a[(n - 1) * n + j] = a[j] + a[n + j] + (j == 3 ? nudge : 0);
    cases.push_back({n, a});
  }
  // Entries of wildly different sizes, so the solves need their scaling.
  {
    const int64_t n = 30;
    std::vector<double> a = Random(n, 9);
    for (int64_t i = 0; i < n; i++) {
      for (int64_t j = 0; j < n; j++) a[i * n + j] = std::ldexp(a[i * n + j], static_cast<int>((i * 37 + j * 11) % 300) - 150);
    }
    cases.push_back({n, a});
    std::vector<double> b(n * n, 0);
    for (int64_t i = 0; i < n; i++) {
      b[i * n + i] = std::ldexp(1, -1000 + static_cast<int>(i));
      if (i + 1 < n) b[i * n + i + 1] = 1e300;
    }
    cases.push_back({n, b});
  }
  for (const auto& [n, a] : cases) {
    Factored f = Factor(a, n);
    if (luSingular(f.lu.data(), n)) continue;
    double want = ReferenceRcond(f, n);
    // The same bits with each level's vector code.
    for (Isa isa : Levels()) {
      ScopedIsa level(isa);
      double got = reciprocalCondition(f.lu.data(), n, f.anorm);
      EXPECT_EQ(ConditionText(got), ConditionText(want)) << "n = " << n << " a[0] = " << a[0];
      EXPECT_EQ(got, want) << "n = " << n << " a[0] = " << a[0] << " isa " << static_cast<int>(isa);
    }
  }
}

// Large factors, whose plain triangular solves are split over the pool:
// the estimate keeps reference LAPACK's digits at every thread count, and
// beside other work on the pool (where the caller runs the blocks alone).
TEST(Condition, SplitSolvesKeepTheReferenceDigits) {
  std::vector<std::pair<int64_t, std::vector<double>>> cases;
  for (int64_t n : {384, 519, 1000}) cases.push_back({n, Random(n, 300 + n)});
  // Diagonally dominant: the growth bounds pass, so every solve is a plain
  // one and splits (random matrices take the scaled column-by-column path).
  for (int64_t n : {384, 519, 1000}) {
    std::vector<double> a = Random(n, 400 + n);
    for (int64_t i = 0; i < n; i++) a[i * n + i] += static_cast<double>(n);
    cases.push_back({n, a});
  }
  {
    // Nearly rank deficient: a large estimate, read from a refusal's text.
    const int64_t n = 450;
    std::vector<double> a = Random(n, 11);
    for (int64_t j = 0; j < n; j++) a[(n - 1) * n + j] = a[j] + a[n + j] + (j == 5 ? 1e-12 : 0);
    cases.push_back({n, a});
  }
  for (const auto& [n, a] : cases) {
    Factored f = Factor(a, n);
    ASSERT_FALSE(luSingular(f.lu.data(), n));
    double want = ReferenceRcond(f, n);
    for (int64_t procs : {2, 3, 8}) {
      ScopedMaxProcs p(procs);
      EXPECT_EQ(reciprocalCondition(f.lu.data(), n, f.anorm), want) << "n = " << n << " procs " << procs;
      EXPECT_EQ(reciprocalCondition(f.lu.data(), n, f.anorm, false), want) << "n = " << n;
    }
    // The split solves' block updates with each level's vector code.
    for (Isa isa : Levels()) {
      ScopedIsa level(isa);
      EXPECT_EQ(reciprocalCondition(f.lu.data(), n, f.anorm), want) << "n = " << n << " isa " << static_cast<int>(isa);
    }
    double nested = -1;
    parallelFor(2, 1, [&](int64_t lo, int64_t) {
      if (lo == 0) nested = reciprocalCondition(f.lu.data(), n, f.anorm);
    });
    EXPECT_EQ(nested, want) << "n = " << n;
  }
}

// The split triangular solves against the serial ones, bit for bit, in
// both directions and both triangles, at every level and several thread
// counts; x has zeros, whose columns the solves skip. (The estimate itself
// hardly shows the plain solves' last bits: it keeps only their signs and
// their largest entry.)
TEST(Condition, SplitSolvesAreTheSerialOnes) {
  for (int64_t n : {384, 519, 1000}) {
    std::vector<double> a = Random(n, 500 + n);
    for (int64_t i = 0; i < n; i++) a[i * n + i] += static_cast<double>(n);
    Factored f = Factor(a, n);
    std::vector<double> b(n);
    std::mt19937_64 g(n);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int64_t i = 0; i < n; i++) b[i] = i % 7 == 3 ? 0 : u(g);
    for (bool upper : {false, true}) {
      for (bool trans : {false, true}) {
        std::vector<double> want = b;
        triangularSolveForTest(f.lu.data(), n, upper, trans, false, want.data());
        for (Isa isa : Levels()) {
          ScopedIsa level(isa);
          for (int64_t procs : {2, 3, 8}) {
            ScopedMaxProcs p(procs);
            std::vector<double> got = b;
            triangularSolveForTest(f.lu.data(), n, upper, trans, true, got.data());
            EXPECT_EQ(0, std::memcmp(got.data(), want.data(), n * sizeof(double)))
                << "n = " << n << " upper " << upper << " trans " << trans << " isa " << static_cast<int>(isa)
                << " procs " << procs;
          }
        }
      }
    }
  }
}

// The bits of every result, as one string.
std::string Bits(const ObjectPtr& o) {
  if (ndarray* a = asArray(o)) return std::string(reinterpret_cast<const char*>(a->ptr()), a->size() * sizeof(double));
  if (auto* f = dynamic_cast<const object::Float*>(o.get())) {
    return std::string(reinterpret_cast<const char*>(&f->Value), sizeof(double));
  }
  return Text(o);
}

std::string LinalgBits(const ObjectPtr& A, const ObjectPtr& b) {
  return Bits(Call("inv", {A})) + Bits(Call("solve", {A, b})) + Bits(Call("det", {A}));
}

// Sizes of one tile, several, and ragged edges: the bits depend on the size
// alone, whatever the number of workers, and under other work at once.
TEST(Linalg, BitsIndependentOfThreadsAndLoad) {
  for (int64_t n : {1, 63, 300, 700}) {
    ObjectPtr A = Matrix(n, n, Random(n, 31 + n));
    std::vector<double> bv(n);
    for (int64_t i = 0; i < n; i++) bv[i] = std::sin(static_cast<double>(i));
    ObjectPtr b = Arr(bv);
    std::string want;
    {
      ScopedMaxProcs one(1);
      want = LinalgBits(A, b);
    }
    ASSERT_EQ(want.size(), static_cast<size_t>(n * n + n + 1) * sizeof(double)) << Text(Call("inv", {A}));
    for (int threads : {1, 2, 0}) {
      ScopedMaxProcs procs(threads > 0 ? threads : maxProcs);
      EXPECT_TRUE(LinalgBits(A, b) == want) << "n = " << n << ", threads " << threads;
    }
    // Under load: other threads keep the pool busy meanwhile.
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    ObjectPtr B = Matrix(200, 200, Random(200, 5));
    for (int t = 0; t < 3; t++) {
      load.emplace_back([&] {
        while (!stop.load()) Call("matmul", {B, B});
      });
    }
    for (int it = 0; it < 2; it++) {
      EXPECT_TRUE(LinalgBits(A, b) == want) << "n = " << n << " under load";
      EXPECT_TRUE(Bits(Call("det", {A})) == want.substr(want.size() - 8)) << "det";
      EXPECT_TRUE(Bits(Call("solve", {A, b})) == want.substr(n * n * 8, n * 8)) << "solve";
      EXPECT_TRUE(Bits(Call("inv", {A})) == want.substr(0, n * n * 8)) << "inv";
    }
    stop = true;
    for (auto& t : load) t.join();
  }
}

// inv and solve of a random matrix (pivoting throughout), with each level's
// kernels: small residuals; and the determinants that rest on the pivot and
// multiplier rules, exact at every level.
TEST(Linalg, ResidualsOfRandomSystems) {
  for (Isa isa : Levels()) {
    ScopedIsa level(isa);
    EXPECT_EQ(FloatOf(Call("det", {Arr2({{4, 7}, {2, 6}})})), 10.0);
    EXPECT_EQ(FloatOf(Call("det", {Arr2({{4e-320, 0}, {1, 2}})})), 8e-320);
    EXPECT_EQ(FloatOf(Call("det", {Arr2({{1e-309, 4e-320}, {1e-309, 1e308}})})), 0.10000000000000019);
    for (int64_t n : {2, 65, 300}) {
      SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)) + ", n = " + std::to_string(n));
      std::vector<double> a = Random(n, 77 + n);
      ObjectPtr A = Matrix(n, n, a);
      EXPECT_LT(InverseResidual(a, A, n), 1e-11);
      std::vector<double> b(n);
      for (int64_t i = 0; i < n; i++) b[i] = std::cos(static_cast<double>(i));
      std::vector<double> x = DataOf(Call("solve", {A, Arr(b)}));
      double res = 0;
      for (int64_t i = 0; i < n; i++) {
        double s = 0;
        for (int64_t k = 0; k < n; k++) s += a[i * n + k] * x[k];
        res = std::max(res, std::fabs(s - b[i]));
      }
      EXPECT_LT(res, 1e-11);
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Calls fn in a child process under an address-space limit of `room`
// bytes beyond what it uses: 0 when the call gave its result or refused
// for lack of memory, 2 when it did not refuse though `mustRefuse`, 1 when
// it gave anything else.
int CallUnderLimit(const char* fn, const std::vector<ObjectPtr>& args, size_t room, bool mustRefuse) {
  return InChild([&] {
    // No pool in the child: its workers did not survive the fork.
    maxProcs = 1;
    // Free heap memory left by earlier tests goes back first.
    malloc_trim(0);
    LimitAddressSpace(MappedBytes() + room);
    ObjectPtr r = Call(fn, args);
    std::string text = Text(r);
    // The result array's own allocation has its own message.
    bool refused = text == "ERROR: veduveze: out of memory" ||
                   text.rfind("ERROR: veduveze: cannot allocate an array of ", 0) == 0;
    bool ok = refused || asArray(r) != nullptr || dynamic_cast<const object::Float*>(r.get()) != nullptr;
    return !ok ? 1 : (mustRefuse && !refused) ? 2 : 0;
  });
}

// Every allocation of the drivers and the kernels is covered: under an
// address-space limit a call returns its result or the error value, never
// crashes, from too little room for the copy of A, through failures of the
// result and of the drivers' working memory, to enough for everything.
TEST(Linalg, OutOfMemoryIsAnErrorValue) {
  for (int64_t n : {1500, 3000}) {
    // 3000: each copy is beyond what the allocator can place inside the
    // address space it already holds, so with no room the call must refuse.
    ObjectPtr A = Matrix(n, n, DiagonallyDominant(n, 3));
    ObjectPtr b = Arr(std::vector<double>(n, 1));
    for (const char* fn : {"inv", "det", "solve"}) {
      std::vector<ObjectPtr> args =
          std::string(fn) == "solve" ? std::vector<ObjectPtr>{A, b} : std::vector<ObjectPtr>{A};
      if (n == 3000) {
        EXPECT_EQ(CallUnderLimit(fn, args, 1u << 20, true), 0) << fn << " with no room";
        continue;
      }
      for (size_t room = 1u << 20; room < (60u << 20); room += 4u << 20) {
        EXPECT_EQ(CallUnderLimit(fn, args, room, false), 0) << fn << " with " << (room >> 20) << " MB";
      }
    }
  }
}
#endif

}  // namespace
}  // namespace veduveze::testing
