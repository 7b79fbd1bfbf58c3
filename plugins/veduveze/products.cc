// Matrix products: the vector dot product, the matrix product and the outer
// product of two vectors.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "plugins/veduveze/dense.h"
#include "plugins/veduveze/functions.h"
#include "plugins/veduveze/kernel.h"
#include "plugins/veduveze/lanes.h"
#include "plugins/veduveze/parallel.h"

namespace veduveze {

namespace {

// The fewest result rows that a matrix-times-column product, and "outer",
// split over the processors.
constexpr int64_t kColumnGrain = 256;
// The fewest result rows whose zeroing before a product is split.
constexpr int64_t kZeroGrain = 256;
constexpr int64_t kOuterGrain = 64;

// One row's sum: s = s + r[kk] * b[kk] for kk ascending from `from`.
inline double rowSum(const double* r, const double* b, int64_t from, int64_t k, double s) {
  for (int64_t kk = from; kk < k; kk++) s = s + r[kk] * b[kk];
  return s;
}

// out[i] = sum over kk ascending of a[i*k + kk] * b[kk], for rows [lo, hi).
// Eight rows run side by side, so that eight independent addition chains
// hide each other's latency; every row keeps its own ascending order, so the
// values do not depend on how rows are grouped or split.
void columnRowsBase(const double* a, const double* b, double* out, int64_t k, int64_t lo, int64_t hi) {
  constexpr int kRows = 8;
  int64_t i = lo;
  for (; i + kRows <= hi; i += kRows) {
    const double* r = a + i * k;
    double s[kRows] = {};
    for (int64_t kk = 0; kk < k; kk++) {
      double x = b[kk];
      for (int q = 0; q < kRows; q++) s[q] = s[q] + r[q * k + kk] * x;
    }
    for (int q = 0; q < kRows; q++) out[i + q] = s[q];
  }
  for (; i < hi; i++) out[i] = rowSum(a + i * k, b, 0, k, 0);
}

// The sums of G * W rows from r (row stride k) into out, one vector lane a
// row. Each step reads a whole 64-byte line's worth of every row (eight
// columns) with full-width loads, transposes them in registers into
// columns, and adds the columns' products into the lanes in ascending
// order, one rounded multiply and one rounded add at a time (no fused
// multiply-add): the bits of the scalar loop. Whole lines keep the number
// of lines in flight per row, and so the read rate, up where a core streams
// many rows at once; G vectors keep G addition chains in flight. Each step
// also asks for the lines `ahead` doubles on from the ones it reads (none
// at 0).
template <int W, int G>
[[gnu::always_inline]] inline void columnBlock(const double* r, const double* b, double* out, int64_t k,
                                               int64_t ahead) {
  using V = lanes::Lanes<W>;
  constexpr int kLine = 8;
  V acc[G];
  for (int g = 0; g < G; g++) acc[g] = V{};
  int64_t kk = 0;
  // An address, not a pointer: the lines ahead may lie past the matrix, and
  // a prefetch of them is harmless.
  uintptr_t far = reinterpret_cast<uintptr_t>(r) + static_cast<uintptr_t>(ahead) * sizeof(double);
  for (; kk + kLine <= k; kk += kLine) {
    if (ahead > 0) {
#pragma GCC unroll 16
      for (int q = 0; q < G * W; q++) {
        __builtin_prefetch(reinterpret_cast<const void*>(far + static_cast<uintptr_t>(q * k + kk) * sizeof(double)));
      }
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; g++) {
#pragma GCC unroll 2
      for (int part = 0; part < kLine; part += W) {
        V x[W];
#pragma GCC unroll 8
        for (int q = 0; q < W; q++) __builtin_memcpy(&x[q], r + (g * W + q) * k + kk + part, sizeof(V));
        lanes::transpose<W>(x);
#pragma GCC unroll 8
        for (int j = 0; j < W; j++) acc[g] = acc[g] + x[j] * b[kk + part + j];
      }
    }
  }
  alignas(64) double s[G * W];
  __builtin_memcpy(s, acc, sizeof(acc));
  for (int q = 0; q < G * W; q++) out[q] = rowSum(r + q * k, b, kk, k, s[q]);
}

// Rows of at least this many bytes lie on pages of their own, and each is a
// stream of its own to the hardware prefetcher.
constexpr int64_t kPageBytes = 4096;

// How far ahead the kernel asks for the lines it will read. The prefetcher
// alone leaves one core at two thirds of its read rate here: short rows are
// read a line of every row at a time, which it does not follow as a stream,
// and long rows run 8 streams at once. Short rows fetch the same lines of
// the block at least 8 KB on (the next whole contiguous run of rows), long
// rows 4 lines on in each row. Measured on one core from memory: 100000 x
// 64 and 200000 x 32 nearly twice as fast, 4096 x 4096 an eighth faster;
// nearer or farther was slower.
// A matrix that the last-level cache holds (up to kCachedBytes), or whose
// share a thread fits in that core's own cache, is read from there at the
// next calls, where the requests only cost instructions (a twentieth,
// measured at 1000 x 1000 on 1 and on 8 processors): it fetches nothing
// ahead.
constexpr int64_t kShortAheadBytes = 8192;
constexpr int64_t kLongAhead = 32;
constexpr int64_t kCachedBytes = int64_t{16} << 20;

// Rows [lo, hi) in blocks of 16 rows, then 8 and 4, then single rows. Long
// rows go 8 at a time: a core streams 8 pages at once faster than 16 (by
// about a tenth, measured here on a 4096 x 4096 matrix from memory), while
// 16 short rows are one run of a few pages whose two addition chains run
// side by side.
template <int W>
[[gnu::always_inline]] inline void columnRowsWide(const double* a, const double* b, double* out, int64_t k,
                                                  int64_t lo, int64_t hi, bool ahead) {
  int64_t i = lo;
  int64_t rowBytes = k * static_cast<int64_t>(sizeof(double));
  if (rowBytes < kPageBytes) {
    int64_t blockBytes = 16 * rowBytes;
    int64_t blocks = ahead && blockBytes > 0 ? (kShortAheadBytes + blockBytes - 1) / blockBytes : 0;
    for (; i + 16 <= hi; i += 16) columnBlock<W, 16 / W>(a + i * k, b, out + i, k, blocks * 16 * k);
  }
  for (; i + 8 <= hi; i += 8) columnBlock<W, 8 / W>(a + i * k, b, out + i, k, ahead ? kLongAhead : 0);
  if constexpr (W == 4) {
    if (i + 4 <= hi) {
      columnBlock<4, 1>(a + i * k, b, out + i, k, 0);
      i += 4;
    }
  }
  for (; i < hi; i++) out[i] = rowSum(a + i * k, b, 0, k, 0);
}

__attribute__((target("avx2"))) void columnRowsAvx2(const double* a, const double* b, double* out, int64_t k,
                                                   int64_t lo, int64_t hi, bool ahead) {
  columnRowsWide<4>(a, b, out, k, lo, hi, ahead);
}

__attribute__((target("avx512f"))) void columnRowsAvx512(const double* a, const double* b, double* out,
                                                        int64_t k, int64_t lo, int64_t hi, bool ahead) {
  columnRowsWide<8>(a, b, out, k, lo, hi, ahead);
}

// `ahead`: fetch the lines ahead of the kernel (see kShortAheadBytes).
void columnRows(const double* a, const double* b, double* out, int64_t k, int64_t lo, int64_t hi, bool ahead) {
  switch (kernelIsa) {
    case Isa::kAvx512:
      return columnRowsAvx512(a, b, out, k, lo, hi, ahead);
    case Isa::kAvx2:
      return columnRowsAvx2(a, b, out, k, lo, hi, ahead);
    case Isa::kBase:
      break;
  }
  columnRowsBase(a, b, out, k, lo, hi);
}

// Chunks of the column product: many a processor, so that the call waits
// at worst for one small chunk on a slow or shared core rather than for a
// whole processor's share (a chunk is claimed from its home's own counter,
// which few threads touch, so small ones cost little). A chunk is a
// multiple of 16 rows (the kernel's block, and two cache lines of the
// result, so no two chunks write into one line) and reads at least
// kColumnMinChunk bytes of the matrix.
constexpr int64_t kColumnChunksPerProc = 32;
constexpr int64_t kColumnMinChunk = int64_t{64} << 10;
constexpr int64_t kColumnAlign = 16;
// Homes a split has at most: past this many processors, threads share them.
constexpr int64_t kColumnHomes = 64;

int64_t columnChunkRows(int64_t m, int64_t k, int64_t procs) {
  int64_t rowBytes = (k > 0 ? k : 1) * static_cast<int64_t>(sizeof(double));
  int64_t want = (m + procs * kColumnChunksPerProc - 1) / (procs * kColumnChunksPerProc);
  int64_t least = (kColumnMinChunk + rowBytes - 1) / rowBytes;
  int64_t rows = want > least ? want : least;
  return (rows + kColumnAlign - 1) / kColumnAlign * kColumnAlign;
}

// A number that stays with the calling thread for its life: the pool's
// workers and a script's thread each keep theirs from call to call.
int64_t threadSlot() {
  static std::atomic<int64_t> next{0};
  thread_local int64_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

// Whether this call reads its chunks last to first. Calls alternate: a
// matrix larger than the cache leaves its last rows there, and the next
// call, multiplying the same matrix again as an iteration does, reads those
// first, before they are pushed out.
bool readBackwards() {
  static std::atomic<uint64_t> calls{0};
  return (calls.fetch_add(1, std::memory_order_relaxed) & 1) != 0;
}

// The chunks of one home: a contiguous run [first, end) of them, claimed
// one by one through `taken`, in the call's direction.
struct alignas(64) Home {
  std::atomic<int64_t> taken;
  int64_t first, end;
};

// Whether the machine looks loaded, from how the last split calls went. A
// thread that shares its core with another process is away for the other's
// whole time slice (milliseconds here), and a chunk it holds when the slice
// ends keeps the call waiting that long; a call that leaves a core to the
// other process loses one processor's share of its rate. So once a thread
// is seen to come too late (its own home all taken by the others when it
// arrives) in two calls in a row, the calls for a while after leave one
// thread without work, the one that comes last; a single late call is as
// likely some other process's passing work. Lateness counts only in a call
// that follows, closely, one that gave every thread work: then all of them
// were polling, and a late one was kept from its core rather than asleep.
// So every so often two calls in a row use all the threads, to see whether
// the load has gone.
class ColumnLoad {
 public:
  // The threads a call should use out of `procs`; sets *call to its number
  // and *full to whether it uses them all.
  int64_t threadsFor(int64_t procs, uint64_t* call, bool* full) {
    uint64_t c = calls_.fetch_add(1, std::memory_order_relaxed);
    *call = c;
    bool loaded = c < loadedUntil_.load(std::memory_order_relaxed) && c % kProbeEvery > 1;
    *full = !(loaded && procs >= kLeastProcs);
    return *full ? procs : procs - 1;
  }
  // After split call number `call`, started at `startNs`, in which some
  // thread came too late or not.
  void ended(uint64_t call, int64_t startNs, bool full, bool late) {
    bool awake = lastFull_.load(std::memory_order_relaxed) &&
                 startNs - lastEndNs_.load(std::memory_order_relaxed) < kAwakeNs;
    if (awake && !late) strikes_.store(0, std::memory_order_relaxed);
    if (awake && late) {
      // Once loaded, one late call of the two that look again keeps it so.
      bool loaded = call < loadedUntil_.load(std::memory_order_relaxed);
      if (loaded || strikes_.fetch_add(1, std::memory_order_relaxed) + 1 >= kStrikes) {
        loadedUntil_.store(call + kLoadedCalls, std::memory_order_relaxed);
      }
    }
    lastFull_.store(full, std::memory_order_relaxed);
    lastEndNs_.store(detail::nowNs(), std::memory_order_relaxed);
  }

 private:
  // Calls a sighting of load holds for, and how often among them two calls
  // use every thread again.
  static constexpr uint64_t kLoadedCalls = 256;
  static constexpr uint64_t kProbeEvery = 16;
  // Late calls in a row that make the machine look loaded.
  static constexpr int kStrikes = 2;
  // Below this many processors a thread fewer costs more than a sixth of
  // the call's rate, too much to leave one idle on a sighting.
  static constexpr int64_t kLeastProcs = 6;
  // A call this soon after the last one finds the workers still polling
  // (they poll 100 us after a call).
  static constexpr int64_t kAwakeNs = 50000;
  std::atomic<uint64_t> calls_{0};
  std::atomic<uint64_t> loadedUntil_{0};
  std::atomic<int64_t> lastEndNs_{0};
  std::atomic<bool> lastFull_{false};
  std::atomic<int> strikes_{0};
};
ColumnLoad columnLoad;

// Matrix times column: split from kColumnGrain rows and from a matrix that
// outgrows what one core's cache streams as fast alone.
//
// Every thread of the split starts on its own home, the same run of rows at
// every call, and then takes what is left of the others'. A matrix that a
// script multiplies again and again (an iteration's A x) is then read by
// the same core each time, and its rows stay in that core's part of the
// last-level cache, which on chips of several core complexes is several
// times the memory's rate.
void multiplyColumn(const double* a, const double* b, double* c, int64_t m, int64_t k) {
  bool large = m * k >= detail::mapGrain(MapCost::kMemory, sizeof(double));
  int64_t procs = m >= kColumnGrain && large ? maxProcs : 1;
  int64_t rows = large ? columnChunkRows(m, k, procs) : m;
  int64_t chunks = m > 0 ? (m + rows - 1) / rows : 0;
  bool backwards = large && readBackwards();
  int64_t bytes = m * k * static_cast<int64_t>(sizeof(double));
  bool shareCached = bytes / procs <= detail::coreCacheBytes;
  bool ahead = bytes > kCachedBytes && !shareCached;
  auto run = [=](int64_t j) {
    int64_t lo = j * rows;
    columnRows(a, b, c, k, lo, lo + rows < m ? lo + rows : m, ahead);
  };
  int64_t homes = procs < kColumnHomes ? procs : kColumnHomes;
  if (homes > chunks) homes = chunks;
  if (homes <= 1) {
    for (int64_t t = 0; t < chunks; t++) run(backwards ? chunks - 1 - t : t);
    return;
  }
  // A call whose shares stay in the cores' caches is short (about 20 us at
  // 1000 x 1000 on 8 processors): a time slice seldom ends inside it, and
  // measured, it lost more to a thread fewer while other processes came and
  // went than it won beside a busy core. It keeps all its threads.
  uint64_t call = 0;
  bool full = true;
  int64_t threads = shareCached ? homes : columnLoad.threadsFor(homes, &call, &full);
  int64_t startNs = shareCached ? 0 : detail::nowNs();
  Home home[kColumnHomes];
  for (int64_t h = 0; h < homes; h++) {
    home[h].taken.store(0, std::memory_order_relaxed);
    home[h].first = h * chunks / homes;
    home[h].end = (h + 1) * chunks / homes;
  }
  // Tasks that found rows of their own home left, and those that found none.
  // With no worker to be had the caller runs every task, and only its first
  // finds any: a call is late only if two or more threads took part.
  std::atomic<int64_t> prompt{0}, late{0};
  auto body = [&](int64_t, int64_t) {
    int64_t own = threadSlot() % homes;
    for (int64_t v = 0; v < homes; v++) {
      Home& h = home[(own + v) % homes];
      int64_t ran = 0;
      for (int64_t t; (t = h.taken.fetch_add(1, std::memory_order_relaxed)) < h.end - h.first; ran++) {
        run(backwards ? h.end - 1 - t : h.first + t);
      }
      if (v == 0 && !shareCached) (ran > 0 ? prompt : late).fetch_add(1, std::memory_order_relaxed);
    }
  };
  // One task a thread; a thread that finds them all taken has nothing to do.
  detail::runChunks(threads, 1, detail::ChunkFn(body));
  bool wasLate = late.load(std::memory_order_relaxed) > 0 && prompt.load(std::memory_order_relaxed) > 1;
  if (!shareCached) columnLoad.ended(call, startNs, full, wasLate);
}

ObjectPtr dotVectors(const ndarray& a, const ndarray& b) {
  int64_t n = a.shape[0];
  if (n != b.shape[0]) return errf("matmul: vector length mismatch %d vs %d", n, b.shape[0]);
  const double* x = a.ptr();
  const double* y = b.ptr();
  double sum = 0;
  for (int64_t i = 0; i < n; i++) sum = sum + x[i] * y[i];
  return num(sum);
}

ObjectPtr multiplyMatrices(const ndarray& a, const ndarray& b) {
  int64_t m = a.shape[0], k = a.shape[1];
  int64_t kb = b.shape[0], n = b.shape[1];
  if (k != kb) return errf("matmul: inner dimensions disagree (%d vs %d)", k, kb);
  // A result that the product fills is taken uninitialised: a large one
  // then reuses a released mapping whose pages are already there, instead
  // of fresh pages the kernel zero-fills on first touch, one fault each.
  bool filled = m > 0 && k > 0 && n > 0;
  ArrayOrError r = newArray(Shape(m, n), filled ? Init::kUninit : Init::kZero);
  if (r.err) return r.err;
  double* c = r.arr->ptr();
  const double* ad = a.ptr();
  const double* bd = b.ptr();
  if (n == 1) {
    multiplyColumn(ad, bd, c, m, k);
  } else if (filled) {
    // The product accumulates into zeros, set in parallel row blocks.
    parallelFor(m, kZeroGrain, [=](int64_t lo, int64_t hi) {
      std::memset(c + lo * n, 0, static_cast<size_t>((hi - lo) * n) * sizeof(double));
    });
    // Both operands are read in place; the product goes straight into the
    // result's buffer.
    if (!multiply(ad, bd, c, m, k, n)) return outOfMemory();
  }
  // With m, k or n zero the result is the m x n zeros as allocated.
  return wrap(std::move(r.arr));
}

}  // namespace

ObjectPtr fnMatmul(Args args) {
  if (args.size() != 2) return errf("matmul expects 2 arguments");
  ndarray* a = asArray(args[0]);
  ndarray* b = asArray(args[1]);
  if (a == nullptr || b == nullptr) return errf("matmul: both arguments must be ndarrays");
  if (a->shape.ndim() == 1 && b->shape.ndim() == 1) return dotVectors(*a, *b);
  if (a->shape.ndim() != 2 || b->shape.ndim() != 2) return errf("matmul: expected two matrices or two vectors");
  return multiplyMatrices(*a, *b);
}

ObjectPtr fnOuter(Args args) {
  if (args.size() != 2) return errf("outer expects (a, b)");
  ndarray* a = asArray(args[0]);
  ndarray* b = asArray(args[1]);
  if (a == nullptr || b == nullptr || a->shape.ndim() != 1 || b->shape.ndim() != 1) {
    return errf("outer: both arguments must be 1-D arrays");
  }
  int64_t na = a->size(), nb = b->size();
  ArrayOrError r = newArray(Shape(na, nb), Init::kZero);
  if (r.err) return r.err;
  double* out = r.arr->ptr();
  const double* x = a->ptr();
  const double* y = b->ptr();
  parallelFor(na, kOuterGrain, [=](int64_t lo, int64_t hi) {
    for (int64_t i = lo; i < hi; i++) {
      double xi = x[i];
      double* row = out + i * nb;
      for (int64_t j = 0; j < nb; j++) row[j] = xi * y[j];
    }
  });
  return wrap(std::move(r.arr));
}

}  // namespace veduveze
