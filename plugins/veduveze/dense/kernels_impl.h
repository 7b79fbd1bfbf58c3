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
// half-register loads for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <Eigen/Core>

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

}  // namespace

extern const DenseKernels VEDUVEZE_DENSE_TABLE = {
    VEDUVEZE_DENSE_LEVEL,
    Eigen::internal::packet_traits<double>::size,
    multiplyAdd,
};

}  // namespace veduveze::dense
