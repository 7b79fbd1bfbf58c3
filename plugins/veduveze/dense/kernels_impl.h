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

#include <Eigen/Core>
#include <new>

#include "plugins/veduveze/dense/kernels.h"

namespace veduveze::dense {
namespace {

using Index = Eigen::Index;
using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMatrixMap = Eigen::Map<const RowMajorMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;
using MatrixMap = Eigen::Map<RowMajorMatrix, Eigen::Unaligned, Eigen::OuterStride<>>;

ConstMatrixMap constMap(const double* p, int64_t rows, int64_t cols, int64_t ld) {
  return ConstMatrixMap(p, static_cast<Index>(rows), static_cast<Index>(cols), Eigen::OuterStride<>(ld));
}

MatrixMap map(double* p, int64_t rows, int64_t cols, int64_t ld) {
  return MatrixMap(p, static_cast<Index>(rows), static_cast<Index>(cols), Eigen::OuterStride<>(ld));
}

bool product(int64_t m, int64_t n, int64_t k, const double* a, int64_t lda, const double* b, int64_t ldb,
             double* c, int64_t ldc) {
  try {
    map(c, m, n, ldc).noalias() = constMap(a, m, k, lda) * constMap(b, k, n, ldb);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

extern const DenseKernels VEDUVEZE_DENSE_TABLE = {
    VEDUVEZE_DENSE_LEVEL,
    Eigen::internal::packet_traits<double>::size,
    product,
};

}  // namespace veduveze::dense
