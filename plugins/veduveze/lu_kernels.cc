// Eigen behind the LU blocks: no threads of its own, no assertions.
#define EIGEN_DONT_PARALLELIZE
#define EIGEN_NO_DEBUG
#include <Eigen/Core>

#include <cfloat>
#include <cmath>
#include <utility>

#include "plugins/veduveze/lu_kernels.h"

namespace veduveze {

namespace {

using Stride = Eigen::OuterStride<>;
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ColMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using RowMap = Eigen::Map<RowMat, 0, Stride>;
using ConstRowMap = Eigen::Map<const RowMat, 0, Stride>;
using ColMap = Eigen::Map<ColMat, 0, Stride>;
using ConstColMap = Eigen::Map<const ColMat, 0, Stride>;

void gemmMinus(int64_t m, int64_t n, int64_t k, const double* a, int64_t lda, const double* b, int64_t ldb,
               double* c, int64_t ldc) {
  if (m == 0 || n == 0 || k == 0) return;
  RowMap C(c, m, n, Stride(ldc));
  C.noalias() -= ConstRowMap(a, m, k, Stride(lda)) * ConstRowMap(b, k, n, Stride(ldb));
}

void trsmUnitLower(int64_t m, int64_t n, const double* l, int64_t ldl, double* b, int64_t ldb) {
  if (m == 0 || n == 0) return;
  RowMap B(b, m, n, Stride(ldb));
  ConstRowMap(l, m, m, Stride(ldl)).triangularView<Eigen::UnitLower>().solveInPlace(B);
}

void trsmUpper(int64_t m, int64_t n, const double* u, int64_t ldu, double* b, int64_t ldb) {
  if (m == 0 || n == 0) return;
  RowMap B(b, m, n, Stride(ldb));
  ConstRowMap(u, m, m, Stride(ldu)).triangularView<Eigen::Upper>().solveInPlace(B);
}

// The multipliers of column j below the pivot p: a / p, taken as a * (1 / p)
// only while 1 / p cannot overflow (a subnormal pivot's reciprocal does).
void scaleBelowPivot(double* col, int64_t count, double p) {
  if (std::fabs(p) >= DBL_MIN) {
    double r = 1 / p;
    for (int64_t i = 0; i < count; i++) col[i] *= r;
  } else {
    for (int64_t i = 0; i < count; i++) col[i] /= p;
  }
}

void swapRows(double* p, int64_t ldp, int64_t r1, int64_t r2, int64_t c0, int64_t c1) {
  for (int64_t c = c0; c < c1; c++) std::swap(p[r1 + c * ldp], p[r2 + c * ldp]);
}

// Column by column, for narrow panels: the pivot is the first entry of
// largest magnitude (a NaN never beats an earlier entry); a zero pivot
// leaves its column alone.
void panelLeaf(int64_t m, int64_t w, double* p, int64_t ldp, int64_t* piv) {
  for (int64_t j = 0; j < w; j++) {
    double* col = p + j * ldp;
    int64_t ip = j;
    double best = std::fabs(col[j]);
    for (int64_t i = j + 1; i < m; i++) {
      double v = std::fabs(col[i]);
      if (v > best) {
        best = v;
        ip = i;
      }
    }
    piv[j] = ip;
    if (col[ip] != 0) {
      if (ip != j) swapRows(p, ldp, j, ip, 0, w);
      scaleBelowPivot(col + j + 1, m - j - 1, col[j]);
    }
    for (int64_t c = j + 1; c < w; c++) {
      double* dst = p + c * ldp;
      double u = dst[j];
      for (int64_t i = j + 1; i < m; i++) dst[i] -= col[i] * u;
    }
  }
}

constexpr int64_t kLeafWidth = 8;

// Recursive halving: the left half, its swaps on the right half, the
// triangular solve and product that bring the right half up to date, the
// right half, and its swaps back on the left half.
void luPanel(int64_t m, int64_t w, double* p, int64_t ldp, int64_t* piv) {
  if (w <= kLeafWidth) {
    panelLeaf(m, w, p, ldp, piv);
    return;
  }
  int64_t n1 = w / 2, n2 = w - n1;
  luPanel(m, n1, p, ldp, piv);
  for (int64_t i = 0; i < n1; i++) {
    if (piv[i] != i) swapRows(p, ldp, i, piv[i], n1, w);
  }
  ColMap a12(p + n1 * ldp, n1, n2, Stride(ldp));
  ConstColMap(p, n1, n1, Stride(ldp)).triangularView<Eigen::UnitLower>().solveInPlace(a12);
  ColMap a22(p + n1 + n1 * ldp, m - n1, n2, Stride(ldp));
  a22.noalias() -= ConstColMap(p + n1, m - n1, n1, Stride(ldp)) * a12;
  luPanel(m - n1, n2, p + n1 + n1 * ldp, ldp, piv + n1);
  for (int64_t i = n1; i < w; i++) {
    piv[i] += n1;
    if (piv[i] != i) swapRows(p, ldp, i, piv[i], 0, n1);
  }
}

void luSolveVector(int64_t n, const double* lu, double* x) {
  Eigen::Map<Eigen::VectorXd> v(x, n);
  ConstRowMap f(lu, n, n, Stride(n));
  f.triangularView<Eigen::UnitLower>().solveInPlace(v);
  f.triangularView<Eigen::Upper>().solveInPlace(v);
}

}  // namespace

const LuKernels& luKernels() {
  static const LuKernels k = {gemmMinus, trsmUnitLower, trsmUpper, luPanel, luSolveVector};
  return k;
}

}  // namespace veduveze
