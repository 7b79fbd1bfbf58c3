// LU factorisation with row interchanges of a square row-major matrix, and
// what is computed from it: determinant, inverse, solution of one system.
//
// The drivers cut the work into tiles run on the module's task pool, the
// same pool as parallelFor; every worker has finished before a driver
// returns. They run there rather than in a threaded BLAS because a BLAS
// pool splits work into fixed shares and spins at its barriers, so one core
// busy with anything else stalls every call; tasks on the pool just queue.
// The tile grid depends on the matrix size only, never on the thread count
// or on which worker runs a tile, so neither do the bits of any result.
//
// Allocation failure (of the drivers or of the kernels, on any thread)
// surfaces as std::bad_alloc on the calling thread.
#ifndef VEDUVEZE_LU_H_
#define VEDUVEZE_LU_H_

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "plugins/veduveze/buffer.h"

namespace veduveze {

// Working memory of the drivers, 64-byte aligned: some of Eigen's kernels
// take a path that depends on their operands' alignment, so a fixed
// alignment keeps the bits of a result the same from call to call. Runs of
// 64 KB and more come from Buffer, which keeps released ones warm for the
// next call (fresh pages cost a fault and a zero-fill each, more than the
// arithmetic).
class Scratch {
 public:
  // Room for count doubles; throws std::bad_alloc.
  explicit Scratch(int64_t count);
  double* get() { return p_; }
  double& operator[](int64_t i) { return p_[i]; }

 private:
  struct Free {
    void operator()(double* p) const { std::free(p); }
  };
  Buffer buffer_;
  std::unique_ptr<double[], Free> heap_;
  double* p_ = nullptr;
};

// Overwrites the n x n a (row stride n) with L (unit lower, below the
// diagonal) and U (upper, with the diagonal) such that P A = L U, where P
// swaps row i with row piv[i] for i ascending. The pivot of a column is its
// first entry of largest magnitude.
void luFactor(double* a, int64_t n, int64_t* piv);

// A pivot of the factors is exactly zero.
bool luSingular(const double* lu, int64_t n);

// The determinant from the factors: the pivots' product under the sign of
// the row interchanges, without overflow or underflow on the way.
double luDeterminant(const double* lu, int64_t n, const int64_t* piv);

// out (n x n, row stride n) := A^-1. `beside`, when given, runs as one
// more task next to the inverse's own (the condition estimate, which reads
// the same factors).
void luInverse(const double* lu, int64_t n, const int64_t* piv, double* out,
               const std::function<void()>& beside = nullptr);

// x := A^-1 x.
void luSolve(const double* lu, int64_t n, const int64_t* piv, double* x);

}  // namespace veduveze

#endif  // VEDUVEZE_LU_H_
