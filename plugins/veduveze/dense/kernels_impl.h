// The dense kernels' code, included once by each level's translation unit
// (kernels_avx512.cc, kernels_avx2.cc, kernels_base.cc). That unit is built
// with the level's target flags and with -DEigen=Eigen_<level>, so every
// Eigen instantiation here is the level's own; the functions here are in an
// unnamed namespace for the same reason. The unit defines
// VEDUVEZE_DENSE_TABLE (the table's name) and VEDUVEZE_DENSE_LEVEL (its
// level name) before including this file.
#ifndef VEDUVEZE_DENSE_TABLE
#error "define VEDUVEZE_DENSE_TABLE and VEDUVEZE_DENSE_LEVEL before including kernels_impl.h"
#endif

// Eigen never starts a thread of its own: the drivers split the work.
#define EIGEN_DONT_PARALLELIZE 1
#define EIGEN_NO_DEBUG 1
// GCC 12 takes the deliberately undefined upper half in Eigen's AVX-512
// half-register loads, and the undefined pass-through operand of its own
// AVX-512 unpack intrinsics, for uninitialised reads; and it warns that a
// vector type's alignment attribute is dropped as a template argument of
// Eigen's register blocks, which Eigen silences only inside its own headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wignored-attributes"
#endif

#include <Eigen/Core>
#include <cfloat>
#include <cmath>
#include <new>
#include <utility>

#include "plugins/veduveze/dense/kernels.h"

