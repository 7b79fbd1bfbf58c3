// The flat index of the first best element ("argmin", "argmax"): one pass in
// ascending order, replacing the best only by a strictly better element, so
// the first of equal best elements wins (-0 ties with +0) and a NaN never
// becomes the best (a NaN at index 0 is never replaced).
#ifndef VEDUVEZE_ARGBEST_H_
#define VEDUVEZE_ARGBEST_H_

#include <cstdint>

#include "plugins/veduveze/functions.h"

namespace veduveze {

// The pass over d[0..n), n >= 1, in the clone of kernelIsa.
int64_t argBest(const double* d, int64_t n, Better better);

// The same pass one element at a time: the reference the clones must match.
int64_t argBestScalar(const double* d, int64_t n, Better better);

}  // namespace veduveze

#endif  // VEDUVEZE_ARGBEST_H_
