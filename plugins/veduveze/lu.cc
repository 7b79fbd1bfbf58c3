#include "plugins/veduveze/lu.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "plugins/veduveze/dense/graph.h"
#include "plugins/veduveze/dense/kernels.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze {

namespace {

// Columns per panel, and per tile of the trailing update beyond the next
// panel. Both depend on nothing but the size. A narrow panel keeps the
// serial panel factorisation short (it is on every step's critical path);
// wider update tiles keep each product large enough to run near the
// kernel's full speed. Measured at n = 500 and 1000 against panels of 16 to
// 128 and tiles of 32 to 256: 32 and 128 were fastest.
constexpr int64_t kPanel = 32;
constexpr int64_t kUpdateTile = 128;
// Columns of the inverse per tile.
constexpr int64_t kInverseTile = 64;

// Runs fn(t) for t in [0, count) on the pool, the tasks started in
// ascending order whichever thread takes them (so the first tiles, the
// longest, start first); inline when there is nothing to share. An
// allocation failure inside a tile is carried to the caller once every tile
// is done.
template <class Fn>
void runTiles(int64_t count, Fn&& fn) {
  if (count <= 1 || maxProcs <= 1) {
    for (int64_t t = 0; t < count; t++) fn(t);
    return;
  }
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  auto body = [&](int64_t lo, int64_t hi) {
    for (int64_t c = lo; c < hi; c++) {
      for (int64_t t; (t = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
        try {
          fn(t);
        } catch (const std::bad_alloc&) {
          failed.store(true, std::memory_order_relaxed);
        }
      }
    }
  };
  detail::runChunks(count < maxProcs ? count : maxProcs, 1, detail::ChunkFn(body));
  if (failed.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

// A kernel that ran out of memory.
void check(bool ok) {
  if (!ok) throw std::bad_alloc();
}

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

void swapRowRange(double* a, int64_t n, int64_t r1, int64_t r2, int64_t c0, int64_t c1) {
  double* x = a + r1 * n;
  double* y = a + r2 * n;
  for (int64_t c = c0; c < c1; c++) std::swap(x[c], y[c]);
}

// Factorises the panel of rows [k, n) and columns [k, k + w): through a
// column-major copy, where the pivot search and the multipliers run down
// contiguous columns. `scratch` holds (n - k) * w doubles.
void factorPanel(double* a, int64_t n, int64_t k, int64_t w, int64_t* piv, double* scratch) {
  int64_t m = n - k;
  const dense::DenseKernels& K = dense::denseKernels();
  K.transpose(m, w, a + k * n + k, n, scratch, m);
  check(K.luPanel(m, w, scratch, m, piv + k));
  K.transpose(w, m, scratch, m, a + k * n + k, n);
  for (int64_t j = 0; j < w; j++) piv[k + j] += k;
}

// Brings columns [c0, c1) of the block row of the panel of rows and columns
// [k, k + kb) up to date with it: its row interchanges and the triangular
// solve.
void prepareColumns(double* a, int64_t n, int64_t k, int64_t kb, const int64_t* piv, int64_t c0, int64_t c1) {
  for (int64_t i = k; i < k + kb; i++) {
    if (piv[i] != i) swapRowRange(a, n, i, piv[i], c0, c1);
  }
  check(dense::denseKernels().solveUnitLower(kb, c1 - c0, a + k * n + k, n, a + k * n + c0, n));
}

// Then rows [r0, r1) below the block row: the product of the panel's rows
// and the block row.
void productRows(double* a, int64_t n, int64_t k, int64_t kb, int64_t c0, int64_t c1, int64_t r0, int64_t r1) {
  check(dense::denseKernels().multiplyAdd(r1 - r0, c1 - c0, kb, -1.0, a + r0 * n + k, n, a + k * n + c0, n,
                                          a + r0 * n + c0, n));
}

// Columns [c0, c1) brought up to date with the panel at k, all rows.
void updateColumns(double* a, int64_t n, int64_t k, int64_t kb, const int64_t* piv, int64_t c0, int64_t c1) {
  prepareColumns(a, n, k, kb, piv, c0, c1);
  if (n > k + kb) productRows(a, n, k, kb, c0, c1, k + kb, n);
}

}  // namespace

Scratch::Scratch(int64_t count) {
  constexpr size_t kAlign = 64;
  size_t n = count > 0 ? static_cast<size_t>(count) : 1;
  if (n > (SIZE_MAX - kAlign) / sizeof(double)) throw std::bad_alloc();
  if (Buffer::allocate(static_cast<int64_t>(n), Init::kUninit, &buffer_) &&
      reinterpret_cast<uintptr_t>(buffer_.data()) % kAlign == 0) {
    p_ = buffer_.data();
    return;
  }
  buffer_ = Buffer();
  size_t bytes = (n * sizeof(double) + kAlign - 1) / kAlign * kAlign;
  heap_.reset(static_cast<double*>(std::aligned_alloc(kAlign, bytes)));
  if (heap_ == nullptr) throw std::bad_alloc();
  p_ = heap_.get();
}

// Right-looking, one panel of kPanel columns per step. Step k's tasks bring
// the columns right of panel k up to date with it: the first the kPanel
// columns of the next panel, which it then factorises; the others tiles of
// kUpdateTile columns beyond. No barrier between the steps: a task starts
// once the panel it applies and the tasks of the step before on its columns
// are done, so the next panels are factorised while the wide updates of
// earlier steps are still running. The later panels' row interchanges reach
// the columns left of them last.
//
// The next panel's factorisation waits on its columns and on the first
// columns of the first tile; those two updates are the chain every step
// waits on, so they are split further. The first tile runs as two tasks,
// its first kSplit columns and the rest; and the chained updates run their
// product as pieces of rows beside each other. Neither changes a bit: the
// product's register blocks start at the same rows and columns either way
// (kSplit is a multiple of every level's block of columns, the row pieces
// start at multiples of every level's block of rows, and Eigen cuts a
// product only at such multiples), so each element gets the same
// operations in the same order.
constexpr int64_t kSplit = 48;
constexpr int64_t kRowStep = 4;
// Rows per piece of a chained update at least, and pieces at most.
constexpr int64_t kPieceRows = 160;
constexpr int64_t kMaxPieces = 4;

void luFactor(double* a, int64_t n, int64_t* piv) {
  if (n == 0) return;
  int64_t nb = n < kPanel ? n : kPanel;
  Scratch scratch(n * nb);
  factorPanel(a, n, 0, nb, piv, scratch.get());
  enum class Kind { kWhole, kPrepare, kRows, kFactor };
  struct Task {
    Kind kind;
    int64_t k, c0, c1, r0, r1;
  };
  // A step's columns [c0, c1) and the tasks that finish them.
  struct Columns {
    int64_t c0, c1;
    int32_t firstFinal, endFinal;
  };
  std::vector<Task> tasks;
  std::vector<int32_t> finals;
  std::vector<Columns> prev, cur;
  dense::TaskGraph graph;
  int32_t prevFactor = -1;
  for (int64_t k = 0; k + nb < n; k += nb) {
    int64_t k1 = k + nb;
    int64_t next = n - k1 < nb ? n - k1 : nb;
    int64_t rows = n - k;
    int32_t factor = -1;
    cur.clear();
    auto add = [&](const Task& t, double cost) {
      int32_t id = graph.add(cost);
      tasks.push_back(t);
      return id;
    };
    // The first task of columns [c0, c1) waits on the panel and on the
    // step before on those columns.
    auto after = [&](int32_t id, int64_t c0, int64_t c1) {
      if (prevFactor >= 0) graph.depend(prevFactor, id);
      for (const Columns& p : prev) {
        if (p.c0 < c1 && c0 < p.c1) {
          for (int32_t f = p.firstFinal; f < p.endFinal; f++) graph.depend(finals[f], id);
        }
      }
    };
    auto columns = [&](int64_t c0, int64_t c1, bool chained, bool panel) {
      double width = static_cast<double>(c1 - c0);
      int32_t firstFinal = static_cast<int32_t>(finals.size());
      int64_t below = n - k1;
      int64_t pieces = below / kPieceRows < kMaxPieces ? below / kPieceRows : kMaxPieces;
      if (!chained || pieces < 2) {
        int32_t id = add(Task{Kind::kWhole, k, c0, c1, 0, 0}, static_cast<double>(rows) * width);
        after(id, c0, c1);
        finals.push_back(id);
      } else {
        int32_t prep = add(Task{Kind::kPrepare, k, c0, c1, 0, 0}, static_cast<double>(nb) * width);
        after(prep, c0, c1);
        int64_t step = ((below + pieces - 1) / pieces + kRowStep - 1) / kRowStep * kRowStep;
        for (int64_t r0 = k1; r0 < n; r0 += step) {
          int64_t r1 = r0 + step < n ? r0 + step : n;
          int32_t id = add(Task{Kind::kRows, k, c0, c1, r0, r1}, static_cast<double>(r1 - r0) * width);
          graph.depend(prep, id);
          finals.push_back(id);
        }
      }
      if (panel) {
        // A panel's factorisation runs at about a third of the product's speed.
        factor = add(Task{Kind::kFactor, k, c0, c1, 0, 0}, static_cast<double>(rows) * width * 3);
        for (int32_t f = firstFinal; f < static_cast<int32_t>(finals.size()); f++) graph.depend(finals[f], factor);
        finals.resize(static_cast<size_t>(firstFinal));
        finals.push_back(factor);
      }
      cur.push_back(Columns{c0, c1, firstFinal, static_cast<int32_t>(finals.size())});
    };
    columns(k1, k1 + next, true, true);
    for (int64_t c0 = k1 + next; c0 < n; c0 += kUpdateTile) {
      int64_t c1 = c0 + kUpdateTile < n ? c0 + kUpdateTile : n;
      if (c0 == k1 + next && c1 - c0 > kSplit) {
        columns(c0, c0 + kSplit, true, false);
        columns(c0 + kSplit, c1, false, false);
      } else {
        columns(c0, c1, c0 == k1 + next, false);
      }
    }
    prevFactor = factor;
    std::swap(prev, cur);
  }
  graph.run([&](int32_t id) {
    const Task& t = tasks[id];
    switch (t.kind) {
      case Kind::kWhole:
        updateColumns(a, n, t.k, nb, piv, t.c0, t.c1);
        break;
      case Kind::kPrepare:
        prepareColumns(a, n, t.k, nb, piv, t.c0, t.c1);
        break;
      case Kind::kRows:
        productRows(a, n, t.k, nb, t.c0, t.c1, t.r0, t.r1);
        break;
      case Kind::kFactor:
        factorPanel(a, n, t.c0, t.c1 - t.c0, piv, scratch.get());
        break;
    }
  });
  // Each later panel's interchanges on the columns of the earlier ones, in
  // panel order, over column tiles.
  runTiles(ceilDiv(n, kUpdateTile), [&](int64_t t) {
    int64_t c0 = t * kUpdateTile;
    int64_t c1 = c0 + kUpdateTile < n ? c0 + kUpdateTile : n;
    for (int64_t p = nb; p < n; p += nb) {
      if (p <= c0) continue;
      int64_t hi = c1 < p ? c1 : p;
      int64_t pe = p + nb < n ? p + nb : n;
      for (int64_t i = p; i < pe; i++) {
        if (piv[i] != i) swapRowRange(a, n, i, piv[i], c0, hi);
      }
    }
  });
}

bool luSingular(const double* lu, int64_t n) {
  for (int64_t i = 0; i < n; i++) {
    if (lu[i * n + i] == 0) return true;
  }
  return false;
}

// Mantissas and exponents are kept apart while multiplying, so no partial
// product overflows or underflows when the determinant itself does not.
double luDeterminant(const double* lu, int64_t n, const int64_t* piv) {
  if (luSingular(lu, n)) return 0.0;
  double mant = 1;
  int64_t exp = 0;
  bool negative = false;
  for (int64_t i = 0; i < n; i++) {
    if (piv[i] != i) negative = !negative;
    int e;
    mant = mant * std::frexp(lu[i * n + i], &e);
    exp += e;
    mant = std::frexp(mant, &e);
    exp += e;
  }
  // Beyond these bounds the result is 0 or infinite whatever the mantissa.
  if (exp > 100000) exp = 100000;
  if (exp < -100000) exp = -100000;
  double det = std::ldexp(mant, static_cast<int>(exp));
  return negative ? -det : det;
}

// A^-1 = U^-1 L^-1 P. Column tile [c0, c1) of Y = U^-1 L^-1 starts as the
// identity's columns, which are zero above row c0, so the solve with L
// needs only rows [c0, n); the solve with U then fills the whole columns.
// Y is built in aligned memory of its own, then copied out row by row with
// its columns in the places P's interchanges, in reverse order, give them.
void luInverse(const double* lu, int64_t n, const int64_t* piv, double* out, const std::function<void()>& beside) {
  std::vector<int64_t> source(n);
  for (int64_t j = 0; j < n; j++) source[j] = j;
  for (int64_t j = n - 1; j >= 0; j--) std::swap(source[j], source[piv[j]]);
  const dense::DenseKernels& K = dense::denseKernels();
  Scratch scratch(n * n);
  double* y = scratch.get();
  // Y starts as the identity, written in blocks of whole rows: a worker
  // that meets fresh pages faults its own, where the column tiles would
  // have every worker fault every page at once.
  runTiles(ceilDiv(n, kInverseTile), [&](int64_t t) {
    int64_t r0 = t * kInverseTile;
    int64_t r1 = r0 + kInverseTile < n ? r0 + kInverseTile : n;
    std::fill(y + r0 * n, y + r1 * n, 0.0);
    for (int64_t i = r0; i < r1; i++) y[i * n + i] = 1.0;
  });
  int64_t first = beside ? 1 : 0;
  runTiles(first + ceilDiv(n, kInverseTile), [&](int64_t t) {
    if (t < first) {
      beside();
      return;
    }
    int64_t c0 = (t - first) * kInverseTile;
    int64_t w = c0 + kInverseTile < n ? kInverseTile : n - c0;
    check(K.solveUnitLower(n - c0, w, lu + c0 * n + c0, n, y + c0 * n + c0, n));
    check(K.solveUpper(n, w, lu, n, y + c0, n));
  });
  runTiles(ceilDiv(n, kInverseTile), [&](int64_t t) {
    int64_t r0 = t * kInverseTile;
    int64_t r1 = r0 + kInverseTile < n ? r0 + kInverseTile : n;
    for (int64_t i = r0; i < r1; i++) {
      const double* from = y + i * n;
      double* to = out + i * n;
      for (int64_t c = 0; c < n; c++) to[c] = from[source[c]];
    }
  });
}

void luSolve(const double* lu, int64_t n, const int64_t* piv, double* x) {
  Scratch y(n);
  std::copy(x, x + n, y.get());
  for (int64_t i = 0; i < n; i++) {
    if (piv[i] != i) std::swap(y[i], y[piv[i]]);
  }
  check(dense::denseKernels().luSolveVector(n, lu, y.get()));
  std::copy(y.get(), y.get() + n, x);
}

}  // namespace veduveze
