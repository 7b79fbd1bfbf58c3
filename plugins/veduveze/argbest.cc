// "argmin" and "argmax". The vector pass splits the elements over lanes by
// index (lane j of accumulator q sees the indices that are j + W*q modulo
// K*W); each lane keeps its own best value and the first index that reached
// it, seeded with d[0] at index 0. With strict comparisons a lane ends with
// the smallest (largest) of its elements and the first index holding it; the
// overall answer is then the best of the lanes' values, ties going to the
// lowest index, which is what the scalar pass finds. The tail continues the
// scalar pass from there, its indices being higher than any lane's.
#include "plugins/veduveze/argbest.h"

#include <utility>

#include "plugins/veduveze/kernel.h"

namespace veduveze {

namespace {

template <bool kMax>
[[gnu::always_inline]] inline bool better(double v, double best) {
  return kMax ? v > best : v < best;
}

template <bool kMax>
int64_t scalarFrom(const double* d, int64_t from, int64_t n, int64_t bi) {
  double bv = d[bi];
  for (int64_t i = from; i < n; i++) {
    if (better<kMax>(d[i], bv)) {
      bi = i;
      bv = d[i];
    }
  }
  return bi;
}

// Vectors of W doubles (V) and of W indices or comparison masks (I).
template <int W>
struct VecOf;
template <>
struct VecOf<2> {
  typedef double V __attribute__((vector_size(16)));
  typedef int64_t I __attribute__((vector_size(16)));
};
template <>
struct VecOf<4> {
  typedef double V __attribute__((vector_size(32)));
  typedef int64_t I __attribute__((vector_size(32)));
};
template <>
struct VecOf<8> {
  typedef double V __attribute__((vector_size(64)));
  typedef int64_t I __attribute__((vector_size(64)));
};

// W doubles per vector, K independent accumulators so that the compare and
// select chains of one do not wait on another's.
template <int W, bool kMax>
[[gnu::always_inline]] inline int64_t lanes(const double* d, int64_t n) {
  using V = typename VecOf<W>::V;
  using I = typename VecOf<W>::I;
  constexpr int K = 4;
  constexpr int64_t kStep = K * W;
  if (d[0] != d[0] || n < 2 * kStep) return scalarFrom<kMax>(d, 1, n, 0);

  V best[K];
  I idx[K], cur[K];
  for (int q = 0; q < K; q++) {
    idx[q] = I{};
    for (int j = 0; j < W; j++) {
      best[q][j] = d[0];
      cur[q][j] = q * W + j;
    }
  }
  int64_t i = 0;
  for (; i + kStep <= n; i += kStep) {
#pragma GCC unroll 4
    for (int q = 0; q < K; q++) {
      V x;
      __builtin_memcpy(&x, d + i + q * W, sizeof x);
      I m = kMax ? x > best[q] : x < best[q];
      best[q] = m ? x : best[q];
      idx[q] = m ? cur[q] : idx[q];
      cur[q] += kStep;
    }
  }
  int64_t bi = 0;
  double bv = d[0];
  for (int q = 0; q < K; q++) {
    for (int j = 0; j < W; j++) {
      double v = best[q][j];
      if (better<kMax>(v, bv) || (v == bv && idx[q][j] < bi)) {
        bv = v;
        bi = idx[q][j];
      }
    }
  }
  return scalarFrom<kMax>(d, i, n, bi);
}

template <bool kMax>
int64_t lanesBase(const double* d, int64_t n) {
  return lanes<2, kMax>(d, n);
}
template <bool kMax>
__attribute__((target("avx2"))) int64_t lanesAvx2(const double* d, int64_t n) {
  return lanes<4, kMax>(d, n);
}
template <bool kMax>
__attribute__((target("avx512f"))) int64_t lanesAvx512(const double* d, int64_t n) {
  return lanes<8, kMax>(d, n);
}

template <bool kMax>
int64_t dispatch(const double* d, int64_t n) {
  switch (kernelIsa) {
    case Isa::kAvx512:
      return lanesAvx512<kMax>(d, n);
    case Isa::kAvx2:
      return lanesAvx2<kMax>(d, n);
    case Isa::kBase:
      break;
  }
  return lanesBase<kMax>(d, n);
}

}  // namespace

int64_t argBest(const double* d, int64_t n, Better b) {
  return b == Better::kGreater ? dispatch<true>(d, n) : dispatch<false>(d, n);
}

int64_t argBestScalar(const double* d, int64_t n, Better b) {
  return b == Better::kGreater ? scalarFrom<true>(d, 1, n, 0) : scalarFrom<false>(d, 1, n, 0);
}

NativeFunc makeArgBest(std::string name, Better better) {
  return [name = std::move(name), better](Args args) -> ObjectPtr {
    const ndarray* a = arg1Array(args);
    if (a == nullptr || a->size() == 0) return errf("%s expects a non-empty ndarray", name);
    return object::NewInt(argBest(a->ptr(), a->size(), better));
  };
}

}  // namespace veduveze
