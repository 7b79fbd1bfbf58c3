// SLEEF's deterministic 1-ulp routines (Sleef_cinz_*: no FMA, no run-time
// dispatch of their own), one vector width per level of kernelIsa and the
// pure-C one for tails. They compute the same bits for the same input at
// every width; what they do not agree on, or get wrong, is mended per
// element by value in fix() below, after every path alike.
#include "plugins/veduveze/elemfn.h"

#include <immintrin.h>
#include <mpfr.h>
#include <sleef.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include "object/mpfr_thread.h"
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
  using M = __m128d;
  static constexpr int kWidth = 2;
  static V load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, V v) { _mm_storeu_pd(p, v); }
  static M isNaN(V v) { return _mm_cmpunord_pd(v, v); }
  static M above(V v, double c) { return _mm_cmpgt_pd(v, _mm_set1_pd(c)); }
  static V abs(V v) { return _mm_andnot_pd(_mm_set1_pd(-0.0), v); }
  static V mul(V a, V b) { return _mm_mul_pd(a, b); }
  static M below(V v, double c) { return _mm_cmplt_pd(v, _mm_set1_pd(c)); }
  static M absBelow(V v, double c) { return _mm_cmplt_pd(abs(v), _mm_set1_pd(c)); }
  static M absNotBelow(V v, double c) { return _mm_cmpnlt_pd(abs(v), _mm_set1_pd(c)); }  // or NaN
  static M both(M a, M b) { return _mm_and_pd(a, b); }
  static M either(M a, M b) { return _mm_or_pd(a, b); }
  static bool any(M m) { return _mm_movemask_pd(m) != 0; }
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
  using M = __m256d;
  static constexpr int kWidth = 4;
  VEDUVEZE_AVX static V load(const double* p) { return _mm256_loadu_pd(p); }
  VEDUVEZE_AVX static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  VEDUVEZE_AVX static M isNaN(V v) { return _mm256_cmp_pd(v, v, _CMP_UNORD_Q); }
  VEDUVEZE_AVX static M above(V v, double c) { return _mm256_cmp_pd(v, _mm256_set1_pd(c), _CMP_GT_OQ); }
  VEDUVEZE_AVX static V abs(V v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
  VEDUVEZE_AVX static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  VEDUVEZE_AVX static M below(V v, double c) { return _mm256_cmp_pd(v, _mm256_set1_pd(c), _CMP_LT_OQ); }
  VEDUVEZE_AVX static M absBelow(V v, double c) { return _mm256_cmp_pd(abs(v), _mm256_set1_pd(c), _CMP_LT_OQ); }
  VEDUVEZE_AVX static M absNotBelow(V v, double c) { return _mm256_cmp_pd(abs(v), _mm256_set1_pd(c), _CMP_NLT_UQ); }
  VEDUVEZE_AVX static M both(M a, M b) { return _mm256_and_pd(a, b); }
  VEDUVEZE_AVX static M either(M a, M b) { return _mm256_or_pd(a, b); }
  VEDUVEZE_AVX static bool any(M m) { return _mm256_movemask_pd(m) != 0; }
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
  using M = __mmask8;
  static constexpr int kWidth = 8;
  VEDUVEZE_AVX512 static V load(const double* p) { return _mm512_loadu_pd(p); }
  VEDUVEZE_AVX512 static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  VEDUVEZE_AVX512 static M isNaN(V v) { return _mm512_cmp_pd_mask(v, v, _CMP_UNORD_Q); }
  VEDUVEZE_AVX512 static M above(V v, double c) { return _mm512_cmp_pd_mask(v, _mm512_set1_pd(c), _CMP_GT_OQ); }
  VEDUVEZE_AVX512 static V abs(V v) {
    // By clearing the sign bit: AVX-512F has no and-not on doubles.
    return _mm512_castsi512_pd(_mm512_and_epi64(_mm512_castpd_si512(v), _mm512_set1_epi64(INT64_MAX)));
  }
  VEDUVEZE_AVX512 static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  VEDUVEZE_AVX512 static M below(V v, double c) { return _mm512_cmp_pd_mask(v, _mm512_set1_pd(c), _CMP_LT_OQ); }
  VEDUVEZE_AVX512 static M absBelow(V v, double c) { return _mm512_cmp_pd_mask(abs(v), _mm512_set1_pd(c), _CMP_LT_OQ); }
  VEDUVEZE_AVX512 static M absNotBelow(V v, double c) {
    return _mm512_cmp_pd_mask(abs(v), _mm512_set1_pd(c), _CMP_NLT_UQ);
  }
  VEDUVEZE_AVX512 static M both(M a, M b) { return a & b; }
  VEDUVEZE_AVX512 static M either(M a, M b) { return a | b; }
  VEDUVEZE_AVX512 static bool any(M m) { return m != 0; }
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

// MPFR's correctly rounded exp(x) or pow(x, y): exact integer arithmetic,
// so the same bits on every processor. Only for the narrow bands below.
// The operands and the result live on the stack; MPFR's own temporaries come
// from GMP's allocator, which the value model makes throw std::bad_alloc on
// failure (the call then ends as out of memory, like any other; MPFR's
// caches on this thread, which the failure may have left half made, are
// freed with it).
[[gnu::cold, gnu::noinline]] double correctlyRounded(Fn f, double x, double y) {
  object::MpfrThreadScope thread;
  // The exponent range and the flags are MPFR's per-thread state, and may be
  // the caller's (the value model narrows the range at times): widened for
  // this call, then put back as they were.
  struct Scope {
    mpfr_flags_t flags = mpfr_flags_save();
    mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
    Scope() {
      mpfr_set_emin(mpfr_get_emin_min());
      mpfr_set_emax(mpfr_get_emax_max());
    }
    ~Scope() {
      mpfr_set_emin(emin);
      mpfr_set_emax(emax);
      mpfr_flags_restore(flags, MPFR_FLAGS_ALL);
    }
  } scope;
  MPFR_DECL_INIT(mx, 53);
  MPFR_DECL_INIT(my, 53);
  MPFR_DECL_INIT(r, 53);
  mpfr_set_d(mx, x, MPFR_RNDN);
  mpfr_set_d(my, y, MPFR_RNDN);
  if (f == Fn::kExp) {
    mpfr_exp(r, mx, MPFR_RNDN);
  } else {
    mpfr_pow(r, mx, my, MPFR_RNDN);
  }
  return mpfr_get_d(r, MPFR_RNDN);  // r has 53 bits: exact, or +-Inf past DBL_MAX
}

// r is what the routines gave for (x, y); the result is the value every path
// returns. The decision looks at the input (and at whether r is NaN or
// infinite, which every width agrees on), never at where the element stands.
//
// - NaN: the widths disagree on a NaN result's sign and payload (log's
//   AVX-512 routine passes its operand's through, the others make their
//   own). A NaN operand comes out quieted, x's before y's, as the arithmetic
//   operations do; an invalid operation gives the default quiet NaN.
// - exp: SLEEF's overflow test is a little early. It gives +Inf from
//   0x1.62e42fe102c84p+9 (709.78271114955758) on, where the true threshold
//   is ln(DBL_MAX + half an ulp) = 709.78271289338400: below its test its
//   result is within its 1-ulp bound, above the true threshold its +Inf is
//   right. Only an infinity for x below kExpOverflow is wrong, a band 1.74e-6
//   wide (about 1.5e7 doubles): MPFR's correctly rounded value there, never
//   the C library's exp, whose last bit follows the processor's FMA.
// - pow: the same early test, on SLEEF's own y ln|x|, makes +-Inf of results
//   down to DBL_MAX (1 - 1.74e-6). Whether an infinity is genuine is settled
//   by t = y * log|x| with SLEEF's log (the same bits at every width): its 1
//   ulp and the product's rounding put t within a relative 1.5 * 2^-52 of
//   y ln|x|, 2.4e-13 at the threshold, so t >= kPowOverflow (5e-13 above it)
//   is a genuine overflow and keeps SLEEF's infinity, at the cost of one log.
//   Below that (finite, nonzero x and finite y), MPFR's correctly rounded
//   value, signed as pow is.
// - hypot with both |x| and |y| below 2^-1020: SLEEF loses up to 2 ulps
//   among the subnormals and up to 1.5 with the larger operand in [2^-1021,
//   2^-1020). Scaled up by 2^600 (exact), computed, and scaled back (exact
//   where the result is normal), it is within 1 ulp. Per element, in fix():
//   built by clang 14, the same rescaling done in the vector unit gave
//   wrong values (the vector routine saw x for both operands), so it stays
//   scalar.
constexpr double kExpBig = 709.78;                     // below SLEEF's early overflow, a cheap first test
constexpr double kExpOverflow = 0x1.62e42fefa39f0p+9;  // the least x whose exp overflows: 709.782712893384
constexpr double kPowOverflow = 709.7827128933845;     // y ln|x| past ln(DBL_MAX + half an ulp), surely
constexpr double kHypotSmall = 0x1p-1020;

template <Fn F>
[[gnu::always_inline]] inline double fix(double x, [[maybe_unused]] double y, double r) {
  if (std::isnan(r)) [[unlikely]] {
    if (std::isnan(x)) return quiet(x);
    if (kBinary(F) && std::isnan(y)) return quiet(y);
    return std::numeric_limits<double>::quiet_NaN();
  }
  if constexpr (F == Fn::kExp) {
    if (std::isinf(r) && x < kExpOverflow) [[unlikely]] return correctlyRounded(F, x, 0);
  }
  if constexpr (F == Fn::kPow) {
    if (std::isinf(r) && std::isfinite(x) && x != 0 && std::isfinite(y) &&
        y * scalar<Fn::kLog>(std::fabs(x), 0) < kPowOverflow) [[unlikely]] {
      return correctlyRounded(F, x, y);
    }
  }
  if constexpr (F == Fn::kHypot) {
    if (std::fabs(x) < kHypotSmall && std::fabs(y) < kHypotSmall) [[unlikely]] {
      return Sleef_cinz_hypotd1_u05purec(x * 0x1p600, y * 0x1p600) * 0x1p-600;
    }
  }
  return r;
}

// out[k] = f(x[k], y[k]) for k < n with the routines of level L: whole
// vectors, then the pure-C routine for the rest, each result through fix().
// Vector lanes go through fix() only when mayFix flags them: a superset of
// the lanes it changes, tested with a compare or two in the vector unit (and,
// in a vector where pow gave an infinity, a vector log, so that a genuine
// overflow does not take every lane through fix()). out may be x or y
// itself: a vector's operands are held in registers before its result is
// stored.
//
// Written once, and expanded into a function compiled for L's instruction set
// (clang does not let a function compiled without AVX pass AVX vectors, even
// one that is always inlined).
#define VEDUVEZE_ELEMFN_BODY(L)                                                            \
  int k = 0;                                                                               \
  for (; k + L::kWidth <= n; k += L::kWidth) {                                             \
    L::V vx = L::load(x + k), vy = L::load(y + k);                                         \
    L::V r = L::apply<F>(vx, vy);                                                          \
    L::store(out + k, r);                                                                  \
    L::M mayFix = L::isNaN(r);                                                             \
    if constexpr (F == Fn::kHypot) {                                                       \
      mayFix = L::either(mayFix, L::both(L::absBelow(vx, kHypotSmall), L::absBelow(vy, kHypotSmall))); \
    }                                                                                      \
    /* An infinity is SLEEF's early one only below the true threshold. */                  \
    if constexpr (F == Fn::kExp) {                                                         \
      L::M big = L::above(vx, kExpBig);                                                    \
      if (L::any(big)) [[unlikely]] {                                                      \
        L::M early = L::both(L::absNotBelow(r, INFINITY), L::below(vx, kExpOverflow));     \
        mayFix = L::either(mayFix, L::both(big, early));                                   \
      }                                                                                    \
    }                                                                                      \
    if constexpr (F == Fn::kPow) {                                                         \
      L::M inf = L::absNotBelow(r, INFINITY); /* or NaN */                                 \
      if (L::any(inf)) [[unlikely]] {                                                      \
        L::V t = L::mul(vy, L::apply<Fn::kLog>(L::abs(vx), vx));                           \
        mayFix = L::either(mayFix, L::both(inf, L::below(t, kPowOverflow)));               \
      }                                                                                    \
    }                                                                                      \
    if (L::any(mayFix)) [[unlikely]] {                                                     \
      alignas(64) double lx[L::kWidth], ly[L::kWidth];                                     \
      L::store(lx, vx);                                                                    \
      L::store(ly, vy);                                                                    \
      for (int j = 0; j < L::kWidth; j++) out[k + j] = fix<F>(lx[j], ly[j], out[k + j]);   \
    }                                                                                      \
  }                                                                                        \
  for (; k < n; k++) out[k] = fix<F>(x[k], y[k], scalar<F>(x[k], y[k]))

template <Fn F>
void bodyBase(const double* x, const double* y, double* out, int n) {
  VEDUVEZE_ELEMFN_BODY(Sse2);
}
template <Fn F>
VEDUVEZE_AVX void bodyAvx2(const double* x, const double* y, double* out, int n) {
  VEDUVEZE_ELEMFN_BODY(Avx);
}
template <Fn F>
VEDUVEZE_AVX512 void bodyAvx512(const double* x, const double* y, double* out, int n) {
  VEDUVEZE_ELEMFN_BODY(Avx512);
}

#undef VEDUVEZE_ELEMFN_BODY

// A repeated operand (stride 0) is read from a buffer filled with its value,
// so that the vector routines always load whole vectors from contiguous
// memory.
constexpr int kBuffer = 256;

template <Fn F>
void run(const double* x, int64_t xs, const double* y, int64_t ys, double* out, int64_t n) {
  alignas(64) double bx[kBuffer];
  alignas(64) double by[kBuffer];
  const int64_t fill = std::min<int64_t>(kBuffer, n);
  if (xs == 0) std::fill(bx, bx + fill, x[0]);
  if (kBinary(F) && ys == 0) std::fill(by, by + fill, y[0]);
  for (int64_t lo = 0; lo < n; lo += kBuffer) {
    int m = static_cast<int>(std::min<int64_t>(kBuffer, n - lo));
    const double* px = xs == 0 ? bx : x + lo;
    const double* py = px;
    if constexpr (kBinary(F)) py = ys == 0 ? by : y + lo;
    double* o = out + lo;
    switch (kernelIsa) {
      case Isa::kAvx512:
        bodyAvx512<F>(px, py, o, m);
        break;
      case Isa::kAvx2:
        bodyAvx2<F>(px, py, o, m);
        break;
      case Isa::kBase:
        bodyBase<F>(px, py, o, m);
        break;
    }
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
