// The general matrix product: a fixed grid of tiles, each one single-threaded
// Eigen product over the whole inner dimension. The tiles run on the module's
// own pool (the one parallelFor uses) rather than on threads of a kernel
// library: nothing starts at load, concurrent callers share one pool instead
// of fighting over two, and a busy core slows one tile, not a barrier that
// every thread waits at.
#include <atomic>
#include <cstdint>
#include <new>

#include "plugins/veduveze/dense.h"
#include "plugins/veduveze/dense/kernels.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze {

namespace {

// Below this many multiply-adds the product is one tile on the calling
// thread: a task would cost more than it saves.
constexpr double kSerialWork = 1 << 21;
// The least work a tile is cut down to, in multiply-adds.
constexpr double kTileWork = 1 << 20;
// At most this many tiles are aimed at; enough for many processors to share
// evenly, few enough that the operands' repacking per tile stays small.
constexpr int64_t kMaxTiles = 64;
// Tile sides stay multiples of this (the kernels' register blocks) and are
// not cut below kMinSide.
constexpr int64_t kSideStep = 8;
constexpr int64_t kMinSide = 32;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

int64_t half(int64_t side) {
  int64_t h = ceilDiv(ceilDiv(side, 2), kSideStep) * kSideStep;
  return h < kMinSide ? kMinSide : h;
}

}  // namespace

ProductGrid productGrid(int64_t m, int64_t k, int64_t n) {
  ProductGrid g{m, n};
  double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  if (work <= kSerialWork) return g;
  // Halve the longer side until the tiles are many enough or small enough.
  double want = work / kTileWork;
  if (want > kMaxTiles) want = kMaxTiles;
  while (static_cast<double>(ceilDiv(m, g.rows)) * static_cast<double>(ceilDiv(n, g.cols)) < want) {
    bool rows = g.rows >= g.cols ? g.rows > kMinSide : g.cols <= kMinSide;
    int64_t& side = rows ? g.rows : g.cols;
    if (side <= kMinSide) break;
    side = half(side);
  }
  return g;
}

bool multiply(const double* a, const double* b, double* c, int64_t m, int64_t k, int64_t n) {
  const dense::DenseKernels& kernels = dense::denseKernels();
  ProductGrid g = productGrid(m, k, n);
  int64_t across = ceilDiv(n, g.cols);
  int64_t tiles = ceilDiv(m, g.rows) * across;
  std::atomic<bool> ok{true};
  auto run = [&](int64_t lo, int64_t hi) {
    for (int64_t t = lo; t < hi; t++) {
      int64_t r0 = t / across * g.rows, c0 = t % across * g.cols;
      int64_t rows = m - r0 < g.rows ? m - r0 : g.rows;
      int64_t cols = n - c0 < g.cols ? n - c0 : g.cols;
      if (!kernels.multiplyAdd(rows, cols, k, 1.0, a + r0 * k, k, b + c0, n, c + r0 * n + c0, n)) {
        ok.store(false, std::memory_order_relaxed);
      }
    }
  };
  if (tiles == 1 || maxProcs <= 1) {
    run(0, tiles);
  } else {
    try {
      detail::runChunks(tiles, 1, detail::ChunkFn(run));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return ok.load(std::memory_order_relaxed);
}

}  // namespace veduveze