namespace veduveze::dense {
namespace {

using Index = Eigen::Index;
namespace internal = Eigen::internal;

// Eigen's blocking for one single-threaded product of these shapes (as its
// own products choose it), over packing blocks in the thread's scratch
// memory rather than a fresh allocation per product.
class Blocking : public internal::level3_blocking<double, double> {
 public:
  // A row-major product is run as the column-major product of the
  // transposes: rows and columns swap places.
  bool init(Index rows, Index cols, Index depth) {
    m_mc = cols;
    m_nc = rows;
    m_kc = depth;
    internal::computeProductBlockingSizes<double, double, 1>(m_kc, m_mc, m_nc, Index{1});
    // Blocks start on a 64-byte boundary for the aligned packet loads.
    Index sizeA = (m_mc * m_kc + 7) / 8 * 8;
    double* p = scratch(sizeA + m_kc * m_nc);
    if (p == nullptr) return false;
    m_blockA = p;
    m_blockB = p + sizeA;
    return true;
  }
};

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixMap = Eigen::Map<RowMajorMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using ConstMatrixMap = Eigen::Map<const RowMajorMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;

// Eigen's own products take the coefficient-wise loop below this size
// (m + n + k): packing would cost more than the arithmetic.
constexpr int64_t kSmallProduct = 20;

bool multiplyAdd(int64_t m, int64_t n, int64_t k, double alpha, const double* a, int64_t lda, const double* b,
                 int64_t ldb, double* c, int64_t ldc) {
  if (m + n + k < kSmallProduct) {
    MatrixMap cm(c, m, n, Eigen::OuterStride<>(ldc));
    ConstMatrixMap am(a, m, k, Eigen::OuterStride<>(lda)), bm(b, k, n, Eigen::OuterStride<>(ldb));
    cm.noalias() += alpha * am.lazyProduct(bm);
    return true;
  }
  Blocking blocking;
  if (!blocking.init(m, n, k)) return false;
  internal::general_matrix_matrix_product<Index, double, Eigen::RowMajor, false, double, Eigen::RowMajor, false,
                                          Eigen::RowMajor, 1>::run(m, n, k, a, lda, b, ldb, c, 1, ldc, alpha,
                                                                   blocking, nullptr);
  return true;
}

// The triangular solves: blocks of kSolveBlock rows, each solved by row
// updates within the block (contiguous in b, so they vectorise), then
// carried into the rest of b by one product. Eigen's own triangular solve
// does its diagonal blocks with scalar code and re-packs the triangle for
// narrow right-hand sides, several times slower here.
constexpr int64_t kSolveBlock = 64;

using Vector = Eigen::Matrix<double, Eigen::Dynamic, 1>;
using VectorMap = Eigen::Map<Vector>;
using ConstVectorMap = Eigen::Map<const Vector>;

// b's row i minus x times its row k, over n columns.
void subtractRow(double* bi, const double* bk, double x, int64_t n) {
  VectorMap(bi, static_cast<Index>(n)) -= x * ConstVectorMap(bk, static_cast<Index>(n));
}

bool solveUnitLower(int64_t m, int64_t n, const double* l, int64_t ldl, double* b, int64_t ldb) {
  if (m == 0 || n == 0) return true;
  for (int64_t r0 = 0; r0 < m; r0 += kSolveBlock) {
    int64_t r1 = r0 + kSolveBlock < m ? r0 + kSolveBlock : m;
    for (int64_t i = r0 + 1; i < r1; i++) {
      for (int64_t k = r0; k < i; k++) subtractRow(b + i * ldb, b + k * ldb, l[i * ldl + k], n);
    }
    if (r1 < m &&
        !multiplyAdd(m - r1, n, r1 - r0, -1.0, l + r1 * ldl + r0, ldl, b + r0 * ldb, ldb, b + r1 * ldb, ldb)) {
      return false;
    }
  }
  return true;
}

bool solveUpper(int64_t m, int64_t n, const double* u, int64_t ldu, double* b, int64_t ldb) {
  if (m == 0 || n == 0) return true;
  for (int64_t r1 = m; r1 > 0; r1 -= kSolveBlock) {
    int64_t r0 = r1 - kSolveBlock > 0 ? r1 - kSolveBlock : 0;
    for (int64_t i = r1 - 1; i >= r0; i--) {
      double* bi = b + i * ldb;
      for (int64_t k = i + 1; k < r1; k++) subtractRow(bi, b + k * ldb, u[i * ldu + k], n);
      VectorMap(bi, static_cast<Index>(n)) /= u[i * ldu + i];
    }
    if (r0 > 0 && !multiplyAdd(r0, n, r1 - r0, -1.0, u + r0, ldu, b + r0 * ldb, ldb, b, ldb)) return false;
  }
  return true;
}

using ColumnMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using ColumnMap = Eigen::Map<ColumnMajorMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using ConstColumnMap = Eigen::Map<const ColumnMajorMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;

// The multipliers of column j below the pivot p: a / p, taken as a * (1 / p)
// only while 1 / p cannot overflow (a subnormal pivot's reciprocal does).
void scaleBelowPivot(double* col, int64_t count, double p) {
  VectorMap v(col, static_cast<Index>(count));
  if (std::fabs(p) >= DBL_MIN) {
    v *= 1 / p;
  } else {
    v /= p;
  }
}

void swapRows(double* p, int64_t ldp, int64_t r1, int64_t r2, int64_t c0, int64_t c1) {
  for (int64_t c = c0; c < c1; c++) std::swap(p[r1 + c * ldp], p[r2 + c * ldp]);
}

// The pivot of col[j, m): the first entry of largest magnitude, where a NaN
// never beats an earlier entry (so a NaN col[j] is the pivot, and a later
// NaN never is). Several running maxima side by side, each keeping its
// first index, rather than one chain of dependent comparisons: the first
// index of the largest of them is the same entry.
int64_t pivotOf(const double* col, int64_t j, int64_t m) {
  double head = std::fabs(col[j]);
  if (std::isnan(head)) return j;
  constexpr int kLanes = 8;
  double best[kLanes];
  int64_t at[kLanes];
  for (int q = 0; q < kLanes; q++) {
    best[q] = -1;
    at[q] = m;
  }
  int64_t i = j + 1;
  for (; i + kLanes <= m; i += kLanes) {
    for (int q = 0; q < kLanes; q++) {
      double v = std::fabs(col[i + q]);
      if (v > best[q]) {
        best[q] = v;
        at[q] = i + q;
      }
    }
  }
  for (; i < m; i++) {
    double v = std::fabs(col[i]);
    if (v > best[0]) {
      best[0] = v;
      at[0] = i;
    }
  }
  double most = best[0];
  for (int q = 1; q < kLanes; q++) most = best[q] > most ? best[q] : most;
  int64_t first = m;
  for (int q = 0; q < kLanes; q++) {
    if (best[q] == most && at[q] < first) first = at[q];
  }
  return most > head ? first : j;
}

// Column by column, for narrow panels; a zero pivot leaves its column alone.
void panelLeaf(int64_t m, int64_t w, double* p, int64_t ldp, int64_t* piv) {
  for (int64_t j = 0; j < w; j++) {
    double* col = p + j * ldp;
    int64_t ip = pivotOf(col, j, m);
    piv[j] = ip;
    if (col[ip] != 0) {
      if (ip != j) swapRows(p, ldp, j, ip, 0, w);
      scaleBelowPivot(col + j + 1, m - j - 1, col[j]);
    }
    for (int64_t c = j + 1; c < w; c++) {
      double* dst = p + c * ldp;
      subtractRow(dst + j + 1, col + j + 1, dst[j], m - j - 1);
    }
  }
}

constexpr int64_t kLeafWidth = 8;

// Recursive halving: the left half, its swaps on the right half, the
// triangular solve and product that bring the right half up to date, the
// right half, and its swaps back on the left half.
void luPanelInPlace(int64_t m, int64_t w, double* p, int64_t ldp, int64_t* piv) {
  if (w <= kLeafWidth) {
    panelLeaf(m, w, p, ldp, piv);
    return;
  }
  int64_t n1 = w / 2, n2 = w - n1;
  luPanelInPlace(m, n1, p, ldp, piv);
  for (int64_t i = 0; i < n1; i++) {
    if (piv[i] != i) swapRows(p, ldp, i, piv[i], n1, w);
  }
  ColumnMap a12(p + n1 * ldp, n1, n2, Eigen::OuterStride<>(ldp));
  ConstColumnMap(p, n1, n1, Eigen::OuterStride<>(ldp)).triangularView<Eigen::UnitLower>().solveInPlace(a12);
  // A22 -= A21 A12, column-major: the row-major product of the transposes.
  if (m > n1 && !multiplyAdd(n2, m - n1, n1, -1.0, p + n1 * ldp, ldp, p + n1, ldp, p + n1 + n1 * ldp, ldp)) {
    throw std::bad_alloc();
  }
  luPanelInPlace(m - n1, n2, p + n1 + n1 * ldp, ldp, piv + n1);
  for (int64_t i = n1; i < w; i++) {
    piv[i] += n1;
    if (piv[i] != i) swapRows(p, ldp, i, piv[i], 0, n1);
  }
}

bool luPanel(int64_t m, int64_t w, double* p, int64_t ldp, int64_t* piv) {
  try {
    luPanelInPlace(m, w, p, ldp, piv);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Square blocks of one register's width go through registers; the edges
// element by element.
void transpose(int64_t rows, int64_t cols, const double* src, int64_t lds, double* dst, int64_t ldd) {
  using Packet = internal::packet_traits<double>::type;
  constexpr int kLanes = internal::packet_traits<double>::size;
  int64_t r = 0;
  for (; r + kLanes <= rows; r += kLanes) {
    int64_t c = 0;
    for (; c + kLanes <= cols; c += kLanes) {
      internal::PacketBlock<Packet, kLanes> block;
      for (int q = 0; q < kLanes; q++) block.packet[q] = internal::ploadu<Packet>(src + (r + q) * lds + c);
      internal::ptranspose(block);
      for (int q = 0; q < kLanes; q++) internal::pstoreu(dst + (c + q) * ldd + r, block.packet[q]);
    }
    for (; c < cols; c++) {
      for (int q = 0; q < kLanes; q++) dst[c * ldd + r + q] = src[(r + q) * lds + c];
    }
  }
  for (; r < rows; r++) {
    for (int64_t c = 0; c < cols; c++) dst[c * ldd + r] = src[r * lds + c];
  }
}

bool luSolveVector(int64_t n, const double* lu, double* x) {
  try {
    Eigen::Map<Eigen::VectorXd> v(x, static_cast<Index>(n));
    ConstMatrixMap f(lu, static_cast<Index>(n), static_cast<Index>(n), Eigen::OuterStride<>(n));
    f.triangularView<Eigen::UnitLower>().solveInPlace(v);
    f.triangularView<Eigen::Upper>().solveInPlace(v);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void readCacheSizes() {
  std::ptrdiff_t l1, l2, l3;
  internal::manage_caching_sizes(Eigen::GetAction, &l1, &l2, &l3);
}

}  // namespace

extern const DenseKernels VEDUVEZE_DENSE_TABLE = {
    VEDUVEZE_DENSE_LEVEL,
    Eigen::internal::packet_traits<double>::size,
    multiplyAdd,
    solveUnitLower,
    solveUpper,
    luPanel,
    luSolveVector,
    readCacheSizes,
    transpose,
};

}  // namespace veduveze::dense
