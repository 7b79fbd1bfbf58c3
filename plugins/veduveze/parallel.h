// The parallel loop and the parallel fold. Small work stays on the caller's
// thread with no task, no lock and no allocation; large work is cut into
// contiguous chunks, one task each, and the caller waits for all of them.
#ifndef VEDUVEZE_PARALLEL_H_
#define VEDUVEZE_PARALLEL_H_

#include <atomic>
#include <cstdint>
#include <memory>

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

// Runs fn over [0, n) in chunks of `chunk` indices, [k * chunk, min((k + 1)
// * chunk, n)) for every k, and returns when all have finished. The chunks
// go to the module's worker threads and the caller, which takes chunks too;
// when no worker can be had (another call holds them, a thread cannot be
// started) the caller runs every chunk itself: the same chunks either way.
// Allocates nothing. A body that throws has its exception rethrown here as
// std::bad_alloc once every chunk has ended.
void runChunks(int64_t n, int64_t chunk, ChunkFn fn);

// Partials a fold keeps on the stack; more chunks than this (more than this
// many processors) take one allocation.
inline constexpr int64_t kStackPartials = 256;

// ceil(n / min(maxProcs, n)).
inline int64_t chunkSize(int64_t n) {
  int64_t workers = maxProcs < n ? maxProcs : n;
  return (n + workers - 1) / workers;
}

// The left fold of data[lo..hi) from init. Kept out of line: inlined next to
// the lock call, the accumulator (live across the call, and no xmm register
// survives one) was kept in memory, a store and reload on every element.
template <class Step>
[[gnu::noinline]] double foldRange(const double* data, int64_t lo, int64_t hi, double init, Step step) {
  double acc = init;
  for (int64_t i = lo; i < hi; i++) acc = step(acc, data[i]);
  return acc;
}

}  // namespace detail

// Calls fn(lo, hi) over contiguous chunks that cover [0, n) once.
template <class Fn>
void parallelFor(int64_t n, int64_t minPar, Fn&& fn) {
  if (n < minPar || maxProcs <= 1) {
    fn(int64_t{0}, n);
    return;
  }
  detail::runChunks(n, detail::chunkSize(n), detail::ChunkFn(fn));
}

// Folds data[0..n) with step from init. Split from parThreshold elements:
// each chunk folds from init, and the chunks' results are folded from init
// with combine in the order the chunks finished.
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
  detail::runChunks(n, chunk, detail::ChunkFn(body));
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
