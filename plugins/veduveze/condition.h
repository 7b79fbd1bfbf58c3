// The reciprocal condition number of a matrix in the infinity norm,
// estimated from its LU factors the way LAPACK's dgecon does: the
// Hager-Higham iteration of dlacn2, each step solving with the factors as
// dlatrs does (plain triangular solves, or scaled ones where plain ones
// could overflow), the same operations in the same order. The estimate's
// digits appear in the refusal text of "inv" and "solve", so they follow
// that algorithm rather than any other.
#ifndef VEDUVEZE_CONDITION_H_
#define VEDUVEZE_CONDITION_H_

#include <cstdint>

namespace veduveze {

// lu: the factors of luFactor (n >= 1, row stride n); anorm: the infinity
// norm of the matrix, finite and not NaN. Returns 0 when the inverse's norm
// is out of range. Throws std::bad_alloc. With `split`, the large
// triangular solves are split over the module's pool (the same digits);
// without, the estimate runs on the calling thread alone, as it should
// beside other work on the pool.
double reciprocalCondition(const double* lu, int64_t n, double anorm, bool split = true);

// x := T^-1 x or T^-T x in place, T the unit lower (upper false) or the
// upper factor in lu, as the estimate solves when no scaling is needed;
// split as above. For tests, which hold the split solves to the serial
// ones bit for bit.
void triangularSolveForTest(const double* lu, int64_t n, bool upper, bool trans, bool split, double* x);

}  // namespace veduveze

#endif  // VEDUVEZE_CONDITION_H_
