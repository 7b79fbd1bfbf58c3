// The single-threaded blocks of the LU drivers: each works on one tile on
// the calling thread; the drivers in lu.cc spread the tiles over the pool.
// Row-major unless said otherwise; ld* are row strides in elements.
#ifndef VEDUVEZE_LU_KERNELS_H_
#define VEDUVEZE_LU_KERNELS_H_

#include <cstdint>

namespace veduveze {

struct LuKernels {
  // C -= A B, A m x k, B k x n, C m x n.
  void (*gemmMinus)(int64_t m, int64_t n, int64_t k, const double* a, int64_t lda, const double* b,
                    int64_t ldb, double* c, int64_t ldc);
  // B := L^-1 B, L the m x m unit lower triangle of l, B m x n.
  void (*trsmUnitLower)(int64_t m, int64_t n, const double* l, int64_t ldl, double* b, int64_t ldb);
  // B := U^-1 B, U the m x m upper triangle of u (with its diagonal).
  void (*trsmUpper)(int64_t m, int64_t n, const double* u, int64_t ldu, double* b, int64_t ldb);
  // LU with row interchanges of the COLUMN-major m x w panel p (m >= w,
  // column stride ldp): piv[i] is the row swapped with row i, in order.
  void (*luPanel)(int64_t m, int64_t w, double* p, int64_t ldp, int64_t* piv);
  // x := U^-1 L^-1 x for the n x n factors held in lu (row stride n).
  void (*luSolveVector)(int64_t n, const double* lu, double* x);
};

const LuKernels& luKernels();

}  // namespace veduveze

#endif  // VEDUVEZE_LU_KERNELS_H_
