// "transpose": one transposing copy straight into the fresh result. Nothing
// writes the argument while we read it, so copying it first would change
// nothing; the copy moves the bytes once each way.
//
// The source is read in strips of 8 rows. Each 8 x 8 block of a strip reads
// one cache line from each of its 8 rows and writes one whole line of each of
// 8 result rows, so every line is filled by one block and written back once,
// and the 8 source streams stay sequential for the prefetcher.
#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/kernel.h"

namespace veduveze {

namespace {

constexpr int64_t kStrip = 8;

// The ragged edges: dst[j * rows + i] = src[i * cols + j] over the given
// index ranges.
void edge(const double* src, double* dst, int64_t rows, int64_t cols, int64_t i0, int64_t i1, int64_t j0,
          int64_t j1) {
  for (int64_t j = j0; j < j1; j++) {
    for (int64_t i = i0; i < i1; i++) dst[j * rows + i] = src[i * cols + j];
  }
}

struct ScalarBlock {
  // The 8 x 8 block at s (row stride ss) transposed to d (row stride ds).
  void operator()(const double* s, int64_t ss, double* d, int64_t ds) const {
    for (int64_t j = 0; j < kStrip; j++) {
      for (int64_t i = 0; i < kStrip; i++) d[j * ds + i] = s[i * ss + j];
    }
  }
};

struct Avx2Block {
  // 4 x 4 in registers: pairs of rows interleaved, then 128-bit halves
  // exchanged.
  [[gnu::target("avx2")]] static inline void quad(const double* s, int64_t ss, double* d,
                                                                     int64_t ds) {
    __m256d r0 = _mm256_loadu_pd(s), r1 = _mm256_loadu_pd(s + ss);
    __m256d r2 = _mm256_loadu_pd(s + 2 * ss), r3 = _mm256_loadu_pd(s + 3 * ss);
    __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    _mm256_storeu_pd(d, _mm256_permute2f128_pd(t0, t2, 0x20));
    _mm256_storeu_pd(d + ds, _mm256_permute2f128_pd(t1, t3, 0x20));
    _mm256_storeu_pd(d + 2 * ds, _mm256_permute2f128_pd(t0, t2, 0x31));
    _mm256_storeu_pd(d + 3 * ds, _mm256_permute2f128_pd(t1, t3, 0x31));
  }
  [[gnu::target("avx2")]] inline void operator()(const double* s, int64_t ss, double* d,
                                                                    int64_t ds) const {
    quad(s, ss, d, ds);
    quad(s + 4 * ss, ss, d + 4, ds);
    quad(s + 4, ss, d + 4 * ds, ds);
    quad(s + 4 * ss + 4, ss, d + 4 * ds + 4, ds);
  }
};

template <class Block>
[[gnu::always_inline]] inline void strips(const double* src, double* dst, int64_t rows, int64_t cols,
                                          const Block& block) {
  int64_t i0 = 0;
  for (; i0 + kStrip <= rows; i0 += kStrip) {
    const double* s = src + i0 * cols;
    int64_t j0 = 0;
    for (; j0 + kStrip <= cols; j0 += kStrip) block(s + j0, cols, dst + j0 * rows + i0, rows);
    edge(src, dst, rows, cols, i0, i0 + kStrip, j0, cols);
  }
  edge(src, dst, rows, cols, i0, rows, 0, cols);
}

void stripsBase(const double* src, double* dst, int64_t rows, int64_t cols) {
  strips(src, dst, rows, cols, ScalarBlock{});
}

__attribute__((target("avx2"))) void stripsAvx2(const double* src, double* dst, int64_t rows, int64_t cols) {
  strips(src, dst, rows, cols, Avx2Block{});
}

// dst (cols x rows) = the transpose of src (rows x cols), in the clone of
// kernelIsa (the AVX-512 level runs the AVX2 blocks: the copy is bound by
// memory, not by the width of the shuffles).
void transposeInto(const double* src, double* dst, int64_t rows, int64_t cols) {
  if (kernelIsa == Isa::kBase) return stripsBase(src, dst, rows, cols);
  stripsAvx2(src, dst, rows, cols);
}

}  // namespace

ObjectPtr fnTranspose(Args args) {
  ndarray* a = arg1Array(args);
  if (a == nullptr) return errf("transpose expects 1 ndarray");
  if (a->shape.ndim() != 2) return errf("expected a 2-D array, got %d-D", a->shape.ndim());
  int64_t r = a->shape[0], c = a->shape[1];
  ArrayOrError t = newArray(Shape(c, r), Init::kUninit);
  if (t.err) return t.err;
  // No elements: nothing to visit, however long the other side.
  if (r > 0 && c > 0) transposeInto(a->ptr(), t.arr->ptr(), r, c);
  return wrap(std::move(t.arr));
}

}  // namespace veduveze
