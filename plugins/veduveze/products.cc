// Matrix products: the vector dot product, the matrix product and the outer
// product of two vectors.
#include <immintrin.h>

#include <cstdint>

#include "plugins/veduveze/dense.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/kernel.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze {

namespace {

// The fewest result rows that a matrix-times-column product, and "outer",
// split over the processors.
constexpr int64_t kColumnGrain = 256;
constexpr int64_t kOuterGrain = 64;

// One row's sum: s = s + r[kk] * b[kk] for kk ascending from `from`.
inline double rowSum(const double* r, const double* b, int64_t from, int64_t k, double s) {
  for (int64_t kk = from; kk < k; kk++) s = s + r[kk] * b[kk];
  return s;
}

// out[i] = sum over kk ascending of a[i*k + kk] * b[kk], for rows [lo, hi).
// Eight rows run side by side, so that eight independent addition chains
// hide each other's latency; every row keeps its own ascending order, so the
// values do not depend on how rows are grouped or split.
void columnRowsBase(const double* a, const double* b, double* out, int64_t k, int64_t lo, int64_t hi) {
  constexpr int kRows = 8;
  int64_t i = lo;
  for (; i + kRows <= hi; i += kRows) {
    const double* r = a + i * k;
    double s[kRows] = {};
    for (int64_t kk = 0; kk < k; kk++) {
      double x = b[kk];
      for (int q = 0; q < kRows; q++) s[q] = s[q] + r[q * k + kk] * x;
    }
    for (int q = 0; q < kRows; q++) out[i + q] = s[q];
  }
  for (; i < hi; i++) out[i] = rowSum(a + i * k, b, 0, k, 0);
}

// The same sums with one vector lane per row: four columns of four rows are
// transposed in registers, so that each lane takes its row's products in
// ascending order, one rounded multiply and one rounded add at a time (AVX2
// has no fused multiply-add), giving the bits of the scalar loop.
__attribute__((target("avx2"))) void columnRowsAvx2(const double* a, const double* b, double* out, int64_t k,
                                                   int64_t lo, int64_t hi) {
  int64_t i = lo;
  for (; i + 8 <= hi; i += 8) {
    const double* r = a + i * k;
    __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    int64_t kk = 0;
    for (; kk + 4 <= k; kk += 4) {
      __m256d b0 = _mm256_broadcast_sd(b + kk), b1 = _mm256_broadcast_sd(b + kk + 1);
      __m256d b2 = _mm256_broadcast_sd(b + kk + 2), b3 = _mm256_broadcast_sd(b + kk + 3);
      for (int h = 0; h < 2; h++) {
        const double* p = r + 4 * h * k + kk;
        __m256d x0 = _mm256_loadu_pd(p), x1 = _mm256_loadu_pd(p + k);
        __m256d x2 = _mm256_loadu_pd(p + 2 * k), x3 = _mm256_loadu_pd(p + 3 * k);
        __m256d t0 = _mm256_unpacklo_pd(x0, x1), t1 = _mm256_unpackhi_pd(x0, x1);
        __m256d t2 = _mm256_unpacklo_pd(x2, x3), t3 = _mm256_unpackhi_pd(x2, x3);
        // Column kk + c of the four rows.
        __m256d c0 = _mm256_permute2f128_pd(t0, t2, 0x20), c1 = _mm256_permute2f128_pd(t1, t3, 0x20);
        __m256d c2 = _mm256_permute2f128_pd(t0, t2, 0x31), c3 = _mm256_permute2f128_pd(t1, t3, 0x31);
        __m256d s = acc[h];
        s = _mm256_add_pd(s, _mm256_mul_pd(c0, b0));
        s = _mm256_add_pd(s, _mm256_mul_pd(c1, b1));
        s = _mm256_add_pd(s, _mm256_mul_pd(c2, b2));
        s = _mm256_add_pd(s, _mm256_mul_pd(c3, b3));
        acc[h] = s;
      }
    }
    alignas(32) double s[8];
    _mm256_store_pd(s, acc[0]);
    _mm256_store_pd(s + 4, acc[1]);
    for (int q = 0; q < 8; q++) out[i + q] = rowSum(r + q * k, b, kk, k, s[q]);
  }
  for (; i < hi; i++) out[i] = rowSum(a + i * k, b, 0, k, 0);
}

void columnRows(const double* a, const double* b, double* out, int64_t k, int64_t lo, int64_t hi) {
  if (kernelIsa != Isa::kBase) return columnRowsAvx2(a, b, out, k, lo, hi);
  columnRowsBase(a, b, out, k, lo, hi);
}

ObjectPtr dotVectors(const ndarray& a, const ndarray& b) {
  int64_t n = a.shape[0];
  if (n != b.shape[0]) return errf("matmul: vector length mismatch %d vs %d", n, b.shape[0]);
  const double* x = a.ptr();
  const double* y = b.ptr();
  double sum = 0;
  for (int64_t i = 0; i < n; i++) sum = sum + x[i] * y[i];
  return num(sum);
}

ObjectPtr multiplyMatrices(const ndarray& a, const ndarray& b) {
  int64_t m = a.shape[0], k = a.shape[1];
  int64_t kb = b.shape[0], n = b.shape[1];
  if (k != kb) return errf("matmul: inner dimensions disagree (%d vs %d)", k, kb);
  ArrayOrError r = newArray(Shape(m, n), Init::kZero);
  if (r.err) return r.err;
  double* c = r.arr->ptr();
  const double* ad = a.ptr();
  const double* bd = b.ptr();
  if (n == 1) {
    parallelFor(m, kColumnGrain, [=](int64_t lo, int64_t hi) { columnRows(ad, bd, c, k, lo, hi); });
  } else if (m > 0 && k > 0 && n > 0) {
    // Both operands are read in place; the product goes straight into the
    // result's buffer.
    if (!multiply(ad, bd, c, m, k, n)) return outOfMemory();
  }
  // With m, k or n zero the result is the m x n zeros as allocated.
  return wrap(std::move(r.arr));
}

}  // namespace

ObjectPtr fnMatmul(Args args) {
  if (args.size() != 2) return errf("matmul expects 2 arguments");
  ndarray* a = asArray(args[0]);
  ndarray* b = asArray(args[1]);
  if (a == nullptr || b == nullptr) return errf("matmul: both arguments must be ndarrays");
  if (a->shape.ndim() == 1 && b->shape.ndim() == 1) return dotVectors(*a, *b);
  if (a->shape.ndim() != 2 || b->shape.ndim() != 2) return errf("matmul: expected two matrices or two vectors");
  return multiplyMatrices(*a, *b);
}

ObjectPtr fnOuter(Args args) {
  if (args.size() != 2) return errf("outer expects (a, b)");
  ndarray* a = asArray(args[0]);
  ndarray* b = asArray(args[1]);
  if (a == nullptr || b == nullptr || a->shape.ndim() != 1 || b->shape.ndim() != 1) {
    return errf("outer: both arguments must be 1-D arrays");
  }
  int64_t na = a->size(), nb = b->size();
  ArrayOrError r = newArray(Shape(na, nb), Init::kZero);
  if (r.err) return r.err;
  double* out = r.arr->ptr();
  const double* x = a->ptr();
  const double* y = b->ptr();
  parallelFor(na, kOuterGrain, [=](int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; i++) {
      double xi = x[i];
      double* row = out + i * nb;
      for (int64_t j = 0; j < nb; j++) row[j] = xi * y[j];
    }
  });
  return wrap(std::move(r.arr));
}

}  // namespace veduveze
