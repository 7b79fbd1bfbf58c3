// Linear algebra on square matrices (inverse, determinant, solve) through
// the LU factorisation of A itself (lu.h).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "plugins/veduveze/condition.h"
#include "plugins/veduveze/dense.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/lu.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze {

namespace {

// A condition estimate above this refuses the inverse or the solution.
constexpr double kConditionTolerance = 1e16;

ObjectPtr notMatrix(const ndarray& a) {
  if (a.shape.ndim() == 2) return nullptr;
  return errf("expected a 2-D array, got %d-D", a.shape.ndim());
}

// Rows [lo, hi) of rows x cols `src` copied to `dst`, with each row's sum
// of absolute values, in ascending order, into sums[row]. Eight rows run
// side by side so that their sums do not wait on one another.
void copyRowsWithSums(const double* src, double* dst, int64_t lo, int64_t hi, int64_t cols, double* sums) {
  constexpr int kRows = 8;
  int64_t i = lo;
  for (; i + kRows <= hi; i += kRows) {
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
    for (int q = 0; q < kRows; q++) sums[i + q] = sum[q];
  }
  for (; i < hi; i++) {
    double sum = 0;
    for (int64_t j = 0; j < cols; j++) {
      double x = src[i * cols + j];
      dst[i * cols + j] = x;
      sum = sum + std::fabs(x);
    }
    sums[i] = sum;
  }
}

// Rows a parallel copy gives each task at least: one thread alone cannot
// stream a large matrix at the memory's speed.
int64_t minParallelRows(int64_t cols) { return cols > 0 ? (parThreshold + cols - 1) / cols : parThreshold; }

// Copies rows x cols `src` to `dst` and returns its infinity norm: the
// largest row sum of absolute values, each row summed in ascending order, a
// NaN sum winning. That is the value and the order of LAPACK's dlange('I');
// taking it during the copy saves a pass over the matrix. The rows are
// copied in parallel blocks; the largest sum is taken afterwards in row
// order, so the result does not depend on the blocks.
double copyWithNorm(const double* src, double* dst, int64_t rows, int64_t cols) {
  std::vector<double> sums(static_cast<size_t>(rows));
  parallelFor(rows, minParallelRows(cols),
              [&](int64_t lo, int64_t hi) { copyRowsWithSums(src, dst, lo, hi, cols, sums.data()); });
  double norm = 0;
  for (double sum : sums) {
    if (norm < sum || std::isnan(sum)) norm = sum;
  }
  return norm;
}

// Copies rows x cols `src` to `dst` in parallel row blocks.
void copyRows(const double* src, double* dst, int64_t rows, int64_t cols) {
  if (rows == 0 || cols == 0) return;
  parallelFor(rows, minParallelRows(cols), [&](int64_t lo, int64_t hi) {
    std::memcpy(dst + lo * cols, src + lo * cols, static_cast<size_t>((hi - lo) * cols) * sizeof(double));
  });
}

// A rows x cols matrix over a fresh copy of a's elements, which the library
// may then overwrite; with `infNorm`, the copy also takes a's infinity norm.
ObjectPtr copyOut(const ndarray& a, int64_t rows, int64_t cols, Dense* out, double* infNorm) {
  ArrayOrError r = newArray(Shape(rows, cols), Init::kUninit);
  if (r.err) return r.err;
  if (infNorm != nullptr) {
    *infNorm = copyWithNorm(a.ptr(), r.arr->ptr(), rows, cols);
  } else if (a.size() > 0) {
    copyRows(a.ptr(), r.arr->ptr(), rows, cols);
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

// The factors of A, in place over a copy of it, and their row interchanges.
struct Lu {
  int64_t n = 0;
  std::unique_ptr<Scratch> a;
  std::vector<int64_t> piv;
};

// Copies A and factorises the copy; with `anorm`, also takes A's infinity
// norm on the way.
void factorise(const ndarray& A, Lu* lu, double* anorm) {
  int64_t n = A.shape[0];
  lu->n = n;
  lu->a = std::make_unique<Scratch>(n * n);
  if (anorm != nullptr) {
    *anorm = copyWithNorm(A.ptr(), lu->a->get(), n, n);
  } else {
    copyRows(A.ptr(), lu->a->get(), n, n);
  }
  lu->piv.resize(static_cast<size_t>(n));
  luFactor(lu->a->get(), n, lu->piv.data());
}

// The refusal text when the factors are exactly singular, else "".
std::string singularText(const Lu& lu) {
  if (luSingular(lu.a->get(), lu.n)) return conditionText(std::numeric_limits<double>::infinity());
  return std::string();
}

// The refusal text when the condition number estimated in the infinity norm
// exceeds the tolerance, else "". anorm: A's infinity norm. A NaN anywhere
// makes the norm NaN: no estimate, no refusal, and the NaN flows into the
// result. An infinite norm makes the reciprocal zero. split: the estimate
// may use the pool (not when it runs beside other work there).
std::string conditionRefusal(const Lu& lu, double anorm, bool split) {
  double rcond;
  if (std::isnan(anorm)) {
    rcond = anorm;
  } else if (std::isinf(anorm)) {
    rcond = 0;
  } else {
    rcond = reciprocalCondition(lu.a->get(), lu.n, anorm, split);
  }
  double cond = 1 / rcond;
  if (cond > kConditionTolerance) return conditionText(cond);
  return std::string();
}

bool isSquare(const ndarray& a) { return a.shape.ndim() == 2 && a.shape[0] == a.shape[1]; }

ObjectPtr invert(const ndarray& a) {
  int64_t n = a.shape[0];
  if (n == 0) {
    ArrayOrError r = newArray(Shape(0, 0), Init::kZero);
    return r.err ? r.err : wrap(std::move(r.arr));
  }
  Lu lu;
  double anorm;
  factorise(a, &lu, &anorm);
  std::string refused = singularText(lu);
  if (!refused.empty()) return errf("inv: %v", refused);
  ArrayOrError inverse = newArray(Shape(n, n), Init::kUninit);
  if (inverse.err) return inverse.err;
  // The estimate runs beside the inverse: both only read the factors, and a
  // refusal drops the inverse.
  luInverse(lu.a->get(), n, lu.piv.data(), inverse.arr->ptr(), [&] { refused = conditionRefusal(lu, anorm, false); });
  if (!refused.empty()) return errf("inv: %v", refused);
  return wrap(std::move(inverse.arr));
}

ObjectPtr determinantOf(const ndarray& a) {
  if (a.shape[0] == 0) return std::make_shared<object::Float>(1.0);
  Lu lu;
  factorise(a, &lu, nullptr);
  return std::make_shared<object::Float>(luDeterminant(lu.a->get(), lu.n, lu.piv.data()));
}

ObjectPtr solveSystem(const ndarray& A, const ndarray& b) {
  int64_t n = A.shape[0];
  if (n == 0) {
    ArrayOrError r = newArray(b.shape, Init::kZero);
    return r.err ? r.err : wrap(std::move(r.arr));
  }
  Lu lu;
  double anorm;
  factorise(A, &lu, &anorm);
  std::string refused = singularText(lu);
  if (refused.empty()) refused = conditionRefusal(lu, anorm, true);
  if (!refused.empty()) return errf("solve: %v", refused);
  // x starts as b's copy and is overwritten with the solution in place.
  Dense x;
  if (ObjectPtr err = to2D(b, &x)) return err;
  luSolve(lu.a->get(), n, lu.piv.data(), x.data.data());
  ArrayPtr res = fromDense(std::move(x));
  if (b.shape.ndim() == 1) res->shape = Shape(n);
  return wrap(std::move(res));
}

}  // namespace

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
  try {
    return determinantOf(*a);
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
