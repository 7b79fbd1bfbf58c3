// SLEEF's deterministic 1-ulp routines (Sleef_cinz_*: no FMA, no run-time
// dispatch of their own), one vector width per level of kernelIsa and the
// pure-C one for tails. They compute the same bits for the same input at
// every width; what they do not agree on, or get wrong, is mended per
// element by value in fix() below, after every path alike.
#include "plugins/veduveze/elemfn.h"

#include <immintrin.h>
#include <sleef.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "plugins/veduveze/kernel.h"

// sleef.h declares the AVX and AVX-512 routines only when the whole file is
// compiled for them; this file is not, so that the base level runs anywhere.
#define VEDUVEZE_AVX __attribute__((target("avx")))
#define VEDUVEZE_AVX512 __attribute__((target("avx512f")))
extern "C" {
VEDUVEZE_AVX __m256d Sleef_cinz_expd4_u10avx(__m256d);
VEDUVEZE_AVX __m256d Sleef_cinz_logd4_u10avx(__m256d);
VEDUVEZE_AVX __m256d Sleef_cinz_sind4_u10avx(__m256d);
VEDUVEZE_AVX __m256d Sleef_cinz_cosd4_u10avx(__m256d);
VEDUVEZE_AVX __m256d Sleef_cinz_powd4_u10avx(__m256d, __m256d);
VEDUVEZE_AVX __m256d Sleef_cinz_hypotd4_u05avx(__m256d, __m256d);
VEDUVEZE_AVX512 __m512d Sleef_cinz_expd8_u10avx512fnofma(__m512d);
VEDUVEZE_AVX512 __m512d Sleef_cinz_logd8_u10avx512fnofma(__m512d);
VEDUVEZE_AVX512 __m512d Sleef_cinz_sind8_u10avx512fnofma(__m512d);
VEDUVEZE_AVX512 __m512d Sleef_cinz_cosd8_u10avx512fnofma(__m512d);
VEDUVEZE_AVX512 __m512d Sleef_cinz_powd8_u10avx512fnofma(__m512d, __m512d);
VEDUVEZE_AVX512 __m512d Sleef_cinz_hypotd8_u05avx512fnofma(__m512d, __m512d);
}

