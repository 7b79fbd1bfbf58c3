// Linear algebra on square matrices (inverse, determinant, solve), through
// LAPACK's LU factorisation.
//
// LAPACK is column-major and the arrays are row-major, so LAPACK reading a
// copy of A in place sees A^T. The code works with that instead of paying
// for two transposing copies: A^T has the same determinant, its 1-norm is
// A's infinity norm (and likewise for the inverses, so its 1-norm condition
// estimate is A's infinity-norm one), the inverse of A^T read back row-major
// is the inverse of A, and A x = b is (A^T)^T x = b, a transposed solve.
#include <lapacke.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "plugins/veduveze/dense.h"
#include "plugins/veduveze/functions.h"

namespace veduveze {

namespace {

// A condition estimate above this refuses the inverse or the solution.
constexpr double kConditionTolerance = 1e16;

// LAPACK takes sizes as 32-bit ints. A square matrix beyond that could not be
// held in memory anyway; the test keeps a truncated size from ever reaching
// the library.
constexpr int64_t kLapackIntMax = INT32_MAX;

ObjectPtr notMatrix(const ndarray& a) {
  if (a.shape.ndim() == 2) return nullptr;
  return errf("expected a 2-D array, got %d-D", a.shape.ndim());
}

// Copies rows x cols `src` to `dst` and returns its infinity norm: the
// largest row sum of absolute values, each row summed in ascending order, a
// NaN sum winning. That is the value and the order of LAPACK's dlange('I');
// taking it during the copy saves a pass over the matrix. Eight rows run
// side by side so that their sums do not wait on one another.
double copyWithNorm(const double* src, double* dst, int64_t rows, int64_t cols) {
  double norm = 0;
  auto take = [&norm](double sum) {
    if (norm < sum || std::isnan(sum)) norm = sum;
  };
  constexpr int kRows = 8;
  int64_t i = 0;
  for (; i + kRows <= rows; i += kRows) {
    const double* s = src + i * cols;
    double* d = dst + i * cols;
    double sum[kRows] = {};
    for (int64_t j = 0; j < cols; j++) {
      for (int q = 0; q < kRows; q++) {
        double x = s[q * cols + j];
        d[q * cols + j] = x;
        sum[q] = sum[q] + std::fabs(x);
      }
    }
    for (int q = 0; q < kRows; q++) take(sum[q]);
  }
  for (; i < rows; i++) {
    double sum = 0;
    for (int64_t j = 0; j < cols; j++) {
      double x = src[i * cols + j];
      dst[i * cols + j] = x;
      sum = sum + std::fabs(x);
    }
    take(sum);
  }
  return norm;
}

// A rows x cols matrix over a fresh copy of a's elements, which the library
// may then overwrite; with `infNorm`, the copy also takes a's infinity norm.
ObjectPtr copyOut(const ndarray& a, int64_t rows, int64_t cols, Dense* out, double* infNorm) {
  ArrayOrError r = newArray(Shape(rows, cols), Init::kUninit);
  if (r.err) return r.err;
  if (infNorm != nullptr) {
    *infNorm = copyWithNorm(a.ptr(), r.arr->ptr(), rows, cols);
  } else if (a.size() > 0) {
    std::memcpy(r.arr->ptr(), a.ptr(), static_cast<size_t>(a.size()) * sizeof(double));
  }
  out->rows = rows;
  out->cols = cols;
  out->data = std::move(r.arr->data);
  return nullptr;
}

// The text of a refusal, formatted as printf's %.4e; an infinite estimate
// reads "+Inf".
std::string conditionText(double cond) {
  const char* head = "matrix singular or near-singular with condition number ";
  if (std::isinf(cond)) return std::string(head) + "+Inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4e", cond);
  return std::string(head) + buf;
}

// An LU factorisation of an n x n matrix, in place over `a` (as LAPACK reads
// the row-major copy of A, the factors of A^T), with its pivots.
struct Lu {
  int64_t n = 0;
  double* a = nullptr;
  std::vector<lapack_int> ipiv;
  bool singular = false;  // a pivot is exactly zero
};

void factorise(Lu* lu) {
  auto n = static_cast<lapack_int>(lu->n);
  lu->ipiv.resize(static_cast<size_t>(n));
  lapack_int info = LAPACKE_dgetrf_work(LAPACK_COL_MAJOR, n, n, lu->a, n, lu->ipiv.data());
  lu->singular = info > 0;
}

// Factorises A and estimates its condition number in the infinity norm, from
// `anorm`, A's infinity norm taken before the factors overwrote it. Returns
// the refusal text when A is exactly singular or the estimate exceeds the
// tolerance, else "". (A's infinity norm is the 1-norm of the A^T that
// LAPACK sees, and likewise for the inverses, so the 1-norm estimate on the
// factors of A^T is A's infinity-norm estimate.)
std::string factoriseChecked(Lu* lu, double anorm) {
  auto n = static_cast<lapack_int>(lu->n);
  factorise(lu);
  if (lu->singular) return conditionText(std::numeric_limits<double>::infinity());
  // A NaN anywhere makes the norm NaN: no estimate, no refusal, and the NaN
  // flows into the result. An infinite norm makes the reciprocal zero.
  double rcond;
  if (std::isnan(anorm)) {
    rcond = anorm;
  } else if (std::isinf(anorm)) {
    rcond = 0;
  } else {
    std::vector<double> work(4 * static_cast<size_t>(n));
    std::vector<lapack_int> iwork(static_cast<size_t>(n));
    LAPACKE_dgecon_work(LAPACK_COL_MAJOR, '1', n, lu->a, n, anorm, &rcond, work.data(), iwork.data());
  }
  double cond = 1 / rcond;
  if (cond > kConditionTolerance) return conditionText(cond);
  return std::string();
}

// Room for factors that are dropped after use. Ordinary heap memory: the
// allocator hands the same pages back on the next call, where an array
// buffer of this size would be a fresh mapping to fault in each time.
std::unique_ptr<double[]> scratch(int64_t n) { return std::unique_ptr<double[]>(new double[n * n]); }

// The determinant from the factors: the pivots' product under the
// permutation's sign. Mantissas and exponents are kept apart while
// multiplying, so no partial product overflows or underflows when the
// determinant itself is representable.
double determinant(const Lu& lu) {
  if (lu.singular) return 0.0;
  int64_t n = lu.n;
  const double* d = lu.a;
  double mant = 1;
  int64_t exp = 0;
  bool negative = false;
  for (int64_t i = 0; i < n; i++) {
    if (lu.ipiv[static_cast<size_t>(i)] != i + 1) negative = !negative;
    int e;
    mant = mant * std::frexp(d[i * n + i], &e);
    exp += e;
    mant = std::frexp(mant, &e);
    exp += e;
  }
  // Beyond these bounds the result is 0 or infinite whatever the mantissa.
  if (exp > 100000) exp = 100000;
  if (exp < -100000) exp = -100000;
  double det = std::ldexp(mant, static_cast<int>(exp));
  return negative ? -det : det;
}

bool isSquare(const ndarray& a) { return a.shape.ndim() == 2 && a.shape[0] == a.shape[1]; }

ObjectPtr tooLarge(const char* name) {
  return errf("%s: dimensions beyond %d are not supported", name, kLapackIntMax);
}

// The inverse solves A^T Y = I against the factors that LAPACK holds (those
// of A^T): Y = A^-T column-major is A^-1 row-major. Triangular solves on the
// identity take a fifth less time here than LAPACK's in-place dgetri.
ObjectPtr invert(const ndarray& a) {
  int64_t n = a.shape[0];
  if (n == 0) {
    ArrayOrError r = newArray(Shape(0, 0), Init::kZero);
    return r.err ? r.err : wrap(std::move(r.arr));
  }
  if (n > kLapackIntMax) return tooLarge("inv");
  std::unique_ptr<double[]> copy = scratch(n);
  double anorm = copyWithNorm(a.ptr(), copy.get(), n, n);
  ArrayOrError inverse = newArray(Shape(n, n), Init::kZero);
  if (inverse.err) return inverse.err;
  double* y = inverse.arr->ptr();
  Lu lu;
  lu.n = n;
  lu.a = copy.get();
  {
    std::lock_guard<std::mutex> lock(libraryLock());
    std::string refused = factoriseChecked(&lu, anorm);
    if (!refused.empty()) return errf("inv: %v", refused);
    for (int64_t i = 0; i < n; i++) y[i * n + i] = 1;
    auto ni = static_cast<lapack_int>(n);
    LAPACKE_dgetrs_work(LAPACK_COL_MAJOR, 'N', ni, ni, lu.a, ni, lu.ipiv.data(), y, ni);
  }
  return wrap(std::move(inverse.arr));
}

double determinantOf(const ndarray& a) {
  int64_t n = a.shape[0];
  std::unique_ptr<double[]> copy = scratch(n);
  std::memcpy(copy.get(), a.ptr(), static_cast<size_t>(n * n) * sizeof(double));
  Lu lu;
  lu.n = n;
  lu.a = copy.get();
  {
    std::lock_guard<std::mutex> lock(libraryLock());
    factorise(&lu);
  }
  return determinant(lu);
}

ObjectPtr solveSystem(const ndarray& A, const ndarray& b) {
  int64_t n = A.shape[0];
  if (n == 0) {
    ArrayOrError r = newArray(b.shape, Init::kZero);
    return r.err ? r.err : wrap(std::move(r.arr));
  }
  if (n > kLapackIntMax) return tooLarge("solve");
  std::unique_ptr<double[]> copy = scratch(n);
  double anorm = copyWithNorm(A.ptr(), copy.get(), n, n);
  // x starts as b's copy and is overwritten with the solution in place.
  Dense x;
  if (ObjectPtr err = to2D(b, &x)) return err;
  Lu lu;
  lu.n = n;
  lu.a = copy.get();
  {
    std::lock_guard<std::mutex> lock(libraryLock());
    std::string refused = factoriseChecked(&lu, anorm);
    if (!refused.empty()) return errf("solve: %v", refused);
    auto ni = static_cast<lapack_int>(n);
    LAPACKE_dgetrs_work(LAPACK_COL_MAJOR, 'T', ni, 1, lu.a, ni, lu.ipiv.data(), x.data.data(), ni);
  }
  ArrayPtr res = fromDense(std::move(x));
  if (b.shape.ndim() == 1) res->shape = Shape(n);
  return wrap(std::move(res));
}

}  // namespace

