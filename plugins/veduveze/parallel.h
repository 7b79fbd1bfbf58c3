// The parallel loop, the parallel map and the parallel fold. Small work
// stays on the caller's thread with no task, no lock and no allocation;
// large work is cut into contiguous chunks, and the caller waits for all of
// them.
#ifndef VEDUVEZE_PARALLEL_H_
#define VEDUVEZE_PARALLEL_H_

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <numeric>

namespace veduveze {

// Logical processors available to the process, read once at load. Tests may
// overwrite it between calls to check the chunking at other counts.
extern int64_t maxProcs;
inline constexpr int64_t parThreshold = 16384;

namespace detail {

// A non-owning reference to a chunk body fn(lo, hi).
class ChunkFn {
 public:
  template <class F>
  explicit ChunkFn(F& f)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, int64_t lo, int64_t hi) { (*static_cast<F*>(o))(lo, hi); }) {}
  void operator()(int64_t lo, int64_t hi) const { call_(obj_, lo, hi); }

 private:
  void* obj_;
  void (*call_)(void*, int64_t, int64_t);
};

// The steady clock, in nanoseconds: when calls end, for the rules that go
// by how long ago the last one did.
int64_t nowNs();

// What a call is taken to cost on one processor when its caller cannot
// tell: enough that waking the workers always pays.
inline constexpr int64_t kDearCallNs = int64_t{1} << 40;

// Runs fn over [0, n) in chunks of `chunk` indices, [k * chunk, min((k + 1)
// * chunk, n)) for every k, and returns when all have finished. The chunks
// go to the module's worker threads and the caller, which takes chunks too;
// when no worker can be had (another call holds them, a thread cannot be
// started) the caller runs every chunk itself: the same chunks either way.
// `soloNs` is what the whole call costs on one processor, roughly: a call
// that finds the workers asleep and would not win back waking them also
// runs every chunk on the caller. Allocates nothing. A body that throws has
// its exception rethrown here as std::bad_alloc once every chunk has ended.
void runChunks(int64_t n, int64_t chunk, ChunkFn fn, int64_t soloNs = kDearCallNs);

// Partials a fold keeps on the stack; more chunks than this (more than this
// many processors) take one allocation.
inline constexpr int64_t kStackPartials = 256;

// ceil(n / min(maxProcs, n)).
inline int64_t chunkSize(int64_t n) {
  int64_t workers = maxProcs < n ? maxProcs : n;
  return (n + workers - 1) / workers;
}

// What one element of a fold costs on one processor: each step waits for
// the last (a floating-point add or multiply, three or four cycles), so
// about a nanosecond whatever the step.
inline constexpr int64_t kFoldElementNs = 1;

// The left fold of data[lo..hi) from init. Kept out of line: inlined next to
// the lock call, the accumulator (live across the call, and no xmm register
// survives one) was kept in memory, a store and reload on every element.
template <class Step>
[[gnu::noinline]] double foldRange(const double* data, int64_t lo, int64_t hi, double init, Step step) {
  double acc = init;
  for (int64_t i = lo; i < hi; i++) acc = step(acc, data[i]);
  return acc;
}

// A map's chunking: chunk 0 is [0, first), chunk k >= 1 is [first + (k - 1)
// * size, min(first + k * size, units)). One chunk means the caller runs the
// whole map itself.
struct MapChunks {
  int64_t first;
  int64_t size;
  int64_t count;
};

}  // namespace detail

// What one element of a map costs, which decides where splitting it pays.
enum class MapCost {
  kMemory,      // a few instructions an element: the time goes into its bytes
  kDivide,      // a division or a square root an element
  kElementary,  // exp, log, sin, cos, pow, hypot
};

// A map over `units` units of `unitElems` result elements each (elements,
// or the rows of a broadcast), every element costing `cost` and reading and
// writing `bytes` bytes.
struct MapWork {
  int64_t units;
  int64_t unitElems;
  MapCost cost;
  int64_t bytes;
};

