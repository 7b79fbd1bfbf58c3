#include "plugins/veduveze/condition.h"

#include <immintrin.h>
#include <sched.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <vector>

#include "plugins/veduveze/kernel.h"
#include "plugins/veduveze/lanes.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze {

namespace {

// LAPACK's machine constants: the safe minimum, and dlatrs' thresholds.
constexpr double kSafeMin = DBL_MIN;
constexpr double kSmall = DBL_MIN / DBL_EPSILON;
constexpr double kBig = 1 / kSmall;

// The factors as LAPACK indexes them: element (i, j) of L or U.
struct Factors {
  const double* a;
  int64_t n;
  // The plain solves may be split over the pool.
  bool split;
  double at(int64_t i, int64_t j) const { return a[i * n + j]; }
};

// The vector kernels with the reference BLAS's order of operations.
int64_t idamax(const double* x, int64_t n) {
  int64_t best = 0;
  double m = std::fabs(x[0]);
  for (int64_t i = 1; i < n; i++) {
    if (std::fabs(x[i]) > m) {
      m = std::fabs(x[i]);
      best = i;
    }
  }
  return best;
}

// |x(idamax)|, the value alone: a NaN first entry, else the largest |x(i)|
// that is not NaN (idamax passes over a later NaN). Several running maxima
// side by side, as a max has no order to keep; dlatrs takes this after
// every column of its scaled solves.
double maxAbs(const double* x, int64_t n) {
  double first = std::fabs(x[0]);
  if (std::isnan(first)) return first;
  constexpr int kLanes = 8;
  double m[kLanes];
  for (double& v : m) v = first;
  int64_t i = 1;
  for (; i + kLanes <= n; i += kLanes) {
    for (int q = 0; q < kLanes; q++) {
      double v = std::fabs(x[i + q]);
      m[q] = v > m[q] ? v : m[q];
    }
  }
  for (; i < n; i++) {
    double v = std::fabs(x[i]);
    m[0] = v > m[0] ? v : m[0];
  }
  double best = m[0];
  for (int q = 1; q < kLanes; q++) best = m[q] > best ? m[q] : best;
  return best;
}

// Factors from this size split their solves and column sums over the pool;
// below it the serial loops are faster.
constexpr int64_t kSweepMin = 384;

// Columns a scaled solve with U^T sums at once.
constexpr int64_t kAhead = 8;

// out[q] := the sum of U(i, jb + q) x(i) over rows i in [0, jb), each in
// ascending i from 0 as ddot takes it: several sums, each a chain of
// dependent additions, side by side along U's rows. Columns past n get 0.
void prefixSums(const Factors& f, int64_t jb, const double* x, double* out) {
  int64_t w = f.n - jb < kAhead ? f.n - jb : kAhead;
  for (int64_t q = 0; q < kAhead; q++) out[q] = 0;
  for (int64_t i = 0; i < jb; i++) {
    double xi = x[i];
    const double* row = f.a + i * f.n + jb;
    if (w == kAhead) {
      for (int64_t q = 0; q < kAhead; q++) out[q] = out[q] + row[q] * xi;
    } else {
      for (int64_t q = 0; q < w; q++) out[q] = out[q] + row[q] * xi;
    }
  }
}

double dasum(const double* x, int64_t n) {
  double s = 0;
  for (int64_t i = 0; i < n; i++) s = s + std::fabs(x[i]);
  return s;
}

void dscal(double* x, int64_t n, double s) {
  for (int64_t i = 0; i < n; i++) x[i] = s * x[i];
}

double maxOf(double a, double b) { return a >= b ? a : b; }
double minOf(double a, double b) { return a <= b ? a : b; }

// The plain triangular solves, each element accumulated in the order of the
// reference dtrsv on LAPACK's column-major factors, but walking the
// row-major factors along rows. Those with the transpose are row updates,
// element by element in the widest instruction set; the others take a few
// rows at a time, so that their sums, each a chain of dependent operations,
// run side by side.
constexpr int64_t kRowsAtOnce = 8;

// L x = b, L unit lower. x(i) -= x(j) L(i, j) for j ascending, skipping
// zero x(j).
void solveLower(const double* __restrict a, int64_t n, double* __restrict x) {
  for (int64_t i0 = 0; i0 < n; i0 += kRowsAtOnce) {
    int64_t i1 = i0 + kRowsAtOnce < n ? i0 + kRowsAtOnce : n;
    for (int64_t j = 0; j < i1; j++) {
      double xj = x[j];
      if (xj == 0) continue;
      for (int64_t i = j + 1 > i0 ? j + 1 : i0; i < i1; i++) x[i] = x[i] - xj * a[i * n + j];
    }
  }
}

// U x = b. For j descending: a nonzero x(j) is divided by U(j, j), then
// x(i) -= x(j) U(i, j) for i < j.
void solveUpper(const double* __restrict a, int64_t n, double* __restrict x) {
  for (int64_t i1 = n; i1 > 0; i1 -= kRowsAtOnce) {
    int64_t i0 = i1 - kRowsAtOnce > 0 ? i1 - kRowsAtOnce : 0;
    for (int64_t j = n - 1; j >= i0; j--) {
      if (x[j] == 0) continue;
      if (j < i1) x[j] = x[j] / a[j * n + j];
      double xj = x[j];
      int64_t hi = j < i1 ? j : i1;
      for (int64_t i = i0; i < hi; i++) x[i] = x[i] - xj * a[i * n + j];
    }
  }
}

// U^T x = b: x(j) -= U(i, j) x(i) for i ascending, then / U(j, j).
void solveUpperTransposed(const double* a, int64_t n, double* x) {
  for (int64_t i = 0; i < n; i++) {
    double xi = x[i] / a[i * n + i];
    x[i] = xi;
    const double* row = a + i * n;
    fillRange(x, i + 1, n, [=](int64_t j) { return x[j] - row[j] * xi; });
  }
}

// L^T x = b: x(j) -= L(i, j) x(i) for i descending.
void solveLowerTransposed(const double* a, int64_t n, double* x) {
  for (int64_t i = n - 1; i > 0; i--) {
    double xi = x[i];
    const double* row = a + i * n;
    fillRange(x, 0, i, [=](int64_t j) { return x[j] - row[j] * xi; });
  }
}

// The same solves split over the pool, for large factors. x is cut into
// blocks of kSweepBlock in the order the solve finishes its elements
// (ascending, or descending for U x and L^T x). A thread takes the next
// block, adds into it the terms of each earlier block in order as soon as
// that block is finished, then finishes its own block. Every element thus
// gets its terms in the serial solve's order, operation for operation; only
// the order in which different elements are worked on changes. Threads take
// blocks in order and only wait on earlier blocks, taken by threads that are
// running, so the solve also completes when the caller runs every block
// itself (the pool held by an enclosing call).
constexpr int64_t kSweepBlock = 32;
constexpr int kSweepPurePolls = 256;

// apply(s, b): block s's terms into block b (s < b, in solve order);
// finish(b): block b's own terms and divisions.
template <class Apply, class Finish>
void sweep(int64_t n, Apply apply, Finish finish) {
  int64_t blocks = (n + kSweepBlock - 1) / kSweepBlock;
  std::atomic<int64_t> next{0}, finished{0};
  auto body = [&](int64_t lo, int64_t hi) {
    for (int64_t c = lo; c < hi; c++) {
      for (int64_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
        for (int64_t s = 0; s < b; s++) {
          for (int polls = 0; finished.load(std::memory_order_acquire) <= s;) {
            if (polls < kSweepPurePolls) {
              polls++;
              _mm_pause();
            } else {
              sched_yield();
            }
          }
          apply(s, b);
        }
        finish(b);
        finished.store(b + 1, std::memory_order_release);
      }
    }
  };
  int64_t threads = maxProcs < blocks ? maxProcs : blocks;
  detail::runChunks(threads, 1, detail::ChunkFn(body));
}

// Index range [lo, hi) of block b in ascending or descending solve order.
struct Block {
  int64_t lo, hi;
};
Block blockOf(int64_t n, int64_t b, bool ascending) {
  int64_t lo = b * kSweepBlock, hi = lo + kSweepBlock < n ? lo + kSweepBlock : n;
  if (ascending) return Block{lo, hi};
  return Block{n - hi, n - lo};
}

// x(i) -= x(j) a(i, j) for the rows i of B and j from `from` to `to`
// (exclusive) in steps of `dir`, zero x(j) skipped; x(j) are finished.
// Four rows side by side, so that their chains of dependent subtractions
// overlap.
void termsOf(const double* a, int64_t n, double* x, Block B, int64_t from, int64_t to, int64_t dir) {
  int64_t i = B.lo;
  for (; i + 4 <= B.hi; i += 4) {
    double x0 = x[i], x1 = x[i + 1], x2 = x[i + 2], x3 = x[i + 3];
    const double* r = a + i * n;
    for (int64_t j = from; j != to; j += dir) {
      double xj = x[j];
      if (xj == 0) continue;
      x0 = x0 - xj * r[j];
      x1 = x1 - xj * r[n + j];
      x2 = x2 - xj * r[2 * n + j];
      x3 = x3 - xj * r[3 * n + j];
    }
    x[i] = x0;
    x[i + 1] = x1;
    x[i + 2] = x2;
    x[i + 3] = x3;
  }
  for (; i < B.hi; i++) {
    double xi = x[i];
    for (int64_t j = from; j != to; j += dir) {
      if (x[j] != 0) xi = xi - x[j] * a[i * n + j];
    }
    x[i] = xi;
  }
}

// termsOf for a whole block B and kSweepBlock columns, W rows side by side
// in one vector: each step loads W columns of each of W rows (whole
// vectors along the rows), transposes them in registers, and subtracts
// column by column in the solve's order, so every row keeps termsOf's
// operations. `from`: the first column in that order.
template <int W>
[[gnu::always_inline]] inline void columnTermsBlock(const double* a, int64_t n, double* x, int64_t lo, int64_t from,
                                                    int64_t dir) {
  using V = lanes::Lanes<W>;
  constexpr int kGroups = static_cast<int>(kSweepBlock / W);
  V acc[kGroups];
  __builtin_memcpy(acc, x + lo, sizeof(acc));
  for (int64_t c = 0; c < kSweepBlock; c += W) {
    int64_t j0 = dir > 0 ? from + c : from - c - (W - 1);
    double xs[W];
    __builtin_memcpy(xs, x + j0, sizeof(xs));
#pragma GCC unroll 8
    for (int g = 0; g < kGroups; g++) {
      V col[W];
#pragma GCC unroll 8
      for (int q = 0; q < W; q++) __builtin_memcpy(&col[q], a + (lo + g * W + q) * n + j0, sizeof(V));
      lanes::transpose<W>(col);
#pragma GCC unroll 8
      for (int k = 0; k < W; k++) {
        int j = dir > 0 ? k : W - 1 - k;
        if (xs[j] != 0) acc[g] = acc[g] - col[j] * xs[j];
      }
    }
  }
  __builtin_memcpy(x + lo, acc, sizeof(acc));
}

__attribute__((target("avx2"))) void columnTermsAvx2(const double* a, int64_t n, double* x, int64_t lo,
                                                     int64_t from, int64_t dir) {
  columnTermsBlock<4>(a, n, x, lo, from, dir);
}
__attribute__((target("avx512f"))) void columnTermsAvx512(const double* a, int64_t n, double* x, int64_t lo,
                                                          int64_t from, int64_t dir) {
  columnTermsBlock<8>(a, n, x, lo, from, dir);
}

// termsOf over S's columns into B, whole blocks in the widest vectors.
void columnTerms(const double* a, int64_t n, double* x, Block B, Block S, int64_t dir) {
  int64_t from = dir > 0 ? S.lo : S.hi - 1, to = dir > 0 ? S.hi : S.lo - 1;
  if (B.hi - B.lo == kSweepBlock && S.hi - S.lo == kSweepBlock) {
    switch (kernelIsa) {
      case Isa::kAvx512:
        return columnTermsAvx512(a, n, x, B.lo, from, dir);
      case Isa::kAvx2:
        return columnTermsAvx2(a, n, x, B.lo, from, dir);
      case Isa::kBase:
        break;
    }
  }
  termsOf(a, n, x, B, from, to, dir);
}

// x(j) -= a(i, j) x(i) for the elements j of B and the rows i from `from`
// to `to` (exclusive) in steps of `dir`; x(i) are finished. The row updates
// of the transposed solves, a block at a time: a whole block of x stays in
// registers across the rows, where one update a row would load and store
// it again each time. Each element still takes its terms in row order.
template <int64_t W>
[[gnu::always_inline]] inline void rowTermsBlock(const double* a, int64_t n, double* x, int64_t lo, int64_t from,
                                                 int64_t to, int64_t dir) {
  double acc[W];
  for (int64_t q = 0; q < W; q++) acc[q] = x[lo + q];
  for (int64_t i = from; i != to; i += dir) {
    double xi = x[i];
    const double* row = a + i * n + lo;
#pragma GCC unroll 32
    for (int64_t q = 0; q < W; q++) acc[q] = acc[q] - row[q] * xi;
  }
  for (int64_t q = 0; q < W; q++) x[lo + q] = acc[q];
}

void rowTermsBase(const double* a, int64_t n, double* x, int64_t lo, int64_t from, int64_t to, int64_t dir) {
  rowTermsBlock<kSweepBlock>(a, n, x, lo, from, to, dir);
}
__attribute__((target("avx2"))) void rowTermsAvx2(const double* a, int64_t n, double* x, int64_t lo, int64_t from,
                                                  int64_t to, int64_t dir) {
  rowTermsBlock<kSweepBlock>(a, n, x, lo, from, to, dir);
}
__attribute__((target("avx512f"))) void rowTermsAvx512(const double* a, int64_t n, double* x, int64_t lo,
                                                       int64_t from, int64_t to, int64_t dir) {
  rowTermsBlock<kSweepBlock>(a, n, x, lo, from, to, dir);
}

void rowTerms(const double* a, int64_t n, double* x, Block B, int64_t from, int64_t to, int64_t dir) {
  if (B.hi - B.lo == kSweepBlock) {
    switch (kernelIsa) {
      case Isa::kAvx512:
        return rowTermsAvx512(a, n, x, B.lo, from, to, dir);
      case Isa::kAvx2:
        return rowTermsAvx2(a, n, x, B.lo, from, to, dir);
      case Isa::kBase:
        return rowTermsBase(a, n, x, B.lo, from, to, dir);
    }
  }
  for (int64_t i = from; i != to; i += dir) {
    double xi = x[i];
    const double* row = a + i * n;
    fillRange(x, B.lo, B.hi, [=](int64_t j) { return x[j] - row[j] * xi; });
  }
}

void splitSolve(const double* a, int64_t n, bool upper, bool trans, double* x) {
  if (!upper && !trans) {
    // L x = b: x(i) -= x(j) L(i, j), j ascending, zero x(j) skipped.
    sweep(
        n,
        [=](int64_t s, int64_t b) {
          Block S = blockOf(n, s, true), B = blockOf(n, b, true);
          columnTerms(a, n, x, B, S, 1);
        },
        [=](int64_t b) {
          Block B = blockOf(n, b, true);
          for (int64_t i = B.lo; i < B.hi; i++) {
            double xi = x[i];
            for (int64_t j = B.lo; j < i; j++) {
              if (x[j] != 0) xi = xi - x[j] * a[i * n + j];
            }
            x[i] = xi;
          }
        });
  } else if (upper && !trans) {
    // U x = b: j descending; a nonzero x(j) is divided by U(j, j), then
    // x(i) -= x(j) U(i, j) for i < j.
    sweep(
        n,
        [=](int64_t s, int64_t b) {
          Block S = blockOf(n, s, false), B = blockOf(n, b, false);
          columnTerms(a, n, x, B, S, -1);
        },
        [=](int64_t b) {
          Block B = blockOf(n, b, false);
          for (int64_t j = B.hi - 1; j >= B.lo; j--) {
            if (x[j] == 0) continue;
            x[j] = x[j] / a[j * n + j];
            double xj = x[j];
            for (int64_t i = B.lo; i < j; i++) x[i] = x[i] - xj * a[i * n + j];
          }
        });
  } else if (upper) {
    // U^T x = b: x(i) / U(i, i), then x(j) -= U(i, j) x(i) for j > i.
    sweep(
        n,
        [=](int64_t s, int64_t b) {
          Block S = blockOf(n, s, true), B = blockOf(n, b, true);
          rowTerms(a, n, x, B, S.lo, S.hi, 1);
        },
        [=](int64_t b) {
          Block B = blockOf(n, b, true);
          for (int64_t i = B.lo; i < B.hi; i++) {
            double xi = x[i] / a[i * n + i];
            x[i] = xi;
            const double* row = a + i * n;
            for (int64_t j = i + 1; j < B.hi; j++) x[j] = x[j] - row[j] * xi;
          }
        });
  } else {
    // L^T x = b: x(j) -= L(i, j) x(i) for j < i, i descending.
    sweep(
        n,
        [=](int64_t s, int64_t b) {
          Block S = blockOf(n, s, false), B = blockOf(n, b, false);
          rowTerms(a, n, x, B, S.hi - 1, S.lo - 1, -1);
        },
        [=](int64_t b) {
          Block B = blockOf(n, b, false);
          for (int64_t i = B.hi - 1; i > B.lo; i--) {
            double xi = x[i];
            const double* row = a + i * n;
            for (int64_t j = B.lo; j < i; j++) x[j] = x[j] - row[j] * xi;
          }
        });
  }
}

void plainSolve(const Factors& f, bool upper, bool trans, double* x) {
  if (f.split && f.n >= kSweepMin && maxProcs > 1) return splitSolve(f.a, f.n, upper, trans, x);
  if (upper) {
    trans ? solveUpperTransposed(f.a, f.n, x) : solveUpper(f.a, f.n, x);
  } else {
    trans ? solveLowerTransposed(f.a, f.n, x) : solveLower(f.a, f.n, x);
  }
}

// The sums of magnitudes of each column's off-diagonal parts, below the
// diagonal (L's) and above it (U's), each summed down the column. One pass
// over the factors takes both. Large factors split their columns over the
// pool, each column still summed down in order.
void columnNorms(const Factors& f, double* lower, double* upper) {
  int64_t n = f.n;
  auto columns = [&](int64_t lo, int64_t hi) {
    for (int64_t j = lo; j < hi; j++) lower[j] = upper[j] = 0;
    for (int64_t i = 0; i < n; i++) {
      const double* row = f.a + i * n;
      fillRange(lower, lo, i < hi ? i : hi, [=](int64_t j) { return lower[j] + std::fabs(row[j]); });
      fillRange(upper, i + 1 > lo ? i + 1 : lo, hi, [=](int64_t j) { return upper[j] + std::fabs(row[j]); });
    }
  };
  if (f.split && n >= kSweepMin) {
    parallelFor(n, 1, columns);
  } else {
    columns(0, n);
  }
}

// dlatrs: solves T x = s b or T^T x = s b with T the unit lower (upper =
// false) or the non-unit upper factor, s <= 1 chosen so that x cannot
// overflow, and returns s. The plain solve unless a bound on the growth of
// x says it could overflow; then column by column, scaling as needed.
// cnorm: T's column norms (columnNorms).
double scaledSolve(const Factors& f, bool upper, bool trans, double* x, double* cnorm) {
  const int64_t n = f.n;
  const bool nounit = upper;
  double scale = 1;
  double tmax = cnorm[idamax(cnorm, n)];
  double tscal = 1;
  if (tmax > kBig) {
    if (tmax <= DBL_MAX) {
      tscal = 1 / (kSmall * tmax);
      dscal(cnorm, n, tscal);
    } else {
      // A column norm overflowed: scale by the largest off-diagonal entry,
      // unless that is not finite either.
      tmax = 0;
      for (int64_t j = 0; j < n; j++) {
        int64_t lo = upper ? 0 : j + 1, hi = upper ? j : n;
        for (int64_t i = lo; i < hi; i++) {
          double v = std::fabs(f.at(i, j));
          if (tmax < v || std::isnan(v)) tmax = v;
        }
      }
      if (!(tmax <= DBL_MAX)) {
        plainSolve(f, upper, trans, x);
        return scale;
      }
      tscal = 1 / (kSmall * tmax);
      for (int64_t j = 0; j < n; j++) {
        if (cnorm[j] <= DBL_MAX) {
          cnorm[j] = cnorm[j] * tscal;
        } else {
          cnorm[j] = 0;
          int64_t lo = upper ? 0 : j + 1, hi = upper ? j : n;
          for (int64_t i = lo; i < hi; i++) cnorm[j] = cnorm[j] + tscal * std::fabs(f.at(i, j));
        }
      }
    }
  }

  // A bound on the growth of x, to see whether the plain solve is safe.
  double xmax = std::fabs(x[idamax(x, n)]);
  double xbnd = xmax;
  double grow;
  // Columns in the order of elimination.
  bool forward = upper == trans;
  int64_t jfirst = forward ? 0 : n - 1, jinc = forward ? 1 : -1;
  if (tscal != 1) {
    grow = 0;
  } else if (nounit) {
    grow = 1 / maxOf(xbnd, kSmall);
    xbnd = grow;
    bool small = false;
    for (int64_t k = 0, j = jfirst; k < n; k++, j += jinc) {
      if (grow <= kSmall) {
        small = true;
        break;
      }
      double tjj = std::fabs(f.at(j, j));
      if (!trans) {
        xbnd = minOf(xbnd, minOf(1, tjj) * grow);
        grow = tjj + cnorm[j] >= kSmall ? grow * (tjj / (tjj + cnorm[j])) : 0;
      } else {
        double xj = 1 + cnorm[j];
        grow = minOf(grow, xbnd / xj);
        if (xj > tjj) xbnd = xbnd * (tjj / xj);
      }
    }
    if (!small) grow = trans ? minOf(grow, xbnd) : xbnd;
  } else {
    grow = minOf(1, 1 / maxOf(xbnd, kSmall));
    for (int64_t k = 0, j = jfirst; k < n; k++, j += jinc) {
      if (grow <= kSmall) break;
      grow = trans ? grow / (1 + cnorm[j]) : grow * (1 / (1 + cnorm[j]));
    }
  }

  if (grow * tscal > kSmall) {
    plainSolve(f, upper, trans, x);
  } else {
    if (xmax > kBig) {
      scale = kBig / xmax;
      dscal(x, n, scale);
      xmax = kBig;
    }
    // Counts the changes of the whole of x, which void the sums kept ahead.
    int64_t xChanges = 0;
    auto rescale = [&](double rec) {
      xChanges++;
      dscal(x, n, rec);
      scale = scale * rec;
      xmax = xmax * rec;
    };
    // x(j) / T(j, j), scaling x first where that division could overflow;
    // a zero diagonal gives a null vector of T instead.
    auto divide = [&](int64_t j, double tjjs, double* xj, bool limitByNorm) {
      double tjj = std::fabs(tjjs);
      if (tjj > kSmall) {
        if (tjj < 1 && *xj > tjj * kBig) rescale(1 / *xj);
        x[j] = x[j] / tjjs;
      } else if (tjj > 0) {
        if (*xj > tjj * kBig) {
          double rec = (tjj * kBig) / *xj;
          if (limitByNorm && cnorm[j] > 1) rec = rec / cnorm[j];
          rescale(rec);
        }
        x[j] = x[j] / tjjs;
      } else {
        xChanges++;
        for (int64_t i = 0; i < n; i++) x[i] = 0;
        x[j] = 1;
        scale = 0;
        xmax = 0;
      }
      *xj = std::fabs(x[j]);
    };
    // U^T's sums of columns jb.. jb + kAhead - 1 over rows [0, jb), taken
    // together on reaching column jb while x stays as it is.
    double ahead[kAhead];
    int64_t aheadFrom = -1, aheadChanges = -1;
    for (int64_t k = 0, j = jfirst; k < n; k++, j += jinc) {
      if (!trans) {
        double xj = std::fabs(x[j]);
        if (nounit) {
          divide(j, f.at(j, j) * tscal, &xj, true);
        } else if (tscal != 1) {
          divide(j, tscal, &xj, true);
        }
        // Scale x where adding a multiple of column j could overflow.
        if (xj > 1) {
          double rec = 1 / xj;
          if (cnorm[j] > (kBig - xmax) * rec) {
            rec = rec * 0.5;
            dscal(x, n, rec);
            scale = scale * rec;
          }
        } else if (xj * cnorm[j] > kBig - xmax) {
          dscal(x, n, 0.5);
          scale = scale * 0.5;
        }
        int64_t lo = upper ? 0 : j + 1, hi = upper ? j : n;
        if (hi > lo) {
          double da = -x[j] * tscal;
          if (da != 0) {
            for (int64_t i = lo; i < hi; i++) x[i] = x[i] + da * f.at(i, j);
          }
          xmax = maxAbs(x + lo, hi - lo);
        }
      } else {
        double xj = std::fabs(x[j]);
        double uscal = tscal;
        double rec = 1 / maxOf(xmax, 1);
        double tjjs = 0;
        if (cnorm[j] > (kBig - xj) * rec) {
          // x(j) could overflow: scale x by 1 / (2 xmax).
          rec = rec * 0.5;
          tjjs = nounit ? f.at(j, j) * tscal : tscal;
          double tjj = std::fabs(tjjs);
          if (tjj > 1) {
            rec = minOf(1, rec * tjj);
            uscal = uscal / tjjs;
          }
          if (rec < 1) rescale(rec);
        }
        double sumj = 0;
        int64_t lo = upper ? 0 : j + 1, hi = upper ? j : n;
        if (uscal == 1) {
          int64_t i = lo;
          if (upper) {
            int64_t jb = j - j % kAhead;
            if (aheadFrom != jb || aheadChanges != xChanges) {
              prefixSums(f, jb, x, ahead);
              aheadFrom = jb;
              aheadChanges = xChanges;
            }
            sumj = ahead[j - jb];
            i = jb;
          }
          for (; i < hi; i++) sumj = sumj + f.at(i, j) * x[i];
        } else {
          for (int64_t i = lo; i < hi; i++) sumj = sumj + (f.at(i, j) * uscal) * x[i];
        }
        if (uscal == tscal) {
          x[j] = x[j] - sumj;
          xj = std::fabs(x[j]);
          if (nounit) {
            divide(j, f.at(j, j) * tscal, &xj, false);
          } else if (tscal != 1) {
            divide(j, tscal, &xj, false);
          }
        } else {
          x[j] = x[j] / tjjs - sumj;
        }
        xmax = maxOf(xmax, std::fabs(x[j]));
      }
    }
    scale = scale / tscal;
  }
  if (tscal != 1) dscal(cnorm, n, 1 / tscal);
  return scale;
}

// drscl: x := x / s without forming 1 / s where it would overflow.
void divideBy(double* x, int64_t n, double s) {
  const double small = kSafeMin, big = 1 / kSafeMin;
  double cden = s, cnum = 1;
  for (;;) {
    double cden1 = cden * small, cnum1 = cnum / big;
    double mul;
    bool done = false;
    if (std::fabs(cden1) > std::fabs(cnum) && cnum != 0) {
      mul = small;
      cden = cden1;
    } else if (std::fabs(cnum1) > std::fabs(cden)) {
      mul = big;
      cnum = cnum1;
    } else {
      mul = cnum / cden;
      done = true;
    }
    dscal(x, n, mul);
    if (done) return;
  }
}

}  // namespace

