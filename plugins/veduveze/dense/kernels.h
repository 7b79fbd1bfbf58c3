// The dense kernels: the heavy single-threaded blocks of the matrix drivers,
// Eigen code compiled once per instruction-set level. Each level is its own
// translation unit with its own target flags and its own Eigen namespace, so
// the instantiations of two levels never merge at link time and each level
// runs only the code built for it.
#ifndef VEDUVEZE_DENSE_KERNELS_H_
#define VEDUVEZE_DENSE_KERNELS_H_

#include <cstdint>

namespace veduveze::dense {

// Matrices are row-major: element (i, j) of a matrix with leading dimension
// ld is at p[i * ld + j]. No kernel throws: a kernel that may allocate
// returns false when memory ran out, having left its output unfinished.
// A new kernel is a member here and one function in kernels_impl.h, listed
// in the table at its end in the same order.
struct DenseKernels {
  // The instruction-set level the kernels were built for: "avx512", "avx2"
  // or "base".
  const char* level;
  // Doubles per vector register in the level's Eigen build (8, 4 or 2).
  int lanes;
  // c += alpha * a * b for a (m x k), b (k x n) and c (m x n); m, n, k >= 1.
  // One Eigen product over the whole inner dimension, with Eigen's own
  // blocking for the shapes, its packing blocks in scratch().
  bool (*multiplyAdd)(int64_t m, int64_t n, int64_t k, double alpha, const double* a, int64_t lda,
                      const double* b, int64_t ldb, double* c, int64_t ldc);
  // The blocks of the LU drivers (lu.cc); sizes may be 0.
  // b := L^-1 b, L the unit lower triangle of the m x m l, b m x n.
  bool (*solveUnitLower)(int64_t m, int64_t n, const double* l, int64_t ldl, double* b, int64_t ldb);
  // b := U^-1 b, U the upper triangle (with the diagonal) of the m x m u.
  bool (*solveUpper)(int64_t m, int64_t n, const double* u, int64_t ldu, double* b, int64_t ldb);
  // LU with row interchanges of the COLUMN-major m x w panel p (m >= w,
  // column stride ldp): afterwards row i was swapped with row piv[i], for i
  // ascending. The pivot is the column's first entry of largest magnitude;
  // a multiplier is a / p, taken as a * (1 / p) only when |p| >= DBL_MIN.
  bool (*luPanel)(int64_t m, int64_t w, double* p, int64_t ldp, int64_t* piv);
  // x := U^-1 L^-1 x for the n x n factors in lu (row stride n).
  bool (*luSolveVector)(int64_t n, const double* lu, double* x);
  // Has the level's Eigen read the processor's cache sizes, which it keeps
  // in a local built on first use (see kernels.cc).
  void (*readCacheSizes)();
  // dst(j, i) := src(i, j) for the rows x cols src, into the cols x rows dst.
  void (*transpose)(int64_t rows, int64_t cols, const double* src, int64_t lds, double* dst, int64_t ldd);
};

// The table of each level.
extern const DenseKernels kAvx512Kernels;
extern const DenseKernels kAvx2Kernels;
extern const DenseKernels kBaseKernels;

// Working memory for a kernel: at least n doubles, page-aligned, owned by
// the calling thread and reused by its next kernels (so a product's packing
// blocks cost no allocation and no page faults once a thread has run one).
// Only one caller on a thread may hold it at a time. A need above a few
// megabytes is not kept past the thread's next smaller need. Null when the
// memory cannot be had.
double* scratch(int64_t n);

// The table of the current kernelIsa, read at each call (tests lower
// kernelIsa to compare the levels).
const DenseKernels& denseKernels();

}  // namespace veduveze::dense

#endif  // VEDUVEZE_DENSE_KERNELS_H_