namespace veduveze::elemfn {
namespace {

// The routines of one vector width. pow and hypot take y; the others ignore
// it (its load is then dead and dropped).
struct Sse2 {
  using V = __m128d;
  static constexpr int kWidth = 2;
  static V load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, V v) { _mm_storeu_pd(p, v); }
  template <Fn F>
  static V apply(V x, [[maybe_unused]] V y) {
    if constexpr (F == Fn::kExp) return Sleef_cinz_expd2_u10sse2(x);
    if constexpr (F == Fn::kLog) return Sleef_cinz_logd2_u10sse2(x);
    if constexpr (F == Fn::kSin) return Sleef_cinz_sind2_u10sse2(x);
    if constexpr (F == Fn::kCos) return Sleef_cinz_cosd2_u10sse2(x);
    if constexpr (F == Fn::kPow) return Sleef_cinz_powd2_u10sse2(x, y);
    if constexpr (F == Fn::kHypot) return Sleef_cinz_hypotd2_u05sse2(x, y);
  }
};

struct Avx {
  using V = __m256d;
  static constexpr int kWidth = 4;
  VEDUVEZE_AVX static V load(const double* p) { return _mm256_loadu_pd(p); }
  VEDUVEZE_AVX static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  template <Fn F>
  VEDUVEZE_AVX static V apply(V x, [[maybe_unused]] V y) {
    if constexpr (F == Fn::kExp) return Sleef_cinz_expd4_u10avx(x);
    if constexpr (F == Fn::kLog) return Sleef_cinz_logd4_u10avx(x);
    if constexpr (F == Fn::kSin) return Sleef_cinz_sind4_u10avx(x);
    if constexpr (F == Fn::kCos) return Sleef_cinz_cosd4_u10avx(x);
    if constexpr (F == Fn::kPow) return Sleef_cinz_powd4_u10avx(x, y);
    if constexpr (F == Fn::kHypot) return Sleef_cinz_hypotd4_u05avx(x, y);
  }
};

struct Avx512 {
  using V = __m512d;
  static constexpr int kWidth = 8;
  VEDUVEZE_AVX512 static V load(const double* p) { return _mm512_loadu_pd(p); }
  VEDUVEZE_AVX512 static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  template <Fn F>
  VEDUVEZE_AVX512 static V apply(V x, [[maybe_unused]] V y) {
    if constexpr (F == Fn::kExp) return Sleef_cinz_expd8_u10avx512fnofma(x);
    if constexpr (F == Fn::kLog) return Sleef_cinz_logd8_u10avx512fnofma(x);
    if constexpr (F == Fn::kSin) return Sleef_cinz_sind8_u10avx512fnofma(x);
    if constexpr (F == Fn::kCos) return Sleef_cinz_cosd8_u10avx512fnofma(x);
    if constexpr (F == Fn::kPow) return Sleef_cinz_powd8_u10avx512fnofma(x, y);
    if constexpr (F == Fn::kHypot) return Sleef_cinz_hypotd8_u05avx512fnofma(x, y);
  }
};

// The pure-C routine: the tails, and every single value.
template <Fn F>
double scalar(double x, [[maybe_unused]] double y) {
  if constexpr (F == Fn::kExp) return Sleef_cinz_expd1_u10purec(x);
  if constexpr (F == Fn::kLog) return Sleef_cinz_logd1_u10purec(x);
  if constexpr (F == Fn::kSin) return Sleef_cinz_sind1_u10purec(x);
  if constexpr (F == Fn::kCos) return Sleef_cinz_cosd1_u10purec(x);
  if constexpr (F == Fn::kPow) return Sleef_cinz_powd1_u10purec(x, y);
  if constexpr (F == Fn::kHypot) return Sleef_cinz_hypotd1_u05purec(x, y);
}

constexpr bool kBinary(Fn f) { return f == Fn::kPow || f == Fn::kHypot; }

double quiet(double v) { return std::bit_cast<double>(std::bit_cast<uint64_t>(v) | (uint64_t{1} << 51)); }

// r is what the routines gave for (x, y); the result is the value every path
// returns. The decision looks at the input (and whether r is NaN, which every
// width agrees on), never at where the element stands.
//
// - NaN: the widths disagree on a NaN result's sign and payload (log's
//   AVX-512 routine passes its operand's through, the others make their
//   own). A NaN operand comes out quieted, x's before y's, as the arithmetic
//   operations do; an invalid operation gives the default quiet NaN.
// - exp of the last few doubles below its overflow threshold: SLEEF's
//   overflow test is a little early and gives +Inf where the result is still
//   finite. The C library's exp handles this narrow range.
// - hypot of two subnormals: SLEEF loses up to 2 ulps there. Scaled up by an
//   exact power of two, computed, and scaled back, it is within 1 ulp.
template <Fn F>
[[gnu::always_inline]] inline double fix(double x, [[maybe_unused]] double y, double r) {
  if (std::isnan(r)) [[unlikely]] {
    if (std::isnan(x)) return quiet(x);
    if (kBinary(F) && std::isnan(y)) return quiet(y);
    return std::numeric_limits<double>::quiet_NaN();
  }
  if constexpr (F == Fn::kExp) {
    if (x > 709.78 && x < 709.79) [[unlikely]] return std::exp(x);
  }
  if constexpr (F == Fn::kHypot) {
    if (std::fabs(x) < 0x1p-1021 && std::fabs(y) < 0x1p-1021) [[unlikely]] {
      return Sleef_cinz_hypotd1_u05purec(x * 0x1p600, y * 0x1p600) * 0x1p-600;
    }
  }
  return r;
}

// out[k] = f(x[k], y[k]) for k < n before the fix: whole vectors, then the
// pure-C routine for the rest. Always inlined into a function compiled for
// L's instruction set, so GCC's note that a wide vector passed without that
// set changes the calling convention never applies.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
template <class L, Fn F>
[[gnu::always_inline]] inline void body(const double* x, const double* y, double* out, int n) {
  int k = 0;
  for (; k + L::kWidth <= n; k += L::kWidth) {
    L::store(out + k, L::template apply<F>(L::load(x + k), L::load(y + k)));
  }
  for (; k < n; k++) out[k] = scalar<F>(x[k], y[k]);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <Fn F>
void bodyBase(const double* x, const double* y, double* out, int n) {
  body<Sse2, F>(x, y, out, n);
}
template <Fn F>
VEDUVEZE_AVX void bodyAvx2(const double* x, const double* y, double* out, int n) {
  body<Avx, F>(x, y, out, n);
}
template <Fn F>
VEDUVEZE_AVX512 void bodyAvx512(const double* x, const double* y, double* out, int n) {
  body<Avx512, F>(x, y, out, n);
}

// Elements go through small copies of the operands: the vector routines then
// always load whole vectors from contiguous memory, a repeated operand is
// simply filled in, and the fix reads the operands even where out is one of
// them.
constexpr int kBuffer = 256;

void load(const double* src, int64_t stride, int64_t lo, int n, double* buf) {
  if (stride == 0) {
    std::fill(buf, buf + n, src[0]);
  } else {
    std::memcpy(buf, src + lo, static_cast<size_t>(n) * sizeof(double));
  }
}

template <Fn F>
void run(const double* x, int64_t xs, const double* y, int64_t ys, double* out, int64_t n) {
  alignas(64) double bx[kBuffer];
  alignas(64) double by[kBuffer];
  for (int64_t lo = 0; lo < n; lo += kBuffer) {
    int m = static_cast<int>(std::min<int64_t>(kBuffer, n - lo));
    load(x, xs, lo, m, bx);
    const double* yb = bx;
    if constexpr (kBinary(F)) {
      load(y, ys, lo, m, by);
      yb = by;
    }
    double* o = out + lo;
    switch (kernelIsa) {
      case Isa::kAvx512:
        bodyAvx512<F>(bx, yb, o, m);
        break;
      case Isa::kAvx2:
        bodyAvx2<F>(bx, yb, o, m);
        break;
      case Isa::kBase:
        bodyBase<F>(bx, yb, o, m);
        break;
    }
    for (int k = 0; k < m; k++) o[k] = fix<F>(bx[k], yb[k], o[k]);
  }
}

// Calls g with F as a constant: the one switch on the function per call.
template <class G>
decltype(auto) withFn(Fn f, G&& g) {
  switch (f) {
    case Fn::kExp:
      return g(std::integral_constant<Fn, Fn::kExp>{});
    case Fn::kLog:
      return g(std::integral_constant<Fn, Fn::kLog>{});
    case Fn::kSin:
      return g(std::integral_constant<Fn, Fn::kSin>{});
    case Fn::kCos:
      return g(std::integral_constant<Fn, Fn::kCos>{});
    case Fn::kPow:
      return g(std::integral_constant<Fn, Fn::kPow>{});
    case Fn::kHypot:
      break;
  }
  return g(std::integral_constant<Fn, Fn::kHypot>{});
}

}  // namespace

double one(Fn f, double x, double y) {
  return withFn(f, [&](auto c) { return fix<c.value>(x, y, scalar<c.value>(x, y)); });
}

void zip(Fn f, const double* x, int64_t xs, const double* y, int64_t ys, double* out, int64_t n) {
  withFn(f, [&](auto c) { run<c.value>(x, xs, y, ys, out, n); });
}

void map(Fn f, const double* a, double* out, int64_t n) { zip(f, a, 1, a, 1, out, n); }

}  // namespace veduveze::elemfn