void triangularSolveForTest(const double* lu, int64_t n, bool upper, bool trans, bool split, double* x) {
  plainSolve(Factors{lu, n, split}, upper, trans, x);
}

double reciprocalCondition(const double* lu, int64_t n, double anorm, bool split) {
  if (anorm == 0) return 0;
  Factors f{lu, n, split};
  std::vector<double> x(n), cnormL(n), cnormU(n);
  std::vector<int> sign(n);
  columnNorms(f, cnormL.data(), cnormU.data());
  // x := A^-1 x (inverseOfTranspose false: L, then U) or A^-T x (U^T, then
  // L^T) up to a scale that is divided out again; false when x would not
  // be representable, which makes the estimate infinite.
  auto apply = [&](bool transposed) {
    double sl, su;
    if (!transposed) {
      sl = scaledSolve(f, false, false, x.data(), cnormL.data());
      su = scaledSolve(f, true, false, x.data(), cnormU.data());
    } else {
      su = scaledSolve(f, true, true, x.data(), cnormU.data());
      sl = scaledSolve(f, false, true, x.data(), cnormL.data());
    }
    double scale = sl * su;
    if (scale != 1) {
      int64_t ix = idamax(x.data(), n);
      if (scale < std::fabs(x[ix]) * kSafeMin || scale == 0) return false;
      divideBy(x.data(), n, scale);
    }
    return true;
  };
  auto signsOf = [&] {
    for (int64_t i = 0; i < n; i++) {
      x[i] = x[i] >= 0 ? 1.0 : -1.0;
      sign[i] = x[i] > 0 ? 1 : -1;
    }
  };

  // dlacn2's estimate of the 1-norm of the operator B = A^-T, whose 1-norm
  // is A^-1's infinity norm: B x is the transposed solve, B^T x the plain
  // one.
  double est;
  for (int64_t i = 0; i < n; i++) x[i] = 1 / static_cast<double>(n);
  if (!apply(true)) return 0;
  if (n == 1) {
    est = std::fabs(x[0]);
  } else {
    est = dasum(x.data(), n);
    signsOf();
    if (!apply(false)) return 0;
    int64_t jbest = idamax(x.data(), n);
    for (int iter = 2;; iter++) {
      for (int64_t i = 0; i < n; i++) x[i] = 0;
      x[jbest] = 1;
      if (!apply(true)) return 0;
      double estold = est;
      est = dasum(x.data(), n);
      bool repeated = true;
      for (int64_t i = 0; i < n; i++) {
        if ((x[i] >= 0 ? 1 : -1) != sign[i]) {
          repeated = false;
          break;
        }
      }
      // A repeated sign vector: converged; no growth: cycling.
      if (repeated || est <= estold) break;
      signsOf();
      if (!apply(false)) return 0;
      int64_t jlast = jbest;
      jbest = idamax(x.data(), n);
      if (!(x[jlast] != std::fabs(x[jbest]) && iter < 5)) break;
    }
    // A last try with a vector of alternating signs and growing size.
    double alt = 1;
    for (int64_t i = 0; i < n; i++) {
      x[i] = alt * (1 + static_cast<double>(i) / static_cast<double>(n - 1));
      alt = -alt;
    }
    if (!apply(true)) return 0;
    double temp = 2 * (dasum(x.data(), n) / static_cast<double>(3 * n));
    if (temp > est) est = temp;
  }
  if (est == 0) return 0;
  return (1 / est) / anorm;
}

}  // namespace veduveze