std::mutex& libraryLock() {
  static std::mutex mu;
  return mu;
}

ObjectPtr toDense(const ndarray& a, Dense* out, double* infNorm) {
  if (ObjectPtr err = notMatrix(a)) return err;
  return copyOut(a, a.shape[0], a.shape[1], out, infNorm);
}

ObjectPtr to2D(const ndarray& a, Dense* out) {
  if (a.shape.ndim() == 1) return copyOut(a, a.shape[0], 1, out, nullptr);
  return toDense(a, out);
}

ArrayPtr fromDense(Dense&& m) {
  auto a = std::make_shared<ndarray>();
  a->shape = Shape(m.rows, m.cols);
  a->data = std::move(m.data);
  m.rows = m.cols = 0;
  return a;
}

ObjectPtr fnInv(Args args) {
  ndarray* a = arg1Array(args);
  if (a == nullptr) return errf("inv expects 1 ndarray");
  if (!isSquare(*a)) return errf("inv: matrix must be square");
  try {
    return invert(*a);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

ObjectPtr fnDet(Args args) {
  ndarray* a = arg1Array(args);
  if (a == nullptr) return errf("det expects 1 ndarray");
  if (!isSquare(*a)) return errf("det: matrix must be square");
  int64_t n = a->shape[0];
  if (n == 0) return std::make_shared<object::Float>(1.0);
  if (n > kLapackIntMax) return tooLarge("det");
  try {
    return std::make_shared<object::Float>(determinantOf(*a));
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

ObjectPtr fnSolve(Args args) {
  if (args.size() != 2) return errf("solve expects (A, b)");
  ndarray* A = asArray(args[0]);
  ndarray* b = asArray(args[1]);
  if (A == nullptr || b == nullptr) return errf("solve: both arguments must be ndarrays");
  if (!isSquare(*A)) return errf("solve: A must be a square matrix");
  int64_t n = A->shape[0];
  int64_t bcols = b->shape.ndim() == 2 ? b->shape[1] : 1;
  if (b->shape[0] != n || bcols != 1) return errf("solve: b must be a length-%d vector", n);
  try {
    return solveSystem(*A, *b);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
}

}  // namespace veduveze
