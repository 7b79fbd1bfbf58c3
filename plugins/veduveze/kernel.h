// The element loop, written once and compiled three times: for baseline
// x86-64, for AVX2 and for AVX-512F. The widest level the processor supports
// (AVX2 with FMA; AVX-512F and DQ besides; the dense kernels use them all) is
// picked at load and each call dispatches once on it, so one build runs
// everywhere and uses the wide units where they exist. (A plain switch rather
// than target_clones: ifunc resolvers run before the sanitizers' runtimes are
// up.)
//
// Every clone computes the same bits: the operations that vectorise (+ - * /,
// sqrt, comparisons, sign-bit masks) are exact in every width, the build
// never contracts a * b + c, and the elementary functions (elemfn.h) use
// routines that give the same bits at every width.
#ifndef VEDUVEZE_KERNEL_H_
#define VEDUVEZE_KERNEL_H_

#include <cstdint>

namespace veduveze {

enum class Isa { kBase, kAvx2, kAvx512 };

// The widest instruction set that this processor and its OS support.
Isa detectIsa();
// The instruction set the kernels run with: detectIsa() at load. Tests may
// lower it between calls to compare the clones.
extern Isa kernelIsa;

namespace kernel {

// Whole blocks of a fixed count, so that GCC's cheapest vectoriser model
// (the one -O2 enables) takes them without a scalar epilogue of its own;
// ivdep, because the destination is either fresh or the same array as an
// input index for index, never shifted against it.
inline constexpr int64_t kBlock = 16;

// out[i] = g(i) for i in [lo, hi).
template <class G>
[[gnu::always_inline]] inline void span(double* out, int64_t lo, int64_t hi, const G& g) {
  int64_t i = lo;
  for (; hi - i >= kBlock; i += kBlock) {
    double* o = out + i;
#pragma GCC ivdep
    for (int64_t k = 0; k < kBlock; k++) o[k] = g(i + k);
  }
  for (; i < hi; i++) out[i] = g(i);
}

// Row r of [lo, hi) of a cols-wide result: out[r * cols + j] = rowg(r)(j).
// rowg(r) does the per-row work (the row offsets, a repeated element read
// once) and returns the element function of the row.
template <class RowG>
[[gnu::always_inline]] inline void rows(double* out, int64_t lo, int64_t hi, int64_t cols, const RowG& rowg) {
  for (int64_t r = lo; r < hi; r++) {
    auto g = rowg(r);
    span(out + r * cols, 0, cols, g);
  }
}

template <class G>
void rangeBase(double* out, int64_t lo, int64_t hi, const G& g) {
  span(out, lo, hi, g);
}
template <class G>
__attribute__((target("avx2"))) void rangeAvx2(double* out, int64_t lo, int64_t hi, const G& g) {
  span(out, lo, hi, g);
}
template <class G>
__attribute__((target("avx512f"))) void rangeAvx512(double* out, int64_t lo, int64_t hi, const G& g) {
  span(out, lo, hi, g);
}

template <class RowG>
void rowsBase(double* out, int64_t lo, int64_t hi, int64_t cols, const RowG& rowg) {
  rows(out, lo, hi, cols, rowg);
}
template <class RowG>
__attribute__((target("avx2"))) void rowsAvx2(double* out, int64_t lo, int64_t hi, int64_t cols,
                                              const RowG& rowg) {
  rows(out, lo, hi, cols, rowg);
}
template <class RowG>
__attribute__((target("avx512f"))) void rowsAvx512(double* out, int64_t lo, int64_t hi, int64_t cols,
                                                   const RowG& rowg) {
  rows(out, lo, hi, cols, rowg);
}

}  // namespace kernel

// out[i] = g(i) for i in [lo, hi), in the clone of kernelIsa.
template <class G>
void fillRange(double* out, int64_t lo, int64_t hi, const G& g) {
  switch (kernelIsa) {
    case Isa::kAvx512:
      return kernel::rangeAvx512(out, lo, hi, g);
    case Isa::kAvx2:
      return kernel::rangeAvx2(out, lo, hi, g);
    case Isa::kBase:
      break;
  }
  kernel::rangeBase(out, lo, hi, g);
}

// Rows [lo, hi) of a cols-wide result, in the clone of kernelIsa.
template <class RowG>
void fillRows(double* out, int64_t lo, int64_t hi, int64_t cols, const RowG& rowg) {
  switch (kernelIsa) {
    case Isa::kAvx512:
      return kernel::rowsAvx512(out, lo, hi, cols, rowg);
    case Isa::kAvx2:
      return kernel::rowsAvx2(out, lo, hi, cols, rowg);
    case Isa::kBase:
      break;
  }
  kernel::rowsBase(out, lo, hi, cols, rowg);
}

}  // namespace veduveze

#endif  // VEDUVEZE_KERNEL_H_