namespace detail {

// The second-level cache of one core, read once at load.
inline int64_t readCoreCache() {
  long b = sysconf(_SC_LEVEL2_CACHE_SIZE);
  if (b <= 0) return int64_t{1} << 20;
  int64_t lo = int64_t{256} << 10, hi = int64_t{8} << 20;
  return b < lo ? lo : (b > hi ? hi : b);
}
inline const int64_t coreCacheBytes = readCoreCache();

// The elements from which a map splits. A split pays a fixed cost: waking
// the workers, each fetching the call, the caller seeing them end, and the
// inputs that the last calls left in the caller's cache travelling to the
// other cores. A memory-bound map that runs from one core's second-level
// cache (2 MB on the Xeons here, 1 MB or 512 KB on AMD parts) is about as
// fast on that core alone as split, until its bytes outgrow that cache;
// past it one core is held to the shared cache's rate and the split gains
// several times. So its grain is a number of bytes, three quarters of that
// cache, and not of elements: add moves 24 bytes an element, neg 16, fma
// 32. The dearer elements are bound by their arithmetic, and a split of
// 16384 of them already wins where the workers are awake (square roots and
// exponentials take half the time of one core or less). Workers that have
// gone to sleep (a call finds them so after a pause of 100 us) take tens
// of microseconds to wake here, which no split below these grains would
// win back. The grains do not depend on the processor count: with fewer
// processors the fixed cost that a split must win back grows only as
// p / (p - 1), by less than the margin these grains leave above it, and
// with more a map just above its grain gets fewer chunks than processors
// (a chunk has a least size).
inline int64_t mapGrain(MapCost cost, int64_t bytes) {
  if (cost != MapCost::kMemory) return 16384;
  return coreCacheBytes * 3 / 4 / (bytes > 0 ? bytes : 8);
}

// What a map costs on one processor, roughly and on the low side (so that
// a call the workers would speed up is not kept from them): 16 bytes a
// nanosecond for the memory-bound ones, a core's rate from its cache, and
// the arithmetic of the dearer elements, vectorised.
inline int64_t mapSoloNs(const MapWork& w) {
  int64_t elems = w.units * w.unitElems;
  switch (w.cost) {
    case MapCost::kMemory:
      return elems * (w.bytes > 0 ? w.bytes : 8) / 16;
    case MapCost::kDivide:
      return elems / 4;
    case MapCost::kElementary:
      return elems;
  }
  return elems;
}

// The fewest elements in a chunk of a split map: every chunk is claimed
// with an atomic operation that the workers contend for. A split at 16384
// elements still reaches 8 processors when its elements are dear.
inline int64_t mapMinChunk(MapCost cost) {
  return cost == MapCost::kMemory ? 8192 : (cost == MapCost::kDivide ? 2048 : 1024);
}

// Chunks a processor gets on average once the map is large: more than one,
// so that a worker that shares its core with another process, or wakes
// late, leaves most of its share to the others instead of finishing last.
// The call waits at worst for one chunk run at that worker's share of its
// core: with 8 chunks a processor, a quarter of the call's time when it
// gets half of the core.
inline constexpr int64_t kMapChunksPerProc = 8;

// Chunk boundaries fall on multiples of this many elements of the result
// (two cache lines, and whole vector blocks at every width), so that no two
// chunks write into one cache line.
inline constexpr int64_t kMapAlign = 16;

// A map's chunking with `procs` processors. `phase` is the number of
// elements before the result's first 128-byte boundary: for element maps
// the boundaries after chunk 0 fall on lines of the memory itself.
inline MapChunks mapChunks(const MapWork& w, int64_t phase, int64_t procs) {
  int64_t total = w.units * w.unitElems;
  if (procs <= 1 || w.units < 2 || total < mapGrain(w.cost, w.bytes)) return {w.units, w.units, 1};
  int64_t want = (total + procs * kMapChunksPerProc - 1) / (procs * kMapChunksPerProc);
  int64_t minChunk = mapMinChunk(w.cost);
  int64_t elems = want > minChunk ? want : minChunk;
  // In units, rounded up to whole aligned blocks.
  int64_t align = kMapAlign / std::gcd(w.unitElems, kMapAlign);
  int64_t size = (elems + w.unitElems - 1) / w.unitElems;
  size = (size + align - 1) / align * align;
  int64_t first = w.unitElems == 1 ? phase % kMapAlign + size : size;
  if (first >= w.units) return {w.units, w.units, 1};
  return {first, size, 1 + (w.units - first + size - 1) / size};
}

}  // namespace detail

