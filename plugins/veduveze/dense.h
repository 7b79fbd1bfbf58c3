// The bridge between arrays and the dense row-major matrices that the
// linear-algebra routines work on. The routines factorise in place, so a
// matrix always holds its own copy of an array's elements.
#ifndef VEDUVEZE_DENSE_H_
#define VEDUVEZE_DENSE_H_

#include <cstdint>

#include "plugins/veduveze/buffer.h"
#include "plugins/veduveze/ndarray.h"

namespace veduveze {

// A rows x cols matrix, row-major with row stride cols.
struct Dense {
  int64_t rows = 0;
  int64_t cols = 0;
  Buffer data;
};

// A copy of a 2-D array as a matrix. Any other array gives the error
// "expected a 2-D array, got %d-D" and leaves *out alone; so does a copy that
// cannot be allocated. With `infNorm`, the copy also takes the array's
// infinity norm (the largest row sum of absolute values), as LAPACK's
// dlange('I') would.
ObjectPtr toDense(const ndarray& a, Dense* out, double* infNorm = nullptr);

// As toDense, except that a 1-D array of n elements becomes an n x 1 column.
ObjectPtr to2D(const ndarray& a, Dense* out);

// A new 2-D array of m's shape holding m's elements. m is consumed: its
// buffer moves into the array, so the result shares data with nothing.
ArrayPtr fromDense(Dense&& m);

// The general product's tiles: the result is cut into tiles of `rows` x
// `cols` (the last row and column of tiles ragged), each computed whole by one
// product over the full inner dimension. The grid depends on the shapes only,
// so the bits of the product never depend on the thread count or the load.
struct ProductGrid {
  int64_t rows = 0;
  int64_t cols = 0;
};
ProductGrid productGrid(int64_t m, int64_t k, int64_t n);

// c += a * b for a (m x k) and b (k x n), row-major with row strides k and
// n, and c (m x n, row stride n; zeros for the plain product); m, k and n at
// least 1. The tiles run as tasks on the module's pool and all finish before
// the call returns. False when memory ran out; c is then unfinished.
bool multiply(const double* a, const double* b, double* c, int64_t m, int64_t k, int64_t n);


}  // namespace veduveze

#endif  // VEDUVEZE_DENSE_H_
