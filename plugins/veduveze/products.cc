// Matrix products: the vector dot product, the matrix product and the outer
// product of two vectors.
#include <cblas.h>

#include <cstdint>

#include "plugins/veduveze/dense.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze {

namespace {

// Rows of a matrix-times-column product per parallel chunk, and of "outer".
constexpr int64_t kColumnGrain = 256;
constexpr int64_t kOuterGrain = 64;

// BLAS takes its sizes and strides as 32-bit ints. A dimension beyond that is
// refused rather than passed truncated.
constexpr int64_t kBlasIntMax = INT32_MAX;

// out[i] = sum over kk ascending of a[i*k + kk] * b[kk], for rows [lo, hi).
// Four rows run side by side so that four independent addition chains hide
// each other's latency; every row keeps its own ascending order, so the
// values do not depend on how rows are grouped or split.
void columnRows(const double* a, const double* b, double* out, int64_t k, int64_t lo, int64_t hi) {
  int64_t i = lo;
  for (; i + 4 <= hi; i += 4) {
    const double* r0 = a + i * k;
    const double* r1 = r0 + k;
    const double* r2 = r1 + k;
    const double* r3 = r2 + k;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int64_t kk = 0; kk < k; kk++) {
      double x = b[kk];
      s0 = s0 + r0[kk] * x;
      s1 = s1 + r1[kk] * x;
      s2 = s2 + r2[kk] * x;
      s3 = s3 + r3[kk] * x;
    }
    out[i] = s0;
    out[i + 1] = s1;
    out[i + 2] = s2;
    out[i + 3] = s3;
  }
  for (; i < hi; i++) {
    const double* r = a + i * k;
    double s = 0;
    for (int64_t kk = 0; kk < k; kk++) s = s + r[kk] * b[kk];
    out[i] = s;
  }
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
  bool blas = n != 1 && m > 0 && k > 0 && n > 0;
  if (blas && (m > kBlasIntMax || k > kBlasIntMax || n > kBlasIntMax)) {
    return errf("matmul: dimensions beyond %d are not supported", kBlasIntMax);
  }
  ArrayOrError r = newArray(Shape(m, n), Init::kZero);
  if (r.err) return r.err;
  double* c = r.arr->ptr();
  const double* ad = a.ptr();
  const double* bd = b.ptr();
  if (n == 1) {
    parallelFor(m, kColumnGrain, [=](int64_t lo, int64_t hi) { columnRows(ad, bd, c, k, lo, hi); });
  } else if (blas) {
    // Row-major in place: both operands are only read, the product goes
    // straight into the result's buffer.
    auto mi = static_cast<blasint>(m), ki = static_cast<blasint>(k), ni = static_cast<blasint>(n);
    std::lock_guard<std::mutex> lock(libraryLock());
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, mi, ni, ki, 1.0, ad, ki, bd, ni, 0.0, c, ni);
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
