// W doubles in one vector register, as GCC's generic vector types, so that
// one kernel compiles to 256-bit code under target("avx2") and to 512-bit
// code under target("avx512f"); and the in-register transpose of W of them,
// with which kernels read W rows along their lines and then work down the
// columns.
#ifndef VEDUVEZE_LANES_H_
#define VEDUVEZE_LANES_H_

#include <cstddef>
#include <utility>

namespace veduveze::lanes {

template <int W>
struct LanesOf;
template <>
struct LanesOf<4> {
  typedef double V __attribute__((vector_size(32)));
};
template <>
struct LanesOf<8> {
  typedef double V __attribute__((vector_size(64)));
};
template <int W>
using Lanes = typename LanesOf<W>::V;

// Lane j of the pair (a, c) interleaved at distance H: the low result takes
// the lanes of a whose bit H is clear and puts c's beside them, the high
// result the same with the bit set.
template <int W, int H, size_t... J>
[[gnu::always_inline]] inline void interleave(Lanes<W>& a, Lanes<W>& c, std::index_sequence<J...>) {
  Lanes<W> lo = __builtin_shufflevector(a, c, ((J & H) ? J - H + W : J)...);
  Lanes<W> hi = __builtin_shufflevector(a, c, ((J & H) ? J + W : J + H)...);
  a = lo;
  c = hi;
}

// Turns x[q] = W columns of row q into x[j] = column j of the W rows, in
// log2(W) rounds that each interleave pairs of registers H lanes apart.
template <int W, int H = 1>
[[gnu::always_inline]] inline void transpose(Lanes<W>* x) {
  if constexpr (H < W) {
#pragma GCC unroll 8
    for (int i = 0; i < W; i++) {
      if (i & H) continue;
      interleave<W, H>(x[i], x[i + H], std::make_index_sequence<W>());
    }
    transpose<W, H * 2>(x);
  }
}

}  // namespace veduveze::lanes

#endif  // VEDUVEZE_LANES_H_
