// exp, log, sin, cos, pow and hypot over arrays, on SLEEF's deterministic
// routines (and, in the few narrow bands where these are off, on MPFR or an
// exact rescaling): the same bits for the same input at every
// instruction-set level and in the scalar tail, so that neither the
// chunking, the thread count, the alignment of the data nor the processor
// changes a result. Each result
// is within 1 ulp of the correctly rounded value, with C99 Annex F's special
// values.
#ifndef VEDUVEZE_ELEMFN_H_
#define VEDUVEZE_ELEMFN_H_

#include <cstdint>

namespace veduveze::elemfn {

enum class Fn { kExp, kLog, kSin, kCos, kPow, kHypot };

// f(x), or f(x, y) for pow and hypot (y is ignored by the others): the value
// that every path gives for this input.
double one(Fn f, double x, double y = 0);

// out[i] = f(a[i]) for i in [0, n). out may be a itself.
void map(Fn f, const double* a, double* out, int64_t n);

// out[i] = f(x[i * xs], y[i * ys]) for i in [0, n), each stride 0 (one value
// repeated) or 1. out may be x or y itself.
void zip(Fn f, const double* x, int64_t xs, const double* y, int64_t ys, double* out, int64_t n);

}  // namespace veduveze::elemfn

#endif  // VEDUVEZE_ELEMFN_H_
