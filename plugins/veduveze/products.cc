// Matrix products: the vector dot product, the matrix product and the outer
// product of two vectors.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "plugins/veduveze/dense.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/kernel.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze {

namespace {

// The fewest result rows that a matrix-times-column product, and "outer",
// split over the processors.
constexpr int64_t kColumnGrain = 256;
// The fewest result rows whose zeroing before a product is split.
constexpr int64_t kZeroGrain = 256;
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

// The same sums with one vector lane per row, 4 rows to a vector and G
// vectors side by side. Two columns of four rows come from four 16-byte
// loads: rows 0 and 2 into one register, rows 1 and 3 into another, then one
// in-lane interleave each gives column kk and column kk + 1 of the four rows,
// without lane-crossing shuffles. Each lane then takes its row's products in
// ascending order, one rounded multiply and one rounded add at a time (no
// fused multiply-add), giving the bits of the scalar loop. G groups keep G
// independent addition chains in flight.
template <int G>
[[gnu::always_inline, gnu::target("avx2")]] inline void columnBlock(const double* r, const double* b, double* out,
                                                                   int64_t k) {
  __m256d acc[G];
  for (int g = 0; g < G; g++) acc[g] = _mm256_setzero_pd();
  int64_t kk = 0;
  for (; kk + 2 <= k; kk += 2) {
    __m256d b0 = _mm256_broadcast_sd(b + kk), b1 = _mm256_broadcast_sd(b + kk + 1);
#pragma GCC unroll 4
    for (int g = 0; g < G; g++) {
      const double* p = r + 4 * g * k + kk;
      __m256d even = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p)), _mm_loadu_pd(p + 2 * k), 1);
      __m256d odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p + k)), _mm_loadu_pd(p + 3 * k), 1);
      __m256d c0 = _mm256_unpacklo_pd(even, odd), c1 = _mm256_unpackhi_pd(even, odd);
      acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(c0, b0));
      acc[g] = _mm256_add_pd(acc[g], _mm256_mul_pd(c1, b1));
    }
  }
  alignas(32) double s[4 * G];
  for (int g = 0; g < G; g++) _mm256_store_pd(s + 4 * g, acc[g]);
  for (int q = 0; q < 4 * G; q++) out[q] = rowSum(r + q * k, b, kk, k, s[q]);
}

__attribute__((target("avx2"))) void columnRowsAvx2(const double* a, const double* b, double* out, int64_t k,
                                                   int64_t lo, int64_t hi) {
  int64_t i = lo;
  for (; i + 16 <= hi; i += 16) columnBlock<4>(a + i * k, b, out + i, k);
  if (i + 8 <= hi) {
    columnBlock<2>(a + i * k, b, out + i, k);
    i += 8;
  }
  if (i + 4 <= hi) {
    columnBlock<1>(a + i * k, b, out + i, k);
    i += 4;
  }
  for (; i < hi; i++) out[i] = rowSum(a + i * k, b, 0, k, 0);
}

// The AVX-512 level runs the AVX2 loop: in 512-bit form the loads and
// interleaves cost as much per element, and it was no faster.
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
  // A result that the product fills is taken uninitialised: a large one
  // then reuses a released mapping whose pages are already there, instead
  // of fresh pages the kernel zero-fills on first touch, one fault each.
  bool filled = m > 0 && k > 0 && n > 0;
  ArrayOrError r = newArray(Shape(m, n), filled ? Init::kUninit : Init::kZero);
  if (r.err) return r.err;
  double* c = r.arr->ptr();
  const double* ad = a.ptr();
  const double* bd = b.ptr();
  if (n == 1) {
    parallelFor(m, kColumnGrain, [=](int64_t lo, int64_t hi) { columnRows(ad, bd, c, k, lo, hi); });
  } else if (filled) {
    // The product accumulates into zeros, set in parallel row blocks.
    parallelFor(m, kZeroGrain, [=](int64_t lo, int64_t hi) {
      std::memset(c + lo * n, 0, static_cast<size_t>((hi - lo) * n) * sizeof(double));
    });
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
