#include "plugins/veduveze/parallel.h"

#include <sched.h>
#include <unistd.h>

#ifdef VEDUVEZE_PARALLEL_THREADS
#include <thread>
#else
#include <tbb/task_group.h>
#endif

namespace veduveze {

namespace {

// The processors this process may run on (so `taskset -c 0` gives 1).
int64_t availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

}  // namespace

// Set once when the library is loaded, before any native function can run.
int64_t maxProcs = availableProcessors();

namespace detail {

#ifdef VEDUVEZE_PARALLEL_THREADS

// One plain thread per chunk: the same chunks as the scheduler's tasks, in a
// form ThreadSanitizer can see through (join publishes every write).
void runChunks(int64_t n, int64_t chunk, ChunkFn fn) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>((n + chunk - 1) / chunk));
  for (int64_t lo = 0; lo < n; lo += chunk) {
    int64_t hi = lo + chunk < n ? lo + chunk : n;
    threads.emplace_back([fn, lo, hi] { fn(lo, hi); });
  }
  for (auto& t : threads) t.join();
}

#else

// One task group per call; the pool belongs to TBB and starts on first use.
// The waiting caller may run one of its own chunks: scheduling, not a
// change in the chunks.
void runChunks(int64_t n, int64_t chunk, ChunkFn fn) {
  tbb::task_group group;
  for (int64_t lo = 0; lo < n; lo += chunk) {
    int64_t hi = lo + chunk < n ? lo + chunk : n;
    group.run([fn, lo, hi] { fn(lo, hi); });
  }
  group.wait();
}

#endif

}  // namespace detail
}  // namespace veduveze