// Calls fn(lo, hi) over contiguous chunks that cover [0, w.units) once, for
// a map that writes `out`. Maps split like no other loop: from their own
// grain, in several chunks a processor that the workers take as they come
// free. However a map is split, its result has the same bits.
template <class Fn>
void parallelMap(const MapWork& w, const double* out, Fn&& fn) {
  int64_t phase = static_cast<int64_t>((-reinterpret_cast<uintptr_t>(out) / sizeof(double)) % detail::kMapAlign);
  detail::MapChunks c = detail::mapChunks(w, phase, maxProcs);
  if (c.count <= 1) {
    fn(int64_t{0}, w.units);
    return;
  }
  int64_t units = w.units;
  auto body = [&](int64_t k, int64_t) {
    int64_t lo = k == 0 ? 0 : c.first + (k - 1) * c.size;
    int64_t hi = k == 0 ? c.first : lo + c.size;
    fn(lo, hi < units ? hi : units);
  };
  detail::runChunks(c.count, 1, detail::ChunkFn(body), detail::mapSoloNs(w));
}

// Calls fn(lo, hi) over contiguous chunks that cover [0, n) once.
template <class Fn>
void parallelFor(int64_t n, int64_t minPar, Fn&& fn) {
  if (n < minPar || maxProcs <= 1) {
    fn(int64_t{0}, n);
    return;
  }
  detail::runChunks(n, detail::chunkSize(n), detail::ChunkFn(fn));
}

// Folds data[0..n) with step from init. Split from parThreshold elements
// into one chunk per processor (chunkSize, from maxProcs): each chunk folds
// from init, and the chunks' results are folded from init with combine in
// the order the chunks finished. So a split fold's bits depend on the number
// of processors, which places the chunk boundaries, as well as on that
// order.
template <class Step, class Combine>
double foldParallel(const double* data, int64_t n, double init, Step step, Combine combine) {
  if (n < parThreshold || maxProcs <= 1) {
    double acc = init;
    for (int64_t i = 0; i < n; i++) acc = step(acc, data[i]);
    return acc;
  }
  int64_t chunk = detail::chunkSize(n);
  int64_t chunks = (n + chunk - 1) / chunk;
  // Each finished chunk takes the next free place, so the places hold the
  // partials in the order the chunks finished; no lock, and no allocation
  // up to kStackPartials chunks.
  double stackPartials[detail::kStackPartials];
  std::unique_ptr<double[]> heapPartials;
  double* partials = stackPartials;
  if (chunks > detail::kStackPartials) {
    heapPartials.reset(new double[static_cast<size_t>(chunks)]);
    partials = heapPartials.get();
  }
  std::atomic<int64_t> taken{0};
  auto body = [&](int64_t lo, int64_t hi) {
    double acc = detail::foldRange(data, lo, hi, init, step);
    partials[taken.fetch_add(1, std::memory_order_relaxed)] = acc;
  };
  detail::runChunks(n, chunk, detail::ChunkFn(body), n * detail::kFoldElementNs);
  double acc = init;
  for (int64_t i = 0; i < chunks; i++) acc = combine(acc, partials[i]);
  return acc;
}

template <class Step>
double foldParallel(const double* data, int64_t n, double init, Step step) {
  return foldParallel(data, n, init, step, step);
}

}  // namespace veduveze

#endif  // VEDUVEZE_PARALLEL_H_
